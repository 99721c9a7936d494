// Journal files against what can go wrong around them: a folder that cannot be
// flushed after the rename, a new state folder that must survive a power cut,
// files of another kind or size in the journal folder, things left or planted
// at the journal's temporary name, and file modes in a shared folder and in
// the user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "card/journal.h"
#include "card/save_finish.h"
#include "card/state_folders.h"
#include "tests/support/finish_on_card.h"
#include "tests/support/env_value.h"
#include "tests/support/planted_files.h"
#include "tests/support/sim_environment.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// This has to be the suffix the writer itself uses. The tests plant things at this name and expect
// the write to meet them there.
constexpr const char* TempSuffix = ".tmp";

// The time is fixed and the flash does not depend on the name, so two samples with the same
// arguments are equal and a test can compare what it read back with a fresh one.
FlashJournal Sample(const std::string& name, uint32_t deviceId = 0x2A) {
  FlashJournal journal;
  journal.card.name = name;
  journal.card.deviceId = deviceId;
  journal.savedAt = 1'765'800'000;
  for (uint32_t a = 0; a < FlashSize; ++a) journal.flash[a] = static_cast<uint8_t>(a * 13 + (a >> 8));
  return journal;
}

// A file that cannot be opened gives an empty string, not an error.
std::string Text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A folder that is missing or cannot be listed gives an empty list. The names are sorted because a
// directory is listed in no particular order, and leftovers such as temporary files show up among
// them.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class JournalFiles : public ::testing::Test {
 protected:
  SimEnvironment world_;
  void SetUp() override {
    // These tests steer the folders with the variables a user sets.
    world_.FollowVariables = true;
    std::error_code ignored;
    // Each test starts without a state folder, so its first write also has to create one. The
    // variables must be followed before this line, because they decide which folder is removed.
    fs::remove_all(JournalFolder(), ignored);
  }
  // The folder is looked up at each call, so the path follows a variable that a test has changed
  // in the meantime.
  static std::string PathOf(const std::string& card, uint32_t deviceId = 0x2A) {
    return JournalFolder() + "/" + JournalFileName({card, deviceId});
  }
  const TempFolder temp_{"journal-files"};
  // Members are initialised in the order they are declared, so this has to stay below the
  // temporary folder it takes its path from.
  const fs::path scratch_ = temp_.path();
};

TEST_F(JournalFiles, AJournalInPlaceCountsAsWrittenWhenItsFolderCannotBeFlushed) {
  world_.FailFlushWith(EIO);
  std::string path, problem;
  // Zero means the journal is in place, even though the problem text is filled. A caller has to
  // look at both: the code for failure, the text for a warning.
  ASSERT_EQ(WriteFlashJournal(Sample("A"), path, problem), 0u) << problem;
  // This also ends the simulated failure, as the write at the end of the test depends on flushes
  // that work.
  world_.ForgetFlushes();
  EXPECT_EQ(path, PathOf("A")) << "the caller is told where the journal is";
  EXPECT_NE(problem.find("the journal " + path + " is written"), std::string::npos) << problem;
  EXPECT_NE(problem.find("Input/output error"), std::string::npos) << problem;
  EXPECT_NE(problem.find("power cut"), std::string::npos) << problem;
  EXPECT_NE(problem.find("could not be flushed to disk after the state folder " + JournalFolder() + " was created"),
            std::string::npos)
      << "the flush of the new folder's parent failed as well: " << problem;

  FlashJournal read;
  uint32_t error = 0;
  ASSERT_EQ(ReadFlashJournal(path, read, error), JournalProblem::None);
  EXPECT_EQ(read.flash, Sample("A").flash);
  // The journal is the only entry, so the temporary file was renamed and not copied.
  EXPECT_EQ(Entries(JournalFolder()), std::vector<std::string>{JournalFileName({"A", 0x2A})});

  // With flushes that work, a journal comes with no warning at all.
  std::string again;
  EXPECT_EQ(WriteFlashJournal(Sample("A"), again, problem), 0u);
  // The string still held the warning of the first write, so this shows that a write clears it.
  EXPECT_EQ(problem, "");
}

