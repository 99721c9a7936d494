// Which card list the library reads: the environment over the user's file over
// the machine's; problems in a file named by file and line; a file that is
// there but cannot be read is reported and gives no card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "nuvrax/card_list.h"
#include "nuvrax/card_list_source.h"
#include "nuvrax/open_cards.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nuvrax::CardListPlaces;
using nuvrax::CardListSource;
using Kind = nuvrax::CardListSource::Kind;

// Both variables are passed in as plain values, so the cases need not touch the process
// environment. A config home counts only when it is an absolute path: "relative/cfg" and "" are
// treated like an unset one and give way to home + "/.config/nuvrax/cards". Home must be absolute
// too. When neither can be used the result is "", which FindCardList takes as having no user file.
TEST(CardListSource, UserFileFollowsXdgConfigHomeElseHome) {
  struct Case {
    const char* configHome;
    const char* home;
    const char* path;
  };
  // The suffix is joined as text, without tidying: "/cfg/" gives "/cfg//nuvrax/cards". The doubled
  // slash names the same file, but a change that normalises paths would fail this row.
  const Case cases[] = {
      {"/cfg", "/home/ada", "/cfg/nuvrax/cards"},
      {"/cfg/", "/home/ada", "/cfg//nuvrax/cards"},
      {nullptr, "/home/ada", "/home/ada/.config/nuvrax/cards"},
      {"", "/home/ada", "/home/ada/.config/nuvrax/cards"},
      {"relative/cfg", "/home/ada", "/home/ada/.config/nuvrax/cards"},
      {"/cfg", nullptr, "/cfg/nuvrax/cards"},
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"cfg", "home", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvrax::UserCardListPath(c.configHome, c.home), c.path)
        << (c.configHome ? c.configHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

class CardListFiles : public ::testing::Test {
 protected:
  // Only the two paths are set here. Neither file nor its folders exist until a test calls Write,
  // so a test that writes nothing sees both places as missing.
  void SetUp() override {
    places_.userFile = (folder_ / "user" / "nuvrax" / "cards").string();
    places_.machineFile = (folder_ / "etc" / "nuvrax" / "cards").string();
  }

  // An output stream does not create folders, so the parents are made first. Opening truncates, so
  // writing the same path again replaces its text.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Must stay above folder_: members are initialised in order of declaration, and folder_ takes
  // its value from temp_.
  const TempFolder temp_{"card-list"};
  const fs::path folder_ = temp_.path();
  CardListPlaces places_;
};

TEST_F(CardListFiles, EnvironmentOverUserFileOverMachineFile) {
  struct Case {
    std::optional<std::string> environment;
    bool userFile;
    bool machineFile;
    Kind kind;
    const char* text;
  };
  // Each file's text is the name of its place, so the text that comes back shows which one was
  // read. An unset environment (nullopt) and an empty one ("") differ: only the unset one lets the
  // files be looked at.
  const Case cases[] = {
      {"env", true, true, Kind::Environment, "env"},
      {"", true, true, Kind::Environment, ""},  // set but empty: no card, the files unread
      {"env", false, false, Kind::Environment, "env"},
      {std::nullopt, true, true, Kind::UserFile, "user"},
      {std::nullopt, true, false, Kind::UserFile, "user"},
      {std::nullopt, false, true, Kind::MachineFile, "machine"},
      {std::nullopt, false, false, Kind::Nothing, ""},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so what the previous case wrote has to go, or a case without a
    // user file would still find one.
    fs::remove_all(folder_ / "user");
    fs::remove_all(folder_ / "etc");
    if (c.userFile) Write(places_.userFile, "user");
    if (c.machineFile) Write(places_.machineFile, "machine");
    places_.environment = c.environment;
    std::vector<std::string> problems;
    const CardListSource source = nuvrax::FindCardList(places_, problems);
    const std::string label = (c.environment ? "env='" + *c.environment + "'" : "env unset") +
                              " user=" + std::to_string(c.userFile) + " machine=" + std::to_string(c.machineFile);
    EXPECT_EQ(source.kind, c.kind) << label;
    EXPECT_EQ(source.text, c.text) << label;
    // Only a file has a path to report; for the environment and for nothing found it stays empty.
    const std::string path = c.kind == Kind::UserFile      ? places_.userFile
                             : c.kind == Kind::MachineFile ? places_.machineFile
                                                           : "";
    EXPECT_EQ(source.path, path) << label;
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(problems.empty()) << label << ": " << problems.front();
  }
}

// It is the file's presence that decides, not its content. A user can therefore turn off the
// machine's cards with an empty file, and the source is still described by that file's path.
TEST_F(CardListFiles, AnEmptyUserFileStillHidesTheMachineFile) {
  Write(places_.userFile, "");
  Write(places_.machineFile, "sim,Machine,1,/tmp/m");
  std::vector<std::string> problems;
  const CardListSource source = nuvrax::FindCardList(places_, problems);
  EXPECT_EQ(source.kind, Kind::UserFile);
  EXPECT_EQ(source.text, "");
  EXPECT_EQ(nuvrax::DescribeCardListSource(source), places_.userFile);
}

TEST_F(CardListFiles, MissingPlacesAreSkipped) {
  // No user file name at all (no usable HOME), and a path through a plain file.
  Write((folder_ / "plain").string(), "not a folder");
  const std::string throughFile = (folder_ / "plain" / "nuvrax" / "cards").string();
  // Opening a path that runs through a plain file fails with "not a directory" rather than "no
  // such file". Both count as a missing place: the search moves on to the machine's file and
  // reports no problem.
  for (const std::string& userFile : {std::string(), throughFile}) {
    places_.userFile = userFile;
    Write(places_.machineFile, "sim,Machine,1,/tmp/m");
    std::vector<std::string> problems;
    const CardListSource source = nuvrax::FindCardList(places_, problems);
    EXPECT_EQ(source.kind, Kind::MachineFile) << userFile;
    EXPECT_EQ(source.text, "sim,Machine,1,/tmp/m");
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

TEST_F(CardListFiles, AFileThatCannotBeReadIsReportedAndGivesNoCard) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    const char* says;
  };
  // The first and last texts are the system's own error messages. The large file holds 2 + 1048576
  // + 1 bytes, three over the limit, and is a single comment line, so its size is the only thing
  // to complain about.
  const Case cases[] = {
      {"a folder", [](const std::string& path) { fs::create_directories(path); }, "Is a directory"},
      {"over 1 MiB",
       [](const std::string& path) { Write(path, "# " + std::string(1 << 20, 'x') + "\n"); },
       "larger than 1 MiB"},
      {"no permission",
       [](const std::string& path) {
         Write(path, "sim,Hidden,1,/tmp/h");
         fs::permissions(path, fs::perms::none);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    if (std::string(c.what) == "no permission" && geteuid() == 0) continue;  // root reads anything
    // The first case leaves a folder where the next one needs a file, and Write could not open it.
    fs::remove_all(folder_ / "user");
    c.make(places_.userFile);
    Write(places_.machineFile, "sim,Machine,1,/tmp/m");
    std::vector<std::string> problems;
    const CardListSource source = nuvrax::FindCardList(places_, problems);
    EXPECT_EQ(source.kind, Kind::UserFile) << c.what << ": the machine's list must not stand in for it";
    EXPECT_EQ(source.text, "") << c.what;
    // Stops the test here on a wrong count, since the checks below index problems[0].
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_NE(problems[0].find(places_.userFile), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("no card"), std::string::npos) << problems[0];
  }
}

TEST_F(CardListFiles, ProblemsNameTheFileAndLine) {
  const std::string flash = (folder_ / "good.flash").string();
  Write(places_.machineFile,
        "# The bench's cards\n"
        "\n"
        "sim,Good,0x2A," + flash + ",untimed\n"
        "  # sim,Commented out,1,/tmp/c\n"
        "sim,Bad,zz,/tmp/b\n"
        "sim,No flash,3," + (folder_ / "no-such-folder" / "x.flash").string() + "\n"
        "sim,Also good,4," + flash + "2;pci,zz\n");
  places_.userFile.clear();
  std::vector<std::string> problems;
  const CardListSource source = nuvrax::FindCardList(places_, problems);
  ASSERT_EQ(source.kind, Kind::MachineFile);
  // Passing source.path makes the messages start with file and line. The parsing problems and
  // those met on opening a card go into the same vector.
  const auto cards = nuvrax::OpenCardList(source.text, nuvrax::MadeUpTree("/nonexistent-sysfs"), problems, source.path);
  EXPECT_EQ(cards.size(), 2u);
  ASSERT_EQ(problems.size(), 3u);
  const std::string expected[][2] = {
      {source.path + ":5: entry \"sim,Bad,zz,/tmp/b\"", "not a 32-bit number"},
      {source.path + ":7: entry \"pci,zz\"", "not a PCI address"},
      {source.path + ":6: entry \"sim,No flash,3,", "skipped"},  // found on opening, after parsing
  };
  for (size_t i = 0; i < 3; ++i) {
    // rfind with position 0 matches only at the very start, so the message has to begin with the
    // file and line.
    EXPECT_EQ(problems[i].rfind(expected[i][0], 0), 0u) << problems[i];
    EXPECT_NE(problems[i].find(expected[i][1]), std::string::npos) << problems[i];
  }
}

}  // namespace
