#include "nuvrax/sim_card.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/messages.h"
#include "nuvrax/robust_mutex.h"
#include "platform/clock.h"
#include "platform/system_error.h"

namespace nuvrax {

struct SharedRegisters {
  uint64_t layout;  // RegistersLayout once the rest is set up
  pthread_mutex_t mutex;
  char bootId[36];  // the boot the registers were set up in (/proc/sys/kernel/random/boot_id); zeros: unknown
  uint32_t addressRegister;
  uint32_t dataRegister;
  int64_t fetchReadyAt;
  int64_t lastProgramAt;
  int64_t eraseEndsAt;
  bool fetchPending;
  uint8_t fetchedByte;
  bool programmedBefore;
  bool guardArmed;  // the first guard word was the last access
  bool erasedBefore;
};

namespace {

// Changes whenever SharedRegisters does, so that a register file left by an
// older build is set up afresh instead of misread.
constexpr uint64_t RegistersLayout = 0x51465245'47530000ull | sizeof(SharedRegisters);

// Locks on the register file, which the kernel drops when their holder dies
// (open file description locks, so that two openings of the card in one
// process are two holders, and closing one file does not drop another's).
// The first byte is held, exclusively, while the registers are set up or
// repaired. Byte ProcessMarkBase + PID is held, shared, by every process that
// has the card open, so that a process that may not read another user's
// /proc/PID/maps can still tell whether that process has the card open.
constexpr off_t SetUpByte = 0;
constexpr off_t ProcessMarkBase = off_t{1} << 32;

bool LockByte(int fd, short type, off_t byte, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open file description holds a lock on `byte`.
bool ByteLockedElsewhere(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The whole of a small file under /proc; false when it cannot be read.
bool ReadProcFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      return got == 0;
    }
  }
}

// The fields of a line of /proc/PID/maps: address range, permissions,
// offset, device, inode and path.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return fields;
}

// Calls `each` with the fields of every line of a maps file until it returns true.
template <typename Each>
bool AnyMapping(std::string_view maps, Each each) {
  while (!maps.empty()) {
    const size_t end = maps.find('\n');
    const std::vector<std::string_view> fields = Fields(maps.substr(0, end));
    if (fields.size() >= 5 && each(fields)) return true;
    maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
  }
  return false;
}

// The thread group (process) a thread belongs to; 0 when it cannot be told.
pid_t ProcessOfThread(pid_t thread) {
  std::string status;
  if (!ReadProcFile("/proc/" + std::to_string(thread) + "/status", status)) return 0;
  const size_t at = status.find("\nTgid:");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(status.c_str() + at + 6));
}

// This boot's identity; all zeros when the kernel does not say (no /proc).
using BootId = char[36];

void ReadBootId(BootId& bootId) {
  std::memset(bootId, 0, sizeof bootId);
  std::string text;
  if (ReadProcFile("/proc/sys/kernel/random/boot_id", text)) {
    std::memcpy(bootId, text.data(), std::min(text.size(), sizeof bootId));
  }
}

bool Known(const BootId& bootId) {
  return std::any_of(std::begin(bootId), std::end(bootId), [](char c) { return c != 0; });
}


std::string SystemError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + SystemErrorText(errno);
}

// Writes a fresh flash file under a temporary name and renames it into place,
// so a half-written file never carries the real name.
bool CreateFlashFile(const std::string& path, std::string& problem) {
  std::vector<uint8_t> content(FlashSize);
  for (uint32_t a = 0; a < FlashSize; ++a) content[a] = SimFlashPattern(a);
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    problem = SystemError("cannot create the flash file next to", path);
    return false;
  }
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ok && fsync(fd) == 0;
  if (!ok) problem = SystemError("cannot write the flash file", temp);
  close(fd);
  if (ok && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    // link() rather than rename(): a file that appeared meanwhile is kept.
    problem = SystemError("cannot create the flash file", path);
    ok = false;
  }
  unlink(temp.c_str());
  return ok;
}