TEST_F(JournalFiles, TheParentOfEveryNewStateFolderIsFlushedBeforeTheFirstJournal) {
  const fs::path folder = scratch_ / "a" / "b" / "quillferflash";
  const EnvValue state(StateFolderVariable, folder.c_str());
  std::string path, problem;
  ASSERT_EQ(WriteFlashJournal(Sample("A"), path, problem), 0u) << problem;
  // A new folder survives a power cut only once the folder holding its entry is flushed. None of
  // the three levels exists yet, so each parent is flushed from the top down, and the last flush
  // is for the journal's own entry in the new folder.
  const std::vector<std::string> firstTime = {scratch_, scratch_ / "a", scratch_ / "a" / "b", folder};
  EXPECT_EQ(world_.Flushed(), firstTime);
  struct stat st {};
  for (const fs::path& made : {scratch_ / "a", scratch_ / "a" / "b", folder}) {
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    // The mask takes in the setuid, setgid and sticky bits as well, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  world_.ForgetFlushes();
  ASSERT_EQ(WriteFlashJournal(Sample("B"), path, problem), 0u) << problem;
  EXPECT_EQ(world_.Flushed(), std::vector<std::string>{folder})
      << "a folder that is there already only has its new entry flushed";
}


TEST_F(JournalFiles, AFileOfAnotherKindOrSizeInTheJournalFolderIsNeitherWaitedOnNorReadNorProgrammed) {
  fs::create_directories(JournalFolder());
  std::string goodPath, problem;
  ASSERT_EQ(WriteFlashJournal(Sample("Good"), goodPath, problem), 0u) << problem;
  int writer = -1;  // keeps a FIFO open for writing, so that a blocking read would wait forever
  struct Case {
    const char* card;
    std::function<bool(const std::string&)> plant;
    JournalProblem problem;
    uint32_t error;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, JournalProblem::NotAJournal, 0},
      {"FIFO with a writer",
       [&writer](const std::string& p) {
         if (mkfifo(p.c_str(), 0600) != 0) return false;
         // Opening a FIFO for reading and writing returns at once on Linux, while opening it only
         // for writing would wait for a reader.
         writer = open(p.c_str(), O_RDWR | O_CLOEXEC);
         return writer >= 0;
       },
       JournalProblem::NotAJournal, 0},
      {"Folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, JournalProblem::NotAJournal, 0},
      {"Socket", MakeSocket, JournalProblem::Unreadable, ENXIO},
      {"Link",
       [&goodPath](const std::string& p) { return symlink(goodPath.c_str(), p.c_str()) == 0; },
       JournalProblem::Unreadable, ELOOP},
      {"Huge",
       [](const std::string& p) {
         // The stream is a temporary that closes at the end of this statement, so its byte is on
         // file before the size is changed.
         std::ofstream(p).put('Q');
         return truncate(p.c_str(), off_t{1} << 40) == 0;  // 1 TiB, sparse
       },
       JournalProblem::NotAJournal, 0},
      {"One byte too long",
       [&goodPath](const std::string& p) {
         std::string bytes = Text(goodPath);
         // The longest valid journal has a name of JournalNameRoom bytes. This one already has 4,
         // so adding JournalNameRoom + 1 - 4 bytes gives exactly one more than that. The 4 has to
         // follow the name of the good sample if that changes.
         bytes.append(JournalNameRoom + 1 - 4, '\0');  // a good journal's card name is 4 bytes
         std::ofstream(p, std::ios::binary) << bytes;
         return true;
       },
       JournalProblem::NotAJournal, 0},
  };
  world_.ForgetCards();
  for (const Case& c : cases) {
    // Cards are added in the order of the cases after the old ones are dropped, so a card's index
    // is also the index of its case. The loop over the cards below depends on it.
    world_.AddCard(c.card, 0x2A);
    ASSERT_TRUE(c.plant(PathOf(c.card))) << c.card << ": " << std::strerror(errno);
  }

  for (const Case& c : cases) {
    FlashJournal read;
    uint32_t error = 0;
    EXPECT_EQ(ReadFlashJournal(PathOf(c.card), read, error), c.problem) << c.card;
    // The code is the errno of a failed open: ENXIO for a socket, ELOOP for a link that is not
    // followed. Files that open but are refused leave it at 0. The link leads to a good journal,
    // so following it would have read without a problem.
    EXPECT_EQ(error, c.error) << c.card;
  }
  // The log is emptied here so that the count of writes at the end covers just the search and the
  // finishing.
  world_.Calls().clear();
  for (const EarlierJournal& save : FindInterruptedSaves().journals) {
    if (save.path == goodPath) continue;
    SCOPED_TRACE(save.path);
    EXPECT_NE(save.problem, JournalProblem::None);
    EXPECT_EQ(save.card, -1) << "never matched with a card";
  }
  // Each card finds its own planted file and refuses it.
  for (int32_t card = 0; card < static_cast<int32_t>(cases.size()); ++card) {
    const CardTransfer finished = FinishOnCard(card);
    EXPECT_EQ(finished.outcome, TransferOutcome::Failed) << cases[static_cast<size_t>(card)].card;
    EXPECT_EQ(finished.report.stoppedBefore, SaveStop::JournalUnusable) << cases[static_cast<size_t>(card)].card;
  }
  EXPECT_EQ(FinishOnCard(static_cast<int32_t>(cases.size())).outcome, TransferOutcome::Unidentified) << "no such card";
  const auto writes = std::count_if(world_.Calls().begin(), world_.Calls().end(),
                                    [](const SimEnvironment::Call& call) { return call.kind == SimEnvironment::Call::Write; });
  EXPECT_EQ(writes, 0) << "no card was programmed from anything but a journal";
  // The writing end stays open until now, through each read of that FIFO, since closing it earlier
  // would turn a read that hangs into a plain end of file.
  if (writer >= 0) close(writer);
}

TEST_F(JournalFiles, WhatLiesAtTheTemporaryNameIsReplacedAndNeverWrittenThrough) {
  fs::create_directories(JournalFolder());
  const fs::path victim = scratch_ / "victim";
  std::ofstream(victim) << "keep me";
  struct Case {
    const char* what;
    // The return type is void because the ASSERT macros return from the function they stand in
    // without a value.
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"a temporary file of a program killed while writing it",
       [](const std::string& p) { std::ofstream(p) << "half a journal"; }},
      {"a symbolic link to another file",
       [&victim](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string temp = PathOf("A") + TempSuffix;
    c.plant(temp);
    std::string path, problem;
    ASSERT_EQ(WriteFlashJournal(Sample("A"), path, problem), 0u) << problem;
    FlashJournal read;
    uint32_t error = 0;
    EXPECT_EQ(ReadFlashJournal(path, read, error), JournalProblem::None);
    // The planted thing is gone along with the temporary name, and the victim still has its text,
    // so the link itself was removed and not written through.
    EXPECT_EQ(Entries(JournalFolder()), std::vector<std::string>{JournalFileName({"A", 0x2A})});
    EXPECT_EQ(Text(victim), "keep me");
  }

  // A folder at the temporary name cannot be removed: the write fails, says
  // where, and the journal there before stays as it was.
  const std::string before = Text(PathOf("A"));
  fs::create_directory(PathOf("A") + TempSuffix);
  FlashJournal next = Sample("A");
  // The new content has to differ from the journal already there, or the comparison at the end
  // could not tell whether it was replaced.
  next.flash.fill(0);
  std::string path, problem;
  // The folder keeps the name taken, so creating the temporary file exclusively fails with EEXIST.
  EXPECT_EQ(WriteFlashJournal(next, path, problem), static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(path, "");
  EXPECT_NE(problem.find(JournalFolder()), std::string::npos) << problem;
  EXPECT_EQ(Text(PathOf("A")), before);
}

TEST_F(JournalFiles, AFolderInPlaceOfTheJournalFailsTheWriteAndLeavesNoTemporaryFile) {
  // A file cannot be renamed over a folder, so this write fails at its last step, when the
  // temporary file already exists and has to be removed again.
  fs::create_directories(PathOf("A"));
  std::string path, problem;
  EXPECT_NE(WriteFlashJournal(Sample("A"), path, problem), 0u);
  EXPECT_EQ(path, "");
  EXPECT_NE(problem.find(JournalFolder()), std::string::npos) << problem;
  EXPECT_EQ(Entries(JournalFolder()), std::vector<std::string>{JournalFileName({"A", 0x2A})});
}

TEST_F(JournalFiles, AJournalIsTheGroupsInASharedFolderAndTheUsersAloneInTheirOwn) {
  // With this umask a file created as 0660 would come out as 0600. Finding 0660 below shows that
  // the mode does not depend on the umask of the user.
  const mode_t umaskBefore = umask(077);
  std::string path, problem;
  ASSERT_EQ(WriteFlashJournal(Sample("A"), path, problem), 0u) << problem;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u) << "a folder named by " << StateFolderVariable << " may be shared";

  struct stat machine {};
  // The second half needs a machine without the marker, as it expects the folder to come from the
  // user's own settings.
  if (lstat(MachineFolderMarker, &machine) != 0) {
    const EnvValue named(StateFolderVariable, nullptr);
    const EnvValue xdg("XDG_STATE_HOME", (scratch_ / "state").c_str());
    // Asserted before the write, so that a wrong lookup ends the test instead of writing into the
    // real state folder of whoever runs it.
    ASSERT_EQ(JournalFolder(), (scratch_ / "state" / "quillferflash").string());
    ASSERT_EQ(WriteFlashJournal(Sample("A"), path, problem), 0u) << problem;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the user's own folder";
  }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  umask(umaskBefore);
}

TEST_F(JournalFiles, ASharedFolderThisUserMayNotWriteNamesItsGroupAndWritesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directories(JournalFolder());
  // The group may write, the owner (this user) may not: as for a user outside
  // the folder's group.
  ASSERT_EQ(chmod(JournalFolder().c_str(), 0570), 0);
  std::string path, problem;
  const uint32_t code = WriteFlashJournal(Sample("A"), path, problem);
  // The owner's rights come back before any check, so the folder can be emptied and removed
  // whatever the checks find. The owner's bits decide for the owner even when the group's would
  // allow more, which is why 0570 kept this user out.
  chmod(JournalFolder().c_str(), 0700);
  EXPECT_EQ(code, static_cast<uint32_t>(EACCES));
  EXPECT_EQ(path, "");
  EXPECT_NE(problem.find("the state folder " + JournalFolder() + " is not writable for this user"), std::string::npos)
      << problem;
  EXPECT_NE(problem.find("add the user to the group "), std::string::npos) << problem;
  EXPECT_TRUE(Entries(JournalFolder()).empty());
}

}  // namespace
