// The mutex that guards a simulated card's registers, when the thread it names
// as its holder is gone without the kernel having seen it die: a register file
// copied while an access was under way, kept through a power cut, or planted.
// Every program that opens such a card must still get its answers.
//
// Such a file is made the way the kernel would miss it, with no timing: a
// child process takes the mutex, then tells the kernel that its list of
// robust mutexes (the list the kernel walks when a thread dies, to mark what
// it held: FUTEX_OWNER_DIED) is an empty one, and exits. Its death marks
// nothing, and the mutex names a thread that no longer exists, as a copy or a
// file from before a power cut does.
//
// Every access that might hang runs in a child process that is given 10 s:
// a card that hangs shows as a child that does not end, not as a test that
// never ends. No other time is measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/sim_card.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nuvrax::SimCard;

constexpr auto ChildLimit = std::chrono::seconds(10);

std::unique_ptr<SimCard> OpenCard(const fs::path& flash) {
  nuvrax::CardSpec spec;
  spec.name = "Sim";
  spec.deviceId = 0x1234A;
  spec.flashPath = flash.string();
  spec.sim.timed = false;
  std::string problem;
  return SimCard::Open(spec, problem);
}

// A flash byte read through a card as the utility reads it.
bool ReadsRight(SimCard& card, uint32_t address) {
  return card.Write32(FlashAddressRegister, address) && card.Read32(FlashAddressRegister) == address &&
         card.Read32(FlashDataRegister) == nuvrax::SimFlashPattern(address);
}

// A register file mapped by the test itself, to reach its mutex.
class MappedRegisters {
 public:
  explicit MappedRegisters(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) base_ = static_cast<char*>(map);
    }
    if (fd >= 0) close(fd);
  }
  ~MappedRegisters() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  MappedRegisters(const MappedRegisters&) = delete;
  MappedRegisters& operator=(const MappedRegisters&) = delete;

  bool Mapped() const { return base_ != nullptr; }
  pthread_mutex_t* Mutex() const {
    return reinterpret_cast<pthread_mutex_t*>(base_ + nuvrax::SimRegisterMutexOffset());
  }
  char* BootId() const { return base_ + nuvrax::SimRegisterBootIdOffset(); }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
};

// Starts `body` in a child process, its standard error going to `stderrFile`
// when one is given; the child exits with what `body` returns.
pid_t StartChild(const std::function<int()>& body, const fs::path& stderrFile = {}) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!stderrFile.empty()) {
      const int fd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, 2);
    }
    _exit(body());
  }
  return pid;
}

