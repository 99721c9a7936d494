// The real libnuvrax, configured through its environment variable with
// simulated cards, as the utility sees it: numbering, identity, safe failures,
// and a full image read in real time against a strictly timed card.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "card/flash_protocol.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

fs::path folder;
std::string libraryStderr;  // what the library printed while reading its configuration
// Longer than the 256 name characters a caller can get, so card 2, which main names with it, shows
// where a name is cut.
const std::string longName(300, 'N');

TEST(NuvraxLibrary, NumbersTheConfiguredCardsAndSkipsTheBadEntry) {
  // CountCards gives the highest card number, not how many there are: Strict is 0, Silent 1, the
  // long name 2 and Flapping 3. The broken entry takes no number, so the cards after it move up.
  EXPECT_EQ(CountCards(), 3);
  EXPECT_NE(libraryStderr.find("\"sim,Broken,zz,x\""), std::string::npos) << libraryStderr;
  EXPECT_NE(libraryStderr.find("not a 32-bit number"), std::string::npos) << libraryStderr;
}

TEST(NuvraxLibrary, ReportsIdentity) {
  uint32_t id = 0;
  int32_t size = 256;
  char name[257];
  // size goes in as the room for name characters without the terminator, hence 257 bytes for 256,
  // and comes back as the length of the name.
  ASSERT_NE(GetCardIdentity(0, &id, nullptr, &size, name), 0);
  EXPECT_EQ(id, 0x1234Au);
  EXPECT_EQ(size, 6);
  EXPECT_STREQ(name, "Strict");

  ASSERT_NE(GetCardIdentity(0, &id, nullptr, nullptr, nullptr), 0) << "null size and name are accepted";
  ASSERT_NE(GetCardIdentity(0, nullptr, nullptr, &size, nullptr), 0) << "null device ID is accepted";
}

TEST(NuvraxLibrary, NeverWritesMoreThan256NameCharacters) {
  // The larger offers are cut to 256. The terminator then goes to index 256, so a caller needs 257
  // bytes even when it offers 256.
  for (int32_t offered : {256, 300, 100000}) {
    std::string buffer(1000, '#');
    int32_t size = offered;
    ASSERT_NE(GetCardIdentity(2, nullptr, nullptr, &size, buffer.data()), 0);
    EXPECT_EQ(size, 256);
    EXPECT_EQ(buffer.substr(0, 256), longName.substr(0, 256));
    EXPECT_EQ(buffer[256], '\0');
    EXPECT_EQ(buffer[257], '#') << "nothing written past the terminator";
  }
  std::string buffer(10, '#');
  int32_t size = 4;
  ASSERT_NE(GetCardIdentity(2, nullptr, nullptr, &size, buffer.data()), 0);
  EXPECT_EQ(size, 4);
  // The length is given because the text holds a zero byte, where a plain literal would end: the
  // terminator is at index 4 and index 5 is untouched.
  EXPECT_EQ(buffer.substr(0, 6), std::string("NNNN\0#", 6));
  size = -5;
  ASSERT_NE(GetCardIdentity(2, nullptr, nullptr, &size, buffer.data()), 0);
  EXPECT_EQ(size, 0);
}

TEST(NuvraxLibrary, BadRequestsFailSafely) {
  struct Case {
    int32_t card;
    uint32_t bar;
    uint32_t offset;
    int error;
  };
  // A card number outside 0 to 3 gives ENODEV, a wrong BAR or offset on a present card EINVAL.
  // 0x72 is not a multiple of four, and 0xFFFFFFFC plus 4 wraps to 0 in 32 bits, which a range
  // check by addition would let through.
  for (const Case& c : {Case{4, AuxBar, FlashDataRegister, ENODEV}, Case{-1, AuxBar, FlashDataRegister, ENODEV},
                        Case{0, 0, FlashDataRegister, EINVAL}, Case{0, 4, FlashDataRegister, EINVAL},
                        Case{0, AuxBar, 0x7C, EINVAL}, Case{0, AuxBar, 0x72, EINVAL},
                        Case{0, AuxBar, 0xFFFFFFFC, EINVAL}}) {
    errno = 0;
    EXPECT_EQ(ReadRegister32(c.card, c.bar, c.offset), 0xFFFFFFFFu) << c.card << " " << c.offset;
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(WriteRegister32(c.card, c.bar, c.offset, 0), 0);
    EXPECT_EQ(errno, c.error);
  }
  uint32_t id = 77;
  int32_t size = 256;
  char name[257] = "unchanged";
  for (int32_t card : {-1, 4, 1 << 30}) {
    errno = 0;
    EXPECT_EQ(GetCardIdentity(card, &id, nullptr, &size, name), 0);
    EXPECT_EQ(errno, ENODEV);
  }
  errno = 0;
  EXPECT_EQ(GetCardIdentity(1, &id, nullptr, &size, name), 0) << "card 1 fails its identity query";
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(size, 256);
  EXPECT_STREQ(name, "unchanged");
}

