// The real libnuvrax with no NUVRAX_CARDS in its environment: it takes its
// cards from the user's card list file and names that file and the line of a
// bad entry in what it prints, and says that it read that file when asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nuvrax/nuvrax.h"
#include "nuvrax/nuvrax_card_list.h"
#include "nuvrax/nuvrax_messages.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

fs::path folder;
std::string libraryStderr;

TEST(NuvraxLibraryFile, ServesTheCardsOfTheUsersFile) {
  EXPECT_EQ(CountCards(), 0) << "one card";
  uint32_t id = 0;
  int32_t size = 256;
  char name[257];
  ASSERT_NE(GetCardIdentity(0, &id, nullptr, &size, name), 0);
  EXPECT_STREQ(name, "From the file");
  EXPECT_EQ(id, 0x2Au);
}

TEST(NuvraxLibraryFile, NamesTheFileAndLineOfABadEntry) {
  const std::string where = (folder / "nuvrax" / "cards").string() + ":4: entry \"sim,Bad,zz,x\"";
  EXPECT_NE(libraryStderr.find(where), std::string::npos) << libraryStderr;
}

// The program sets no handler before its first call here, so the message of
// the bad entry went to standard error and was kept for a handler that comes
// later. The handler gets it as it went there, about no one card.
TEST(NuvraxLibraryFile, HandsTheMessagesOfItsFirstCallToAHandlerSetLater) {
  struct Said {
    int32_t card;
    std::string text;
  };
  std::vector<Said> said;
  NuvraxSetMessageHandler(
      [](void* context, int32_t card, const char* text, size_t length) {
        static_cast<std::vector<Said>*>(context)->push_back(Said{card, std::string(text, length)});
      },
      &said);
  NuvraxSetMessageHandler(nullptr, nullptr);
  ASSERT_EQ(said.size(), 1u) << libraryStderr;
  EXPECT_EQ(said[0].card, -1);
  EXPECT_EQ("nuvrax: " + said[0].text + "\n", libraryStderr);
}

// The list it read, not the one it would find now: the environment that
// named the file has changed since the first call.
TEST(NuvraxLibraryFile, SaysWhichListItReadEvenAfterTheEnvironmentChanged) {
  setenv("NUVRAX_CARDS", "", 1);
  const char* description = nullptr;
  const char* file = nullptr;
  errno = EXDEV;
  NuvraxCardListSource(&description, &file);
  EXPECT_EQ(errno, EXDEV);
  unsetenv("NUVRAX_CARDS");
  ASSERT_NE(description, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::string(description), (folder / "nuvrax" / "cards").string());
  EXPECT_EQ(std::string(file), (folder / "nuvrax" / "cards").string());
  NuvraxCardListSource(nullptr, nullptr);  // either may be null
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const TempFolder temp("nuvrax-file-test");
  folder = temp.path();
  fs::create_directories(folder / "nuvrax");
  std::ofstream(folder / "nuvrax" / "cards") << "# Cards of this test\n\n"
                                             << "sim,From the file,0x2A," << (folder / "a.flash").string()
                                             << ",untimed\nsim,Bad,zz,x\n";
  unsetenv("NUVRAX_CARDS");
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);

  // The library reads its configuration on the first call: catch what it prints.
  const fs::path errPath = folder / "stderr.txt";
  const int saved = dup(2);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(err, 2);
  CountCards();
  dup2(saved, 2);
  close(err);
  close(saved);
  std::ifstream errFile(errPath);
  libraryStderr.assign(std::istreambuf_iterator<char>(errFile), {});

  return RUN_ALL_TESTS();
}