// The exit codes of the children; -1 for one that did not exit by itself
// within ChildLimit of the call (it is killed).
std::vector<int> ExitCodes(const std::vector<pid_t>& children) {
  const auto deadline = std::chrono::steady_clock::now() + ChildLimit;
  std::vector<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      usleep(10'000);
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      codes.push_back(-1);
    } else {
      codes.push_back(ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  return codes;
}

int ExitCode(const std::function<int()>& body, const fs::path& stderrFile = {}) {
  return ExitCodes({StartChild(body, stderrFile)}).front();
}

std::string Contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A process that takes a register file's mutex, as a program in the middle of
// an access does, and keeps it until told to let go (SIGUSR1: a pipe's end
// would be inherited by the other children). With `cardToOpen`, it has that
// card open meanwhile, as such a program has. It exits with what unlocking
// gave: 0, or EPERM when the mutex was taken from it meanwhile.
class MutexHolder {
 public:
  explicit MutexHolder(const fs::path& registerFile, const fs::path& cardToOpen = {}) {
    int held[2];
    if (pipe(held) != 0) return;
    pid_ = StartChild([&] {
      close(held[0]);
      sigset_t letGo;
      sigemptyset(&letGo);
      sigaddset(&letGo, SIGUSR1);
      sigprocmask(SIG_BLOCK, &letGo, nullptr);
      std::unique_ptr<SimCard> card;
      if (!cardToOpen.empty() && !(card = OpenCard(cardToOpen))) return 99;
      MappedRegisters registers(registerFile);
      if (!registers.Mapped() || pthread_mutex_lock(registers.Mutex()) != 0) return 100;
      if (write(held[1], "h", 1) != 1) return 101;
      int signal = 0;
      sigwait(&letGo, &signal);
      return pthread_mutex_unlock(registers.Mutex());
    });
    close(held[1]);
    char c = 0;
    holding_ = read(held[0], &c, 1) == 1;
    close(held[0]);
  }
  ~MutexHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  bool Holding() const { return holding_; }
  pid_t Pid() const { return pid_; }

  // Lets go of the mutex; what unlocking it gave.
  int LetGo() {
    kill(pid_, SIGUSR1);
    const int code = ExitCodes({pid_}).front();
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

class SimCardLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flash_ = folder_ / "card.flash";
    registers_ = nuvrax::SimRegistersPath(flash_.string());
  }

  // Leaves the card's mutex held by a thread that no longer exists and that
  // the kernel never marked dead (see the top of this file).
  void LeaveMutexHeldByAThreadThatIsGone(pid_t& gone) {
    gone = StartChild([this] {
      MappedRegisters registers(registers_);
      if (!registers.Mapped() || pthread_mutex_lock(registers.Mutex()) != 0) return 1;
      static robust_list_head empty;
      empty.list.next = &empty.list;
      empty.futex_offset = 0;
      empty.list_op_pending = nullptr;
      return syscall(SYS_set_robust_list, &empty, sizeof empty) == 0 ? 0 : 2;
    });
    ASSERT_EQ(ExitCodes({gone}).front(), 0);
    MappedRegisters registers(registers_);
    ASSERT_TRUE(registers.Mapped());
    ASSERT_EQ(pthread_mutex_trylock(registers.Mutex()), EBUSY) << "the kernel marked the holder's death after all";
  }

  const TempFolder temp_{"simcard-lock"};
  const fs::path folder_ = temp_.path();
  fs::path flash_;
  fs::path registers_;
};

TEST_F(SimCardLockTest, AMutexHeldByAThreadThatIsGoneIsFreedAndTheRegistersAreSetUpAfresh) {
  {
    auto card = OpenCard(flash_);
    ASSERT_TRUE(card);
    card->Write32(FlashAddressRegister, 0x0456);
  }
  pid_t gone = 0;
  LeaveMutexHeldByAThreadThatIsGone(gone);
  if (HasFatalFailure()) return;

  const fs::path err = folder_ / "reader.err";
  EXPECT_EQ(ExitCode(
                [this] {
                  auto card = OpenCard(flash_);
                  if (!card) return 10;
                  if (card->Read32(FlashAddressRegister) != 0) return 11;  // not what the file held
                  return ReadsRight(*card, 0x0123) ? 0 : 12;
                },
                err),
            0);
  const std::string said = Contents(err);
  EXPECT_EQ(Count(said, "nuvrax: card Sim: the lock of its registers in '" + registers_.string() +
                            "' was held by thread " + std::to_string(gone) + ", which no longer exists"),
            1u)
      << said;

  // The mutex works again for everyone, and a later program has nothing to repair.
  MappedRegisters registers(registers_);
  ASSERT_EQ(pthread_mutex_trylock(registers.Mutex()), 0);
  EXPECT_EQ(pthread_mutex_unlock(registers.Mutex()), 0);
  const fs::path later = folder_ / "later.err";
  EXPECT_EQ(ExitCode(
                [this] {
                  auto card = OpenCard(flash_);
                  return card && ReadsRight(*card, 0x8001) ? 0 : 1;
                },
                later),
            0);
  EXPECT_EQ(Contents(later), "");
}

// A copy made while a program was in the middle of an access names that
// program's thread, which still exists but has only the original mapped: the
// same as a thread ID that another program has been given since.
TEST_F(SimCardLockTest, ACopyMadeInTheMiddleOfAnAccessIsUsableAndTheOriginalKeepsItsHolder) {
  ASSERT_TRUE(OpenCard(flash_));
  MutexHolder holder(registers_);
  ASSERT_TRUE(holder.Holding());
  const fs::path copy = folder_ / "copy.flash";
  fs::copy_file(flash_, copy);
  fs::copy_file(registers_, nuvrax::SimRegistersPath(copy.string()));

  const fs::path err = folder_ / "copy.err";
  EXPECT_EQ(ExitCode(
                [&copy] {
                  auto card = OpenCard(copy);
                  return card && ReadsRight(*card, 0x0042) ? 0 : 1;
                },
                err),
            0);
  EXPECT_EQ(Count(Contents(err), "was held by thread " + std::to_string(holder.Pid())), 1u) << Contents(err);
  EXPECT_EQ(holder.LetGo(), 0) << "the original's mutex was taken from its holder";

  auto original = OpenCard(flash_);
  ASSERT_TRUE(original);
  EXPECT_TRUE(ReadsRight(*original, 0x0043));
}

// A program that holds the mutex for a long time (stopped in a debugger, or
// starved of the processor) is still there and has the card open: it is
// waited for, and its mutex is never taken from it.
TEST_F(SimCardLockTest, AHolderThatIsStillThereIsWaitedForAndNotRobbed) {
  ASSERT_TRUE(OpenCard(flash_));
  MutexHolder holder(registers_);
  ASSERT_TRUE(holder.Holding());
  const fs::path err = folder_ / "waiter.err";
  const pid_t waiter = StartChild(
      [this] {
        auto card = OpenCard(flash_);
        return card && ReadsRight(*card, 0x0077) ? 0 : 1;
      },
      err);
  // Several times the wait after which a waiter looks at the holder.
  usleep(static_cast<useconds_t>(4 * nuvrax::SimTiming::StaleLockCheckNs / 1000));
  EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0) << "the waiter got the mutex while it was held";
  EXPECT_EQ(holder.LetGo(), 0) << "the mutex was taken from its holder";
  EXPECT_EQ(ExitCodes({waiter}).front(), 0);
  EXPECT_EQ(Contents(err), "");
}

// A waiter may not read the mappings of another user's program. It takes the
// holder to have the card open when the holder has marked itself on the
// register file, as every program that opens the card does; an ID of another
// user's program that has not (an ID given again since) holds nothing.
TEST_F(SimCardLockTest, AHolderOfAnotherUserHasTheCardOpenWhenItHasMarkedItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
  ASSERT_TRUE(OpenCard(flash_));
  const auto waiterAsAnotherUser = [this] {
    auto card = OpenCard(flash_);
    if (!card) return 10;
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 11;
    return ReadsRight(*card, 0x0055) ? 0 : 1;
  };
  {
    MutexHolder holder(registers_, flash_);
    ASSERT_TRUE(holder.Holding());
    const fs::path err = folder_ / "marked.err";
    const pid_t waiter = StartChild(waiterAsAnotherUser, err);
    usleep(static_cast<useconds_t>(4 * nuvrax::SimTiming::StaleLockCheckNs / 1000));
    EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0) << "the waiter got the mutex while it was held";
    EXPECT_EQ(holder.LetGo(), 0) << "the mutex was taken from a holder with the card open";
    EXPECT_EQ(ExitCodes({waiter}).front(), 0);
    EXPECT_EQ(Contents(err), "");
  }
  {
    MutexHolder holder(registers_);
    ASSERT_TRUE(holder.Holding());
    const fs::path err = folder_ / "unmarked.err";
    EXPECT_EQ(ExitCode(waiterAsAnotherUser, err), 0);
    EXPECT_EQ(Count(Contents(err), "was held by thread " + std::to_string(holder.Pid())), 1u) << Contents(err);
    EXPECT_EQ(holder.LetGo(), EPERM) << "the holder still had the mutex";
  }
}

