// Which folders hold the journals and the locks: the machine's where the
// package is installed, else the user's own, and those the variables name;
// the one name a card's files carry; a machine folder that is missing.
#include "card/state_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card/card_file_stem.h"
#include "card/journal.h"
#include "card/state_folder_access.h"
#include "tests/support/env_value.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// PickStateFolders gets the environment and the installed flag as arguments, so each row runs
// without touching this process's variables and without the package being there.
TEST(StateFolders, TheMachinesFoldersWhereThePackageIsInstalledElseTheUsersOwnAndTheVariablesOverBoth) {
  using K = FolderKind;
  struct Case {
    const char* what;
    StateEnvironment env;
    // Whether the package counts as installed. It changes the fallback for the locks: with only
    // the journals named, an installed package keeps them in the machine's folder, otherwise they
    // go beside the journals.
    bool machine;
    std::string journals;
    K journalsKind;
    std::string locks;
    K locksKind;
  };
  const std::string machineJournals = MachineStateFolder;
  const std::string machineLocks = MachineLockFolder;
  // The order is positional: the variable for the journals, the one for the locks, the XDG state
  // folder, HOME, the XDG runtime folder. Null means not set. Every place takes the same kinds of
  // value, so a swapped pair still compiles and only shows as a wrong folder.
  const StateEnvironment user{nullptr, nullptr, "/x/state", "/home/u", "/run/user/1000"};
  // A trailing slash is dropped, so "/s/" is expected as "/s" and "/l/" as "/l". A value that is
  // empty or does not start with a slash counts as not set. When no source is left, the path is
  // empty and the kind is None.
  const std::vector<Case> cases = {
      {"installed, nothing set", {}, true, machineJournals, K::Machine, machineLocks, K::Machine},
      {"installed: the user's variables do not split users apart", user, true, machineJournals, K::Machine,
       machineLocks, K::Machine},
      {"installed, both named", {"/s", "/l", "/x/state", "/home/u", "/run/user/1000"}, true, "/s", K::Named, "/l",
       K::Named},
      {"installed, journals named", {"/s", nullptr, nullptr, "/home/u", nullptr}, true, "/s", K::Named, machineLocks,
       K::Machine},
      {"installed, locks named", {nullptr, "/l", nullptr, "/home/u", nullptr}, true, machineJournals, K::Machine, "/l",
       K::Named},
      {"installed, relative and empty names ignored", {"state", "", nullptr, nullptr, nullptr}, true, machineJournals,
       K::Machine, machineLocks, K::Machine},
      {"not installed: the user's own", user, false, "/x/state/quillferflash", K::User, "/run/user/1000/quillferflash",
       K::User},
      {"not installed, HOME only: locks beside the journals", {nullptr, nullptr, nullptr, "/home/u", nullptr}, false,
       "/home/u/.local/state/quillferflash", K::User, "/home/u/.local/state/quillferflash", K::User},
      {"not installed, relative XDG values ignored", {nullptr, nullptr, "rel", "/home/u", "rel"}, false,
       "/home/u/.local/state/quillferflash", K::User, "/home/u/.local/state/quillferflash", K::User},
      {"not installed, journals named: locks beside them", {"/s/", nullptr, nullptr, "/home/u", nullptr}, false, "/s",
       K::Named, "/s", K::Named},
      {"not installed, both named", {"/s", "/l/", "/x/state", "/home/u", "/run/user/1000"}, false, "/s", K::Named, "/l",
       K::Named},
      {"not installed, nothing absolute", {nullptr, nullptr, "rel", "also-rel", nullptr}, false, "", K::None, "",
       K::None},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; the checks below do not end the test, so later rows still run.
    SCOPED_TRACE(c.what);
    const StateFolders folders = PickStateFolders(c.env, c.machine);
    EXPECT_EQ(folders.journals.path, c.journals);
    EXPECT_EQ(folders.journals.kind, c.journalsKind);
    EXPECT_EQ(folders.locks.path, c.locks);
    EXPECT_EQ(folders.locks.kind, c.locksKind);
  }
  // The table compares with the constants themselves and would follow a changed one unnoticed; the
  // literals here pin the actual values.
  EXPECT_EQ(machineJournals, "/var/lib/quillferflash");
  EXPECT_EQ(machineLocks, "/run/quillferflash");
  EXPECT_EQ(std::string(MachineGroup), "quillfer");
}

