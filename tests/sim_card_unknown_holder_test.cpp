// The simulated card on a system where its register mutex's futex word cannot
// be found (a way of finding it that finds none, put in use by the fixture),
// so the holder the mutex names cannot
// be looked at: a holder that is gone without the kernel having seen it die is
// waited for, never robbed, and that is said once; a mutex that cannot be
// recovered still fails every access at once rather than hanging.
//
// What might hang runs in a child process, given a fixed time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "hw/card_registers.h"
#include "nuvrax/robust_mutex.h"
#include "nuvrax/sim_card.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nuvrax::SimCard;

constexpr auto ChildLimit = std::chrono::seconds(10);

std::unique_ptr<SimCard> OpenCard(const fs::path& flash) {
  nuvrax::CardSpec spec;
  spec.name = "Sim";
  spec.deviceId = 0x2A;
  spec.flashPath = flash.string();
  spec.sim.timed = false;
  std::string problem;
  return SimCard::Open(spec, problem);
}

// The register mutex of a card's register file, mapped by the test itself.
struct MappedMutex {
  explicit MappedMutex(const fs::path& registers) {
    const int fd = open(registers.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      size = static_cast<size_t>(st.st_size);
      void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) base = static_cast<char*>(map);
    }
    if (fd >= 0) close(fd);
  }
  ~MappedMutex() {
    if (base != nullptr) munmap(base, size);
  }
  pthread_mutex_t* Mutex() const { return reinterpret_cast<pthread_mutex_t*>(base + nuvrax::SimRegisterMutexOffset()); }
  char* base = nullptr;
  size_t size = 0;
};

pid_t StartChild(const std::function<int()>& body, const fs::path& stderrFile) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, 2);
    _exit(body());
  }
  return pid;
}

// The child's exit code once it ends, or -1 when it has not ended within
// `limit` (it is then killed).
int ExitCodeWithin(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(10'000);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Count(const fs::path& file, const std::string& what) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class SimCardUnknownHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    flash_ = folder_ / "card.flash";
    registers_ = nuvrax::SimRegistersPath(flash_.string());
    ASSERT_TRUE(OpenCard(flash_));
  }

  const nuvrax::UseFutexWordFinder noWord_{[](pthread_mutex_t&) -> int* { return nullptr; }};
  const TempFolder temp_{"simcard-holder"};
  const fs::path folder_ = temp_.path();
  fs::path flash_;
  fs::path registers_;
};

TEST_F(SimCardUnknownHolder, AHolderThatIsGoneUnseenIsWaitedForAndSaidOnce) {
  // Held by a process whose death the kernel marks nowhere: its list of
  // robust mutexes is emptied before it exits.
  const pid_t gone = StartChild(
      [this] {
        MappedMutex registers(registers_);
        if (registers.base == nullptr || pthread_mutex_lock(registers.Mutex()) != 0) return 1;
        static robust_list_head empty;
        empty.list.next = &empty.list;
        empty.futex_offset = 0;
        empty.list_op_pending = nullptr;
        return syscall(SYS_set_robust_list, &empty, sizeof empty) == 0 ? 0 : 2;
      },
      folder_ / "gone.err");
  ASSERT_EQ(ExitCodeWithin(gone, ChildLimit), 0);

  const fs::path err = folder_ / "waiter.err";
  const pid_t waiter = StartChild(
      [this] {
        auto card = OpenCard(flash_);
        if (!card) return 10;
        return card->Write32(FlashAddressRegister, 0x0010) ? 0 : 11;
      },
      err);
  // Several times the wait after which a waiter looks at the holder.
  const auto waited = std::chrono::milliseconds(4 * nuvrax::SimTiming::StaleLockCheckNs / 1'000'000);
  EXPECT_EQ(ExitCodeWithin(waiter, waited), -1) << "the waiter got the mutex of a holder it could not look at";
  EXPECT_EQ(Count(err, "nuvrax: "), 1u);
  EXPECT_EQ(Count(err, "nuvrax: card Sim: the lock of its registers in '" + registers_.string() +
                           "' has been held longer than any access takes, and its holder cannot be looked at"),
            1u);
  MappedMutex registers(registers_);
  ASSERT_NE(registers.base, nullptr);
  EXPECT_EQ(pthread_mutex_trylock(registers.Mutex()), EBUSY) << "the mutex was freed without a look at its holder";
}

TEST_F(SimCardUnknownHolder, AMutexThatCannotBeRecoveredFailsEveryAccessAtOnce) {
  {
    MappedMutex registers(registers_);
    ASSERT_NE(registers.base, nullptr);
    const pid_t dies = StartChild([&registers] { return pthread_mutex_lock(registers.Mutex()); }, folder_ / "dies.err");
    ASSERT_EQ(ExitCodeWithin(dies, ChildLimit), 0);
    ASSERT_EQ(pthread_mutex_lock(registers.Mutex()), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(registers.Mutex()), 0);  // not made consistent: never usable again
  }
  const fs::path err = folder_ / "failing.err";
  const pid_t program = StartChild(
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
      err);
  // A program that waited for itself would never end.
  EXPECT_EQ(ExitCodeWithin(program, ChildLimit), 0);
  EXPECT_EQ(Count(err, "nuvrax: "), 1u);
}

}  // namespace