// Programs that find the stale mutex at the same moment: one of them sets the
// registers up afresh, the others find that done and use the card as it is,
// and every read of every program is right (a second repair in the middle of
// another program's accesses would clear the registers under it).
TEST_F(SimCardLockTest, ProgramsThatNoticeAtOnceRepairOnceAndStayConsistent) {
  ASSERT_TRUE(OpenCard(flash_));
  pid_t gone = 0;
  LeaveMutexHeldByAThreadThatIsGone(gone);
  if (HasFatalFailure()) return;

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  constexpr int Programs = 4;
  std::vector<pid_t> programs;
  for (int i = 0; i < Programs; ++i) {
    programs.push_back(StartChild(
        [this, &start] {
          close(start[1]);
          auto card = OpenCard(flash_);
          if (!card) return 10;
          char c;
          if (read(start[0], &c, 1) != 0) return 11;  // all start when the pipe closes
          for (int n = 0; n < 2000; ++n) {
            if (!card->Write32(FlashAddressRegister, 0x0010)) return 12;
            if (card->Read32(FlashDataRegister) != nuvrax::SimFlashPattern(0x0010)) return 13;
            if (card->Read32(FlashAddressRegister) != 0x0010) return 14;
          }
          return 0;
        },
        folder_ / ("program" + std::to_string(i) + ".err")));
  }
  close(start[0]);
  usleep(100'000);  // let them open the card; one that is late merely finds the mutex freed
  close(start[1]);
  EXPECT_EQ(ExitCodes(programs), std::vector<int>(Programs, 0));

  size_t repairs = 0;
  std::string said;
  for (int i = 0; i < Programs; ++i) said += Contents(folder_ / ("program" + std::to_string(i) + ".err"));
  repairs = Count(said, "was held by thread " + std::to_string(gone));
  EXPECT_EQ(repairs, 1u) << said;
  EXPECT_EQ(Count(said, "nuvrax: "), 1u) << said;

  MappedRegisters registers(registers_);
  ASSERT_EQ(pthread_mutex_trylock(registers.Mutex()), 0);
  EXPECT_EQ(pthread_mutex_unlock(registers.Mutex()), 0);
}

// After a power cut the file names a thread of the boot before. A register
// file set up in another boot is set up afresh when a card opens it: every
// program of this boot that has it open would have found it of this boot.
TEST_F(SimCardLockTest, ARegisterFileOfAnotherBootIsSetUpAfreshWhenOpened) {
  ASSERT_TRUE(OpenCard(flash_));
  pid_t gone = 0;
  LeaveMutexHeldByAThreadThatIsGone(gone);
  if (HasFatalFailure()) return;
  {
    MappedRegisters registers(registers_);
    ASSERT_TRUE(registers.Mapped());
    std::memcpy(registers.BootId(), "00000000-0000-4000-8000-000000000000", 36);
  }
  auto card = OpenCard(flash_);
  ASSERT_TRUE(card);
  MappedRegisters registers(registers_);
  ASSERT_EQ(pthread_mutex_trylock(registers.Mutex()), 0) << "still held by the thread of the other boot";
  EXPECT_EQ(pthread_mutex_unlock(registers.Mutex()), 0);
  EXPECT_EQ(ExitCode([this] {
              auto again = OpenCard(flash_);
              return again && ReadsRight(*again, 0x0099) ? 0 : 1;
            }),
            0);
}

// Any other failure of the mutex fails the access the library's way and is
// said once. A mutex whose holder died and that was then unlocked without
// being made consistent can never be locked again (ENOTRECOVERABLE).
TEST_F(SimCardLockTest, AMutexThatCannotBeLockedFailsEveryAccessAndIsSaidOnce) {
  ASSERT_TRUE(OpenCard(flash_));
  {
    MappedRegisters registers(registers_);
    ASSERT_TRUE(registers.Mapped());
    ASSERT_EQ(ExitCode([&registers] { return pthread_mutex_lock(registers.Mutex()); }), 0);
    ASSERT_EQ(pthread_mutex_lock(registers.Mutex()), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(registers.Mutex()), 0);
  }
  const fs::path err = folder_ / "failing.err";
  EXPECT_EQ(ExitCode(
                [this] {
                  auto card = OpenCard(flash_);
                  if (!card) return 10;
                  for (int i = 0; i < 3; ++i) {
                    errno = 0;
                    if (card->Read32(FlashDataRegister) != NoAnswerRegisterValue || errno != EIO) return 11;
                    errno = 0;
                    if (card->Write32(FlashAddressRegister, 0x10) || errno != EIO) return 12;
                  }
                  return 0;
                },
                err),
            0);
  const std::string said = Contents(err);
  EXPECT_EQ(Count(said, "nuvrax: "), 1u) << said;
  EXPECT_EQ(Count(said, "nuvrax: card Sim: the lock of its registers in '" + registers_.string() + "' fails (" +
                            std::strerror(ENOTRECOVERABLE)),
            1u)
      << said;
}

}  // namespace
