// The lock that gives one program a card for one transfer: who holds it, what
// a waiting program is told, and lock files that someone tampered with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "card/card_file_stem.h"
#include "card/card_lock.h"
#include "card/card_lock_holder.h"
#include "card/transfer.h"
#include "tests/support/card_lock_of.h"
#include "tests/support/env_value.h"
#include "tests/support/sim_environment.h"
#include "tests/support/locking_child.h"
#include "tests/support/planted_files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Simulated cards, with the system's clock: a transfer waits for a lock in real time.
class RealTimeSim : public SimEnvironment {
 public:
  int64_t Counter() override { return CardEnvironment::Counter(); }
  void Sleep(uint32_t milliseconds) override { CardEnvironment::Sleep(milliseconds); }
};

class CardLockTest : public ::testing::Test {
 protected:
  RealTimeSim world_;
  void SetUp() override {
    world_.FollowVariables = true;
    setenv(CardLockFolderVariable, folder_.c_str(), 1);
    world_.AddCard("Bench A", 0x2A);
    world_.AddCard("Bench B", 0x2A);
    world_.AddCard("Bench A", 0x2B);
  }
  void TearDown() override {
    unsetenv(CardLockFolderVariable);
  }
  const TempFolder temp_{"card-lock"};
  const fs::path folder_ = temp_.path();
};

TEST_F(CardLockTest, ASecondTakerIsToldTheHoldersProcessAndProgram) {
  const CardLock first = LockOfCard(0);
  ASSERT_TRUE(first.Held()) << first.Problem();
  const CardLock second = LockOfCard(0);
  EXPECT_EQ(second.Result(), CardLock::Outcome::Busy);
  EXPECT_EQ(second.HolderPid(), getpid());
  std::ifstream comm("/proc/self/comm");
  std::string program;
  std::getline(comm, program);
  EXPECT_EQ(second.Problem(), "the card is in use by process " + std::to_string(getpid()) + " (" + program + ")");
}

TEST_F(CardLockTest, CardsWithAnotherNameOrDeviceIdAreOtherLocks) {
  const CardLock first = LockOfCard(0);
  ASSERT_TRUE(first.Held());
  for (int32_t card : {1, 2}) {
    const CardLock other = LockOfCard(card);
    EXPECT_TRUE(other.Held()) << card << ": " << other.Problem();
  }
}