// What the card code relies on: an unanswered access is all ones (or a failed
// write) with errno set, while an answer, all ones included, leaves errno as
// the caller left it.
TEST(NuvraxLibrary, AnUnansweredAccessSetsErrnoAndAnAnswerLeavesItAlone) {
  // Register accesses count from 0: the first write and read are answered, the next read and write
  // are not, and access 4 is answered again. An access added here, or to this card in another
  // test, would shift which calls fall in the silence.
  constexpr int32_t Flapping = 3;  // silent for its accesses 2 and 3
  constexpr int Untouched = EAGAIN;
  errno = Untouched;
  EXPECT_EQ(WriteRegister32(Flapping, AuxBar, FlashAddressRegister, 0x8001), 1);
  EXPECT_EQ(ReadRegister32(Flapping, AuxBar, FlashDataRegister), 0xDBu) << "its flash pattern: 0x01 ^ 0x80 ^ 0x5A";
  EXPECT_EQ(errno, Untouched);

  errno = 0;
  EXPECT_EQ(ReadRegister32(Flapping, AuxBar, FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ENODEV);
  errno = 0;
  EXPECT_EQ(WriteRegister32(Flapping, AuxBar, FlashDataRegister, 0x00), 0);
  EXPECT_EQ(errno, ENODEV);
  uint32_t id = 0;
  EXPECT_NE(GetCardIdentity(Flapping, &id, nullptr, nullptr, nullptr), 0) << "still found, as a real card is";
  EXPECT_EQ(id, 0x2Bu);

  errno = Untouched;
  EXPECT_EQ(WriteRegister32(Flapping, AuxBar, FlashDataRegister, 0xFFFFFFFF), 1);
  EXPECT_EQ(ReadRegister32(Flapping, AuxBar, FlashDataRegister), 0xFFFFFFFFu) << "all ones the card holds";
  EXPECT_EQ(errno, Untouched) << "an answer of all ones is data";
}

TEST(NuvraxLibrary, ReadFlashImageOfAStrictCardReturnsItsFlash) {
  std::ifstream file(folder / "strict.flash", std::ios::binary);
  std::vector<char> flash((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(flash.size(), FlashSize);
  TFlashBuf image;
  image.fill(0);
  ASSERT_EQ(ReadFlashImage(0, image), 0);
  // The cast matters where char is signed: a byte of 0xFF would otherwise compare as -1 with 255.
  for (uint32_t a = 0; a < image.size(); ++a) ASSERT_EQ(image[a], static_cast<uint8_t>(flash[a])) << a;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const TempFolder temp("nuvrax-test");
  folder = temp.path();
  // The order of the entries sets the card numbers the tests use. Strict is not marked untimed, as
  // Flapping is.
  const std::string cards = "sim,Strict,0x1234A," + (folder / "strict.flash").string() +
                            ";sim,Silent,0x2A," + (folder / "silent.flash").string() + ",fail-identity" +
                            ";sim,Broken,zz,x" + ";sim," + longName + ",1," + (folder / "long.flash").string() +
                            ";sim,Flapping,0x2B," + (folder / "flapping.flash").string() +
                            ",untimed,silent-at=2,silent-until=4";
  setenv("NUVRAX_CARDS", cards.c_str(), 1);

  // The library reads its configuration on the first call: catch what it prints.
  const fs::path errPath = folder / "stderr.txt";
  // Standard error is swapped at the descriptor, which catches output however it is written, and
  // put back before the tests run so that their own messages are seen.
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