uint8_t* MapFlashFile(const std::string& path, bool& created, mode_t& mode, std::string& problem) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!CreateFlashFile(path, problem)) return nullptr;
    created = true;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    problem = SystemError("cannot open the flash file", path);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != FlashSize) {
    problem = "the flash file '" + path + "' must be a regular file of exactly " +
              std::to_string(FlashSize) + " bytes";
    close(fd);
    return nullptr;
  }
  mode = st.st_mode & 0777;
  void* map = mmap(nullptr, FlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    problem = SystemError("cannot map the flash file", path);
    return nullptr;
  }
  return static_cast<uint8_t*>(map);
}

// Opens the register file, creating it with the flash file's permissions when
// missing. An existing file is opened without O_CREAT, so that a file another
// user created in a shared sticky folder can be opened even where the kernel
// refuses O_CREAT on it (fs.protected_regular); symbolic links are refused.
int OpenRegisterFile(const std::string& path, mode_t mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int created = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, mode);
    if (created >= 0) {
      fchmod(created, mode);  // not narrowed by the umask: whoever may use the flash may use its registers
      return created;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Sets everything up but the mutex and the boot: nobody may be in the middle
// of an access.
void ClearRegisters(SharedRegisters& registers) {
  registers.addressRegister = 0;
  registers.dataRegister = 0;
  registers.fetchReadyAt = 0;
  registers.lastProgramAt = 0;
  registers.eraseEndsAt = 0;
  registers.fetchPending = false;
  registers.fetchedByte = 0;
  registers.programmedBefore = false;
  registers.guardArmed = false;
  registers.erasedBefore = false;
}

// Sets up everything, the mutex included: nobody may be using the mutex.
void SetUpRegisters(SharedRegisters& registers, const BootId& bootId) {
  std::memset(&registers, 0, sizeof registers);
  std::memcpy(registers.bootId, bootId, sizeof bootId);
  InitRobustSharedMutex(registers.mutex);
  __atomic_store_n(&registers.layout, RegistersLayout, __ATOMIC_RELEASE);
}

// Maps the registers every process shares for the card whose flash is at
// `flashPath`, and marks this process as one that has the card open. A fresh
// flash file gets fresh registers, and so does a register file set up in
// another boot: every process of this boot that opened it would have found it
// set up in this one, so none of them is using it. Returns the register
// file's descriptor in `fd`, to be kept open as long as the mapping.
SharedRegisters* MapRegisterFile(const std::string& flashPath, bool freshFlash, mode_t mode, int& fd,
                                 std::string& problem) {
  const std::string path = SimRegistersPath(flashPath);
  fd = OpenRegisterFile(path, mode);
  if (fd < 0) {
    problem = SystemError("cannot open the register file", path);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "the register file '" + path + "' must be a regular file";
    close(fd);
    return nullptr;
  }
  BootId bootId;
  ReadBootId(bootId);
  // Setting the registers up is done by one process at a time; the others
  // wait here and then find them ready.
  const bool setUpLocked = LockByte(fd, F_WRLCK, SetUpByte, true);
  bool ok = st.st_size == sizeof(SharedRegisters) || ftruncate(fd, sizeof(SharedRegisters)) == 0;
  void* map = ok ? mmap(nullptr, sizeof(SharedRegisters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map == MAP_FAILED) {
    problem = SystemError("cannot map the register file", path);
  } else {
    auto* registers = static_cast<SharedRegisters*>(map);
    // A boot that a process cannot tell (no /proc) is no reason to set up
    // afresh registers that another process may be using.
    if (freshFlash || st.st_size != sizeof(SharedRegisters) ||
        __atomic_load_n(&registers->layout, __ATOMIC_ACQUIRE) != RegistersLayout ||
        (Known(bootId) && Known(registers->bootId) &&
         std::memcmp(registers->bootId, bootId, sizeof bootId) != 0)) {
      SetUpRegisters(*registers, bootId);
    } else if (!Known(registers->bootId)) {
      std::memcpy(registers->bootId, bootId, sizeof bootId);
    }
    LockByte(fd, F_RDLCK, ProcessMarkBase + getpid(), false);
  }
  if (setUpLocked) LockByte(fd, F_UNLCK, SetUpByte, false);
  if (map == MAP_FAILED) {
    close(fd);
    fd = -1;
    return nullptr;
  }
  return static_cast<SharedRegisters*>(map);
}

}  // namespace

// One register access at a time, across every process that has the card
// open. A free mutex costs one try; only a busy one takes the slow way.
class SimCard::RegisterAccess {
 public:
  explicit RegisterAccess(SimCard& card) : card_(card) {
    pthread_mutex_t& mutex = card.registers_->mutex;
    int result = pthread_mutex_trylock(&mutex);
    if (result != 0) [[unlikely]] {
      result = card.WaitForRegisters(result);
      // The previous holder died in the middle of an access: the registers
      // hold whatever it left, as a real card's would, and stay usable.
      if (result == EOWNERDEAD) {
        pthread_mutex_consistent(&mutex);
        result = 0;
      }
      if (result != 0) card.LockFailed(result);
    }
    locked_ = result == 0;
  }
  ~RegisterAccess() {
    if (locked_) [[likely]] pthread_mutex_unlock(&card_.registers_->mutex);
  }
  RegisterAccess(const RegisterAccess&) = delete;
  RegisterAccess& operator=(const RegisterAccess&) = delete;

  bool Locked() const { return locked_; }

 private:
  SimCard& card_;
  bool locked_;
};

std::string SimRegistersPath(const std::string& flashPath) { return flashPath + ".registers"; }

size_t SimRegisterMutexOffset() { return offsetof(SharedRegisters, mutex); }
size_t SimRegisterBootIdOffset() { return offsetof(SharedRegisters, bootId); }

uint8_t SimFlashPattern(uint32_t address) {
  return static_cast<uint8_t>((address & 0xFF) ^ ((address >> 8) & 0xFF) ^ 0x5A);
}

std::unique_ptr<SimCard> SimCard::Open(const CardSpec& spec, std::string& problem) {
  bool created = false;
  mode_t mode = 0600;
  uint8_t* flash = MapFlashFile(spec.flashPath, created, mode, problem);
  if (flash == nullptr) return nullptr;
  int registerFd = -1;
  SharedRegisters* registers = MapRegisterFile(spec.flashPath, created, mode, registerFd, problem);
  if (registers == nullptr) {
    munmap(flash, FlashSize);
    return nullptr;
  }
  return std::unique_ptr<SimCard>(
      new SimCard(spec, flash, registers, registerFd, SimRegistersPath(spec.flashPath)));
}

SimCard::SimCard(const CardSpec& spec, uint8_t* flash, SharedRegisters* registers, int registerFd,
                 std::string registersPath)
    : name_(spec.name),
      deviceId_(spec.deviceId),
      options_(spec.sim),
      flash_(flash),
      registers_(registers),
      registerFd_(registerFd),
      registersPath_(std::move(registersPath)) {
  goesSilent_ = options_.diesAfter.has_value();
  accessesLeft_ = options_.diesAfter.value_or(0);
  fallsSilent_ = options_.silentAt.has_value();
  silenceFaults_ = goesSilent_ || fallsSilent_ || options_.sleepsAt.has_value();
  if (!options_.stuck.empty()) {
    stuckMask_.assign(FlashSize, 0);
    for (const StuckBits& bits : options_.stuck) {
      if (bits.address < FlashSize) stuckMask_[bits.address] |= bits.mask;
    }
  }
}

SimCard::~SimCard() {
  munmap(registers_, sizeof(SharedRegisters));
  munmap(flash_, FlashSize);
  close(registerFd_);  // drops this opening's locks
}

int SimCard::WaitForRegisters(int busy) {
  const int savedErrno = errno;  // the caller's; looking at the holder must not change it
  pthread_mutex_t& mutex = registers_->mutex;
  int result = busy;
  int* word = result == ENOTRECOVERABLE ? FutexWordOf(mutex) : nullptr;
  if (word != nullptr) {
    // glibc's trylock says so with the mutex's word left naming this thread
    // (its lock lets go of it); let go of it here, as that lock would, or
    // every other program would wait for this one.
    const int self = static_cast<int>(syscall(SYS_gettid));
    int seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while ((seen & FUTEX_TID_MASK) == self &&
           !__atomic_compare_exchange_n(word, &seen, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    if ((seen & FUTEX_TID_MASK) == self && (seen & FUTEX_WAITERS) != 0) {
      syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
  }
  // A mutex that cannot be recovered never can be again: where its word
  // could not be let go of, this thread must not wait for itself.
  if (result == ENOTRECOVERABLE) registersUnrecoverable_ = true;
  if (registersUnrecoverable_) {
    errno = savedErrno;
    return ENOTRECOVERABLE;
  }
  while (result == EBUSY || result == ETIMEDOUT) {
    if (result == ETIMEDOUT) {
      const int error = FreeIfHolderGone();
      if (error != 0) {
        result = error;
        break;
      }
    }
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += SimTiming::StaleLockCheckNs / 1'000'000'000;
    deadline.tv_nsec += SimTiming::StaleLockCheckNs % 1'000'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    result = pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline);
  }
  errno = savedErrno;
  return result;
}

// The mutex has been held for StaleLockCheckNs. A holder the kernel saw die
// would have been marked (FUTEX_OWNER_DIED) and its successor told
// (EOWNERDEAD); one it did not see is released here as the kernel would have
// released it, after the registers are set up afresh: whatever they hold
// comes from a copy, another time or a planted file. The next locker then
// takes the mutex with EOWNERDEAD and makes it consistent.
int SimCard::FreeIfHolderGone() {
  int* word = FutexWordOf(registers_->mutex);
  if (word == nullptr) {
    if (!holderUnknownSaid_) {
      holderUnknownSaid_ = true;
      std::fprintf(stderr,
                   "nuvrax: card %s: the lock of its registers in '%s' has been held longer than any access "
                   "takes, and its holder cannot be looked at with this C library; waiting for it (if no program "
                   "has the card open, remove that file, and the next program to open it sets the registers up "
                   "afresh)\n",
                   name_.c_str(), registersPath_.c_str());
    }
    return 0;
  }
  const int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  const pid_t holder = seen & FUTEX_TID_MASK;
  if (holder == 0 || (seen & FUTEX_OWNER_DIED) != 0 || !HolderGone(holder)) return 0;

  // Whoever else noticed waits here, then finds the mutex freed already.
  if (!LockByte(registerFd_, F_WRLCK, SetUpByte, true)) return errno;
  int now = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  bool freed = false;
  if ((now & FUTEX_TID_MASK) == holder && (now & FUTEX_OWNER_DIED) == 0 && HolderGone(holder)) {
    // Nobody can take the mutex while the word names the holder, so nobody
    // is in the middle of an access.
    ClearRegisters(*registers_);
    while (!freed && (now & FUTEX_TID_MASK) == holder && (now & FUTEX_OWNER_DIED) == 0) {
      // Waiters may set FUTEX_WAITERS meanwhile; keep it, as the kernel does.
      freed = __atomic_compare_exchange_n(word, &now, (now & FUTEX_WAITERS) | FUTEX_OWNER_DIED, false,
                                          __ATOMIC_RELEASE, __ATOMIC_ACQUIRE);
    }
    if (freed && (now & FUTEX_WAITERS) != 0) syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  LockByte(registerFd_, F_UNLCK, SetUpByte, false);
  if (freed) {
    std::fprintf(stderr,
                 "nuvrax: card %s: the lock of its registers in '%s' was held by thread %d, which no longer "
                 "exists or does not have the card open (a register file copied, kept through a power cut or "
                 "planted); its registers were set up afresh\n",
                 name_.c_str(), registersPath_.c_str(), static_cast<int>(holder));
  }
  return 0;
}

// Whether the thread named as the mutex's holder cannot be holding it: it no
// longer exists, or its ID now belongs to a thread of a process that does not
// have this register file mapped (a reused ID, a file from another machine,
// or a copy made while the holder was in the middle of an access). When that
// cannot be told, the holder is taken to be there, and waited for. Thread IDs
// are those of this process's PID namespace: programs in containers of their
// own must not share a card.
bool SimCard::HolderGone(pid_t holder) {
  // A thread waiting for the mutex holds none: each access takes it once.
  if (holder == static_cast<pid_t>(syscall(SYS_gettid))) return true;
  if (kill(holder, 0) != 0 && errno == ESRCH) return true;
  std::string maps;
  if (ReadProcFile("/proc/" + std::to_string(holder) + "/maps", maps)) {
    const std::string& mine = MappingIdentity();
    if (mine.empty()) return false;
    return !AnyMapping(maps, [&mine](const std::vector<std::string_view>& fields) {
      return std::string(fields[3]) + " " + std::string(fields[4]) == mine;
    });
  }
  // Another user's process, whose mappings are not ours to read: every
  // process that opens the card marks itself on the register file.
  const pid_t process = ProcessOfThread(holder);
  if (process == 0) return false;
  return !ByteLockedElsewhere(registerFd_, ProcessMarkBase + process);
}

// The device and inode of this process's mapping of the register file, as
// /proc/PID/maps writes them: compared as the same file writes them, they
// agree whatever stat() says on overlay or btrfs file systems.
const std::string& SimCard::MappingIdentity() {
  std::string maps;
  if (mappingIdentity_.empty() && ReadProcFile("/proc/self/maps", maps)) {
    const auto address = reinterpret_cast<uintptr_t>(registers_);
    AnyMapping(maps, [&](const std::vector<std::string_view>& fields) {
      if (std::strtoull(std::string(fields[0]).c_str(), nullptr, 16) != address) return false;
      mappingIdentity_ = std::string(fields[3]) + " " + std::string(fields[4]);
      return true;
    });
  }
  return mappingIdentity_;
}

void SimCard::LockFailed(int error) {
  if (!lockFailureSaid_) {
    lockFailureSaid_ = true;
    std::fprintf(stderr,
                 "nuvrax: card %s: the lock of its registers in '%s' fails (%s), so its register accesses fail "
                 "(reads give 0xFFFFFFFF, writes are lost); remove that file while no program has the card open, "
                 "and the next program to open it sets the registers up afresh\n",
                 name_.c_str(), registersPath_.c_str(), SystemErrorText(error).c_str());
  }
  errno = EIO;
}

void SimCard::SetAsleep(bool asleep) {
  asleep_ = asleep;
  if (asleep) silenceFaults_ = true;
}

bool SimCard::Identify(CardIdentity& identity) {
  ++identityQueries_;
  if (goesSilent_ && accessesLeft_ == 0) {
    errno = ENODEV;  // a card that stopped answering is no longer found at all
    return false;
  }
  if (asleep_) {
    // As the library refuses a real card out of D0.
    Say(NoCard, "card " + name_ + ": it is in power state D3hot, where it ignores its registers (a simulated card "
                "put to sleep); it is used again once it is woken");
    errno = EIO;
    return false;
  }
  if (options_.failIdentity) {
    errno = ENXIO;
    return false;
  }
  if (options_.flakyIdentityEvery != 0 && identityQueries_ % options_.flakyIdentityEvery == 0) {
    errno = EIO;
    return false;
  }
  identity.deviceId = deviceId_;
  identity.name = name_;
  return true;
}

// An untimed card does everything at once, so the time never matters to it.
int64_t SimCard::Now() const { return options_.timed ? MonotonicNanoseconds() : 0; }

// Times kept in the register file may come from another boot or another
// clock; a deadline further away than the card could ever set is stale.
bool SimCard::Erasing(int64_t now) const {
  const SharedRegisters& r = *registers_;
  return options_.timed && r.erasedBefore && now < r.eraseEndsAt && r.eraseEndsAt - now <= SimTiming::EraseNs;
}

void SimCard::SettleData(int64_t now) {
  SharedRegisters& r = *registers_;
  if (r.fetchPending &&
      (!options_.timed || now >= r.fetchReadyAt || r.fetchReadyAt - now > SimTiming::ReadNs)) {
    r.dataRegister = r.fetchedByte;
    r.fetchPending = false;
  }
}

// Counts one register access of a card that goes silent; false once it has.
bool SimCard::StillAnswers() {
  if (accessesLeft_ == 0) return false;
  --accessesLeft_;
  return true;
}

// Counts one register access of a card given dies-after, silent-at or
// sleeps-at, or put to sleep; false when the card does not answer it.
bool SimCard::Answers() {
  if (goesSilent_ && !StillAnswers()) return false;
  const uint64_t access = accessesMade_++;
  if (options_.sleepsAt && access == *options_.sleepsAt) asleep_ = true;
  if (asleep_) return false;
  if (!fallsSilent_) return true;
  if (access < *options_.silentAt) return true;
  return options_.silentUntil && access >= *options_.silentUntil;
}

namespace {

// The bus's wait of one access. It is spun on the processor's time-stamp
// counter while the system clock is in use and the counter runs at one rate
// on every core, whatever the core's speed (an invariant TSC, as the
// kernel's own clock reads it here): a counter reading costs about a third of
// a clock reading, so the access ends within a few nanoseconds of its
// latency instead of up to a clock reading past it. Otherwise (another
// processor, a test's scripted clock) it is spun on the clock in use.
class BusWait {
 public:
  // Starts the wait of an access that takes `latencyNs` from now.
  explicit BusWait(uint32_t latencyNs) {
    Clock& clock = CurrentClock();
    const double ticksPerNs = &clock == &SystemClock() ? CounterTicksPerNanosecond() : 0;
    if (ticksPerNs > 0) {
      // Rounded up, and a thousandth more than the rate measured: the
      // measurement and the clock's own correction (at most half that) never
      // make the wait shorter than the latency.
      answerAtTick_ = ReadCounter() + static_cast<uint64_t>(std::ceil(latencyNs * ticksPerNs * 1.001));
    } else {
      clock_ = &clock;
      answerAt_ = clock.Nanoseconds() + int64_t{latencyNs};
    }
  }

  // Spins until the latency has passed since the wait started.
  void Finish() const {
    if (clock_ == nullptr) {
      while (ReadCounter() < answerAtTick_) {
      }
    } else {
      while (clock_->Nanoseconds() < answerAt_) {
      }
    }
  }

 private:
  static uint64_t ReadCounter() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
  }

  // The counter's ticks a nanosecond of the system clock, measured once
  // over CounterMeasuredOverNs; 0 when the counter cannot time the bus.
  static double CounterTicksPerNanosecond() {
    static const double ticksPerNs = [] {
#if defined(__x86_64__)
      constexpr int64_t CounterMeasuredOverNs = 200'000;
      constexpr unsigned InvariantCounter = 1u << 8;  // CPUID 0x80000007, EDX
      unsigned a = 0, b = 0, c = 0, d = 0;
      if (__get_cpuid(0x80000007, &a, &b, &c, &d) == 0 || (d & InvariantCounter) == 0) return 0.0;
      Clock& clock = SystemClock();
      const int64_t startNs = clock.Nanoseconds();
      const uint64_t startTick = ReadCounter();
      int64_t endNs = startNs;
      while (endNs - startNs < CounterMeasuredOverNs) endNs = clock.Nanoseconds();
      const uint64_t endTick = ReadCounter();
      if (endTick <= startTick) return 0.0;
      return static_cast<double>(endTick - startTick) / static_cast<double>(endNs - startNs);
#else
      return 0.0;
#endif
    }();
    return ticksPerNs;
  }

  Clock* clock_ = nullptr;  // null: spun on the counter
  int64_t answerAt_ = 0;
  uint64_t answerAtTick_ = 0;
};

}  // namespace

// A read waits for the card's answer: on a card given a read latency it
// takes that long, counted from its start; the work of the access itself is
// part of the latency, as a real card's bus time is.
uint32_t SimCard::Read32(uint32_t offset) {
  if (options_.readLatencyNs == 0) [[likely]] return ReadRegister(offset);
  const BusWait wait(options_.readLatencyNs);
  const uint32_t value = ReadRegister(offset);
  wait.Finish();
  return value;
}

// A write is posted, but the library reads a real card's register back after
// it (all but the erase register's), which waits for the card's answer.
bool SimCard::Write32(uint32_t offset, uint32_t value) {
  if (options_.readLatencyNs == 0 || offset == FlashEraseRegister) [[likely]] return WriteRegister(offset, value);
  const BusWait wait(options_.readLatencyNs);
  const bool written = WriteRegister(offset, value);
  wait.Finish();
  return written;
}

uint32_t SimCard::ReadRegister(uint32_t offset) {
  if (silenceFaults_ && !Answers()) [[unlikely]] {
    errno = ENODEV;  // what the library says of a card that does not answer
    return NoAnswerRegisterValue;
  }
  RegisterAccess access(*this);
  if (!access.Locked()) [[unlikely]] return NoAnswerRegisterValue;
  SharedRegisters& r = *registers_;
  if (offset != FlashEraseRegister) r.guardArmed = false;
  switch (offset) {
    case FlashAddressRegister:
      return r.addressRegister;
    case FlashDataRegister:
      if (r.fetchPending) SettleData(Now());
      return r.dataRegister;
    default:
      return 0;
  }
}

bool SimCard::WriteRegister(uint32_t offset, uint32_t value) {
  if (silenceFaults_ && !Answers()) [[unlikely]] {
    errno = ENODEV;  // lost on the way
    return false;
  }
  RegisterAccess access(*this);
  if (!access.Locked()) [[unlikely]] return false;
  SharedRegisters& r = *registers_;
  const int64_t now = Now();
  if (Erasing(now)) return true;  // it reached the card, which ignores it
  if (offset == FlashEraseRegister) {
    GuardWord(value, now);
    return true;
  }
  r.guardArmed = false;
  if (offset == FlashAddressRegister) {
    r.addressRegister = value;
    Command(value, now);
  } else if (offset == FlashDataRegister) {
    SettleData(now);
    r.fetchPending = false;
    r.dataRegister = value;
  }
  return true;
}

void SimCard::Command(uint32_t word, int64_t now) {
  SharedRegisters& r = *registers_;
  const uint32_t address = word & FlashAddressMask;
  if (address >= FlashSize) return;  // nothing is wired beyond the flash
  if ((word & FlashWriteStrobe) == 0) {
    SettleData(now);
    r.fetchedByte = flash_[address];
    r.fetchReadyAt = now + SimTiming::ReadNs;
    r.fetchPending = true;
    return;
  }
  const int64_t sinceProgram = now - r.lastProgramAt;
  if (options_.timed && r.programmedBefore && sinceProgram >= 0 && sinceProgram < SimTiming::ProgramNs) return;
  r.programmedBefore = true;
  r.lastProgramAt = now;
  SettleData(now);
  uint8_t programmed = static_cast<uint8_t>(r.dataRegister);
  if (!stuckMask_.empty()) [[unlikely]] programmed |= stuckMask_[address];
  flash_[address] &= programmed;  // NOR: programming only clears bits
}

void SimCard::GuardWord(uint32_t word, int64_t now) {
  SharedRegisters& r = *registers_;
  if (r.guardArmed && word == EraseGuardConfirm) {
    r.guardArmed = false;
    // A card with a broken erase goes through the motions without clearing a cell.
    if (!options_.noErase) std::memset(flash_, 0xFF, FlashSize);
    r.fetchPending = false;
    r.erasedBefore = true;
    r.eraseEndsAt = now + SimTiming::EraseNs;
    return;
  }
  r.guardArmed = word == EraseGuardFirstWord(deviceId_);
}

}  // namespace nuvrax