TEST_F(CardLockTest, ALockIsFreeAgainOnceItsHolderIsGoneAndWaitersGetIt) {
  { const CardLock first = LockOfCard(0); }
  const CardLock again = LockOfCard(0);
  EXPECT_TRUE(again.Held()) << again.Problem();

  // A transfer waits for a card that another holds, and gets it once free.
  auto holder = std::make_unique<CardLock>(CardId{"Bench B", 0x2A});
  ASSERT_TRUE(holder->Held());
  std::thread release([&holder] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  CardTransfer waiter;
  waiter.card = 1;
  TransferSettings settings;
  settings.lockWait = 60s;
  RunTransfer(waiter, settings);
  release.join();
  EXPECT_EQ(waiter.outcome, TransferOutcome::Done) << waiter.problem;
}

// Whoever may write the lock folder can replace the lock file after a program
// opened it and before it locked it: the lock must then be taken again, on the
// file the path names now, or the next program would lock another file and
// drive the card at the same time.
TEST_F(CardLockTest, ALockFileReplacedBetweenItsOpeningAndItsLockingIsLockedAgain) {
  // Replaces the lock file by a new one after each of its first `swaps` openings.
  class ReplacedAfterOpening : public RealTimeSim {
   public:
    explicit ReplacedAfterOpening(int swaps) : swaps_(swaps) {}
    int OpenLockFile(const char* path, int flags, mode_t mode) override {
      const int fd = CardEnvironment::OpenLockFile(path, flags, mode);
      if (fd >= 0 && swaps_ > 0) {
        --swaps_;
        const std::string fresh = std::string(path) + ".new";
        std::ofstream(fresh).close();
        EXPECT_EQ(rename(fresh.c_str(), path), 0) << std::strerror(errno);
      }
      return fd;
    }

   private:
    int swaps_;
  };
  {
    ReplacedAfterOpening once(1);
    const CardLock lock({"Bench A", 0x2A});
    ASSERT_TRUE(lock.Held()) << lock.Problem();
    const CardLock second({"Bench A", 0x2A});
    EXPECT_EQ(second.Result(), CardLock::Outcome::Busy) << "the first lock is on the file the path names";
  }
  ReplacedAfterOpening always(1000);
  const CardLock lock({"Bench B", 0x2A});
  EXPECT_EQ(lock.Result(), CardLock::Outcome::Failed);
  EXPECT_NE(lock.Problem().find("keeps being replaced while it is locked"), std::string::npos) << lock.Problem();
}

TEST_F(CardLockTest, TheLockFileIsOpenToTheFoldersGroupWhateverTheUmask) {
  umask(077);
  const CardLock lock = LockOfCard(0);
  umask(022);
  ASSERT_TRUE(lock.Held());
  struct stat st {};
  ASSERT_EQ(stat(CardLockPath({"Bench A", 0x2A}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "every member of the folder's group, and nobody else";
  EXPECT_EQ(fs::path(CardLockPath({"Bench A", 0x2A})).parent_path(), folder_);
}

TEST_F(CardLockTest, ALinkOrSpecialFileInPlaceOfTheLockFileIsRefusedAndLeftAlone) {
  const fs::path victim = folder_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, CardLockPath({"Bench A", 0x2A}));
  ASSERT_EQ(mkfifo(CardLockPath({"Bench B", 0x2A}).c_str(), 0666), 0);
  for (int32_t card : {0, 1}) {
    const CardLock lock = LockOfCard(card);
    EXPECT_EQ(lock.Result(), CardLock::Outcome::Failed) << card;
    EXPECT_NE(lock.Problem().find(folder_.string()), std::string::npos) << lock.Problem();
  }
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(CardLockTest, ACardThatDoesNotAnswerCannotBeLockedAndSaysWhy) {
  world_.GetCard(2).identityFails = true;
  world_.GetCard(2).identityErrno = ENXIO;
  CardTransfer quiet;
  quiet.card = 2;
  RunTransfer(quiet, TransferSettings{});
  EXPECT_EQ(quiet.outcome, TransferOutcome::Unidentified);
  EXPECT_EQ(quiet.code, static_cast<uint32_t>(ENXIO));
  EXPECT_EQ(quiet.problem, "the card does not answer its identity query (" + std::string(std::strerror(ENXIO)) + ")");
  EXPECT_TRUE(fs::is_empty(folder_)) << "no lock file is made for a card that does not answer";
  CardTransfer absent;
  absent.card = 7;
  RunTransfer(absent, TransferSettings{});
  EXPECT_EQ(absent.outcome, TransferOutcome::Unidentified);
}

TEST_F(CardLockTest, NamesThatLookAlikeInAFileNameStayApart) {
  EXPECT_NE(CardLockPath({"a/b", 1}), CardLockPath({"a_b", 1}));
  EXPECT_NE(CardLockPath({"x", 1}), CardLockPath({"x", 0x10001}));
  const std::string longName(300, 'n');
  EXPECT_LT(fs::path(CardLockPath({longName, 1})).filename().string().size(), 255u);
}

TEST_F(CardLockTest, ACardsLockFileCarriesTheNameOfItsJournal) {
  EXPECT_EQ(CardLockPath({"Bench A", 0x2A}), (folder_ / (CardId{"Bench A", 0x2A}.FileStem() + ".lock")).string());
  EXPECT_EQ(fs::path(CardLockPath({"Bench A", 0x2A})).filename(), "card_Bench_A_0000002A_CBCB7B3A.lock");
}

std::string Text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}


TEST_F(CardLockTest, TheHolderIsToldByTheKernelAndNothingIsEverWrittenIntoTheLockFile) {
  // What a tamperer (or an older program) left in the file names nobody.
  const fs::path lockFile = CardLockPath({"Bench A", 0x2A});
  std::ofstream(lockFile) << "1 init\n";
  ASSERT_EQ(chmod(lockFile.c_str(), 0660), 0);
  struct stat before {};
  ASSERT_EQ(stat(lockFile.c_str(), &before), 0);

  const LockingChild child(0, "qf\x1b[31mhold\x7f");
  ASSERT_TRUE(child.Held());
  const CardLock waiter = LockOfCard(0);
  EXPECT_EQ(waiter.Result(), CardLock::Outcome::Busy);
  EXPECT_EQ(waiter.HolderPid(), child.Pid());
  EXPECT_EQ(waiter.HolderName(), "qf?[31mhold?") << "control characters never reach a terminal";
  EXPECT_EQ(waiter.Problem(), "the card is in use by process " + std::to_string(child.Pid()) + " (qf?[31mhold?)");

  EXPECT_EQ(Text(lockFile), "1 init\n") << "neither the holder nor the waiter wrote into the file";
  struct stat after {};
  ASSERT_EQ(stat(lockFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(CardLockTest, AHolderNameIsPlainPrintableTextOfBoundedLength) {
  struct Case {
    std::string raw;
    std::string name;
  };
  const Case cases[] = {
      {"quillferflash\n", "quillferflash"},
      {"tab\there\n", "tab?here"},
      {"caf\xc3\xa9\n", "caf??"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {std::string(100, 'n'), std::string(HolderNameRoom, 'n')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableName(c.raw, HolderNameRoom), c.name) << c.raw;
  EXPECT_EQ(ProcessName(0, HolderNameRoom), "");
  EXPECT_EQ(ProcessName(-1, HolderNameRoom), "");
}


TEST_F(CardLockTest, AnythingButARegularFileInPlaceOfTheLockFileIsNamedAndNeverFollowedNorWaitedOn) {
  const fs::path victim = folder_ / "victim";
  std::ofstream(victim) << "keep me";
  struct Case {
    const char* card;
    std::function<bool(const std::string&)> plant;
    const char* kind;
  };
  int writer = -1;
  const std::vector<Case> cases = {
      {"Link", [&victim](const std::string& p) { return symlink(victim.c_str(), p.c_str()) == 0; },
       "a symbolic link"},
      {"Dangling link", [](const std::string& p) { return symlink("/nonexistent/lock", p.c_str()) == 0; },
       "a symbolic link"},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0660) == 0; }, "a FIFO"},
      {"FIFO with a writer",
       [&writer](const std::string& p) {
         if (mkfifo(p.c_str(), 0660) != 0) return false;
         writer = open(p.c_str(), O_RDWR | O_CLOEXEC);
         return writer >= 0;
       },
       "a FIFO"},
      {"Folder", [](const std::string& p) { return mkdir(p.c_str(), 0770) == 0; }, "a folder"},
      {"Socket", MakeSocket, "a socket"},
  };
  const int32_t first = 3;  // after the fixture's three cards
  for (size_t n = 0; n < cases.size(); ++n) {
    world_.AddCard(cases[n].card, 0x2A);
    ASSERT_TRUE(cases[n].plant(CardLockPath({cases[n].card, 0x2A}))) << cases[n].card << ": " << std::strerror(errno);
  }
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].card);
    const CardLock lock = LockOfCard(first + static_cast<int32_t>(n));
    EXPECT_EQ(lock.Result(), CardLock::Outcome::Failed);
    EXPECT_EQ(lock.Problem(), "the card's lock file '" + CardLockPath({cases[n].card, 0x2A}) + "' is " + cases[n].kind +
                                  ", not a lock file; remove it");
  }
  EXPECT_EQ(Text(victim), "keep me");
  EXPECT_FALSE(fs::exists("/nonexistent/lock"));
  if (writer >= 0) close(writer);
}

TEST_F(CardLockTest, AMissingLockFolderOfItsOwnIsMadePrivate) {
  const fs::path own = folder_ / "not" / "yet";
  const EnvValue locks(CardLockFolderVariable, own.c_str());
  const CardLock lock = LockOfCard(0);
  ASSERT_TRUE(lock.Held()) << lock.Problem();
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(CardLockPath({"Bench A", 0x2A})));
}

TEST_F(CardLockTest, ALockFolderThisUserMayNotWriteNamesTheGroupToJoin) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ASSERT_EQ(chmod(folder_.c_str(), 0570), 0);  // the group may write, this user (the owner) may not
  const CardLock lock = LockOfCard(0);
  chmod(folder_.c_str(), 0700);
  EXPECT_EQ(lock.Result(), CardLock::Outcome::Failed);
  EXPECT_NE(lock.Problem().find("the lock folder " + folder_.string() + " is not writable for this user"),
            std::string::npos)
      << lock.Problem();
  EXPECT_NE(lock.Problem().find("add the user to the group "), std::string::npos) << lock.Problem();
}