TEST(StateFolders, ThisProcessFollowsItsVariables) {
  const EnvValue state(StateFolderVariable, "/tmp/qf-state-named");
  const EnvValue locks(LockFolderVariable, "/tmp/qf-locks-named");
  const StateFolders folders = CurrentStateFolders();
  EXPECT_EQ(folders.journals.path, "/tmp/qf-state-named");
  EXPECT_EQ(folders.locks.path, "/tmp/qf-locks-named");
  EXPECT_EQ(JournalFolder(), "/tmp/qf-state-named");
  EXPECT_EQ(DescribeStateFolder(folders.journals), "/tmp/qf-state-named (from QUILLFERFLASH_STATE_DIR)");
  // Picked from an empty environment, so the two variables set above have no part in this text.
  EXPECT_EQ(DescribeStateFolder(PickStateFolders({}, true).locks),
            "/run/quillferflash (the machine's, for root and the group quillfer)");
}

TEST(CardFileStem, NamesJournalsAsTheyHaveAlwaysBeenNamed) {
  // A journal written before the lock files shared this name is still found.
  EXPECT_EQ(JournalFileName({"Bench A", 0x2A}), "card_Bench_A_0000002A_CBCB7B3A.journal");
  // The literal above pins the stem: the space becomes an underscore and 0x2A is padded to
  // 0000002A. This line ties the journal's name to that same stem.
  EXPECT_EQ(JournalFileName({"Bench A", 0x2A}), (CardId{"Bench A", 0x2A}.FileStem() + ".journal"));
  EXPECT_TRUE(IsJournalFileName(CardId{"x", 1}.FileStem() + ".journal"));
  EXPECT_FALSE(IsJournalFileName(CardId{"x", 1}.FileStem() + ".lock")) << "a lock beside the journals is no journal";
  // The suffix has to end the name; containing it is not enough.
  EXPECT_FALSE(IsJournalFileName(CardId{"x", 1}.FileStem() + ".journal.tmp"));
}

// A card is its name (every byte) and its whole device ID: equal in both or
// another card, with another file stem; shown as NAME[ID] with at least four
// hexadecimal digits.
TEST(CardId, EqualityStemAndShownFormGoTogether) {
  const CardId bench{"Bench A", 0x2A};
  EXPECT_EQ(bench, (CardId{"Bench A", 0x2A}));
  EXPECT_EQ(bench.FileStem(), (CardId{"Bench A", 0x2A}.FileStem()));
  // Each of these is close to the bench card: 0x1002A has the same low 16 bits as 0x2A, one name
  // differs in case, one already has the underscore the stem writes for a space, and one has a
  // zero byte at its end. The explicit length 8 keeps that byte; without it the string would stop
  // at seven characters and equal the bench card.
  for (const CardId& other : {CardId{"Bench A", 0x1002A}, CardId{"Bench a", 0x2A}, CardId{"Bench_A", 0x2A},
                              CardId{std::string("Bench A\0", 8), 0x2A}}) {
    EXPECT_NE(bench, other) << other.Shown();
    EXPECT_NE(bench.FileStem(), other.FileStem()) << other.Shown();
  }
  // Padding is a minimum, not a cut: 0x2A shows as 002A, while 0x12345 keeps its five digits. The
  // name is shown unchanged, slashes included, so this form is for reading and not for naming
  // files.
  EXPECT_EQ(bench.Shown(), "Bench A[002A]");
  EXPECT_EQ((CardId{"B/../x", 0x12345}.Shown()), "B/../x[12345]");
  EXPECT_EQ((CardId{"Z", 0xFFFFFFFF}.Shown()), "Z[FFFFFFFF]");
  EXPECT_EQ((CardId{"", 0}.Shown()), "[0000]");
}