// Whoever may write the lock folder can remove a lock file while programs
// use it. A program that opened the old file and waits for it must not, once
// the old holder lets go, take the card while another program holds it
// through the new file at that name.
TEST_F(CardLockTest, ALockOnAFileNoLongerAtItsPathIsTakenAgainOnTheNewFile) {
  const fs::path lockFile = CardLockPath({"Bench A", 0x2A});
  auto first = std::make_unique<LockingChild>(0);
  ASSERT_TRUE(first->Held());
  CardTransfer waiting;
  waiting.card = 0;
  TransferSettings settings;
  settings.lockWait = 1500ms;
  std::thread waiter([&] { RunTransfer(waiting, settings); });
  std::this_thread::sleep_for(200ms);  // the waiter has the old file open by now
  fs::remove(lockFile);
  const CardLock second = LockOfCard(0);  // makes a new file at the path and holds the card through it
  ASSERT_TRUE(second.Held()) << second.Problem();
  first.reset();  // the old file is free: the waiter gets its lock
  waiter.join();
  EXPECT_EQ(waiting.outcome, TransferOutcome::InUse) << "two programs held the card at once";
}

// Any program that can open a lock file can put a record lock on its second
// byte; a waiting program names such a process only when the kernel also
// shows it holding the card's own lock.
TEST_F(CardLockTest, AProcessThatOnlyLocksTheHoldersByteIsNeverNamed) {
  const fs::path lockFile = CardLockPath({"Bench A", 0x2A});
  { const CardLock make = LockOfCard(0); }
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t imposter = fork();
  if (imposter == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(lockFile.c_str(), O_RDWR);
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = 1;
    mark.l_len = 1;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &mark) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  close(release[0]);
  close(ready[1]);
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  {
    // The card itself is held by this process, through another open file.
    const LockingChild holder(0, "realholder");
    ASSERT_TRUE(holder.Held());
    const CardLock waiter = LockOfCard(0);
    EXPECT_EQ(waiter.Result(), CardLock::Outcome::Busy);
    EXPECT_NE(waiter.HolderPid(), imposter) << "the imposter was named";
    EXPECT_TRUE(waiter.HolderPid() == 0 || waiter.HolderPid() == holder.Pid()) << waiter.Problem();
  }
  close(release[1]);
  waitpid(imposter, nullptr, 0);
}

}  // namespace