// Each test gets its own fixture object and with it its own folder, so the plain file one test
// puts in place of a folder does not reach another.
class MachineFolder : public ::testing::Test {
 protected:
  // Has to stay declared before scratch_, which is initialised from it: members are initialised in
  // the order of their declaration.
  const TempFolder temp_{"machine-folder"};
  const fs::path scratch_ = temp_.path();
};

TEST_F(MachineFolder, AMissingMachineFolderIsNeverMadeByTheProgramAndSaysHowToMakeIt) {
  // The kind, not the path, marks this as the machine's folder, so a scratch path can take its
  // place.
  const StateFolder machine{(scratch_ / "lib" / "quillferflash").string(), FolderKind::Machine, "the machine"};
  std::string problem, warning;
  EXPECT_EQ(PrepareStateFolder(machine, "state folder", problem, warning), static_cast<uint32_t>(ENOENT));
  EXPECT_FALSE(fs::exists(scratch_ / "lib")) << "neither the folder nor its parent is made";
  EXPECT_NE(problem.find("the state folder " + machine.path + " cannot be used"), std::string::npos) << problem;
  EXPECT_NE(problem.find("systemd-tmpfiles --create quillferflash.conf"), std::string::npos) << problem;
  EXPECT_NE(StateFolderProblem(machine, "state folder").find("the state folder " + machine.path + " cannot be used"),
            std::string::npos);

  // Cutting the path at its last slash gives the parent, "lib", which becomes a plain file. This
  // relies on the check above that no folder of that name was made. The unnamed stream closes at
  // the end of the statement, so the file is complete before it is looked at.
  std::ofstream(machine.path.substr(0, machine.path.rfind('/'))) << "a file";
  const StateFolder notAFolder{(scratch_ / "lib").string(), FolderKind::Machine, "the machine"};
  EXPECT_EQ(PrepareStateFolder(notAFolder, "lock folder", problem, warning), static_cast<uint32_t>(ENOTDIR));
  EXPECT_NE(problem.find("the lock folder " + notAFolder.path + " is not a folder"), std::string::npos) << problem;
  EXPECT_EQ(StateFolderProblem(notAFolder, "lock folder"), "the lock folder " + notAFolder.path + " is not a folder");

  // A folder named by a variable, or the user's own, is made when missing.
  for (const FolderKind kind : {FolderKind::Named, FolderKind::User}) {
    // The kind's number gives each round a path of its own, so the second kind also starts with a
    // missing folder.
    const StateFolder own{(scratch_ / "own" / std::to_string(static_cast<int>(kind))).string(), kind, "test"};
    EXPECT_EQ(StateFolderProblem(own, "state folder"), "") << "made when needed";
    EXPECT_EQ(PrepareStateFolder(own, "state folder", problem, warning), 0u) << problem;
    EXPECT_TRUE(fs::is_directory(own.path));
  }
}

TEST_F(MachineFolder, AFolderTheUserMayNotWriteNamesTheGroupToJoin) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const fs::path shared = scratch_ / "shared";
  fs::create_directory(shared);
  // The owner's bits decide for the owner even if the group's would allow more: 5 is read and
  // enter, 7 adds write.
  ASSERT_EQ(chmod(shared.c_str(), 0570), 0);  // the group may write, this user (the owner) may not
  const StateFolder named{shared.string(), FolderKind::Named, StateFolderVariable};
  const std::string problem = StateFolderProblem(named, "lock folder");
  EXPECT_NE(problem.find("the lock folder " + shared.string() + " is not writable for this user"),
            std::string::npos)
      << problem;
  // Stops before the group's name, since a named folder here has whatever group the scratch folder
  // gave it; the machine kind below must name quillfer.
  EXPECT_NE(problem.find("add the user to the group "), std::string::npos) << problem;
  const StateFolder machine{shared.string(), FolderKind::Machine, "the machine"};
  EXPECT_NE(StateFolderProblem(machine, "state folder").find("add the user to the group quillfer"), std::string::npos);
  // Gives the owner write access back. The checks above do not return early, so this is reached
  // even when one of them fails.
  chmod(shared.c_str(), 0700);
}

}  // namespace
