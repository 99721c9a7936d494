#include "nuvrax/sim_card.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hw/card_registers.h"
#include "platform/clock.h"
#include "platform/system_error.h"

namespace nuvrax {

struct SharedRegisters {
  uint64_t layout;  // RegistersLayout once the rest is set up
  pthread_mutex_t mutex;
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

void SetUpRegisters(SharedRegisters& registers) {
  std::memset(&registers, 0, sizeof registers);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  // A process killed while it holds the mutex must not leave the card stuck.
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&registers.mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  __atomic_store_n(&registers.layout, RegistersLayout, __ATOMIC_RELEASE);
}

// Maps the registers every process shares for the card whose flash is at
// `flashPath`. A fresh flash file gets fresh registers.
SharedRegisters* MapRegisterFile(const std::string& flashPath, bool freshFlash, mode_t mode,
                                 std::string& problem) {
  const std::string path = SimRegistersPath(flashPath);
  const int fd = OpenRegisterFile(path, mode);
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
  // Setting the registers up is done by one process at a time; the others
  // wait here and then find them ready.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool ok = st.st_size == sizeof(SharedRegisters) || ftruncate(fd, sizeof(SharedRegisters)) == 0;
  void* map = ok ? mmap(nullptr, sizeof(SharedRegisters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map == MAP_FAILED) {
    problem = SystemError("cannot map the register file", path);
  } else {
    auto* registers = static_cast<SharedRegisters*>(map);
    if (freshFlash || st.st_size != sizeof(SharedRegisters) ||
        __atomic_load_n(&registers->layout, __ATOMIC_ACQUIRE) != RegistersLayout) {
      SetUpRegisters(*registers);
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<SharedRegisters*>(map);
}

// One register access at a time, across every process that has the card open.
class RegisterAccess {
 public:
  explicit RegisterAccess(SharedRegisters& registers) : mutex_(registers.mutex) {
    // The previous holder died in the middle of an access: the registers hold
    // whatever it left, as a real card's would, and stay usable.
    if (pthread_mutex_lock(&mutex_) == EOWNERDEAD) pthread_mutex_consistent(&mutex_);
  }
  ~RegisterAccess() { pthread_mutex_unlock(&mutex_); }
  RegisterAccess(const RegisterAccess&) = delete;
  RegisterAccess& operator=(const RegisterAccess&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

std::string SimRegistersPath(const std::string& flashPath) { return flashPath + ".registers"; }

uint8_t SimFlashPattern(uint32_t address) {
  return static_cast<uint8_t>((address & 0xFF) ^ ((address >> 8) & 0xFF) ^ 0x5A);
}

std::unique_ptr<SimCard> SimCard::Open(const CardSpec& spec, std::string& problem) {
  bool created = false;
  mode_t mode = 0600;
  uint8_t* flash = MapFlashFile(spec.flashPath, created, mode, problem);
  if (flash == nullptr) return nullptr;
  SharedRegisters* registers = MapRegisterFile(spec.flashPath, created, mode, problem);
  if (registers == nullptr) {
    munmap(flash, FlashSize);
    return nullptr;
  }
  return std::unique_ptr<SimCard>(new SimCard(spec, flash, registers));
}

SimCard::SimCard(const CardSpec& spec, uint8_t* flash, SharedRegisters* registers)
    : name_(spec.name), deviceId_(spec.deviceId), options_(spec.sim), flash_(flash), registers_(registers) {
  goesSilent_ = options_.diesAfter.has_value();
  accessesLeft_ = options_.diesAfter.value_or(0);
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
}

bool SimCard::Identify(CardIdentity& identity) {
  ++identityQueries_;
  if (goesSilent_ && accessesLeft_ == 0) {
    errno = ENODEV;  // a card that stopped answering is no longer found at all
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

uint32_t SimCard::Read32(uint32_t offset) {
  if (goesSilent_ && !StillAnswers()) [[unlikely]] return NoAnswerRegisterValue;
  RegisterAccess access(*registers_);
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

bool SimCard::Write32(uint32_t offset, uint32_t value) {
  if (goesSilent_ && !StillAnswers()) [[unlikely]] return false;  // lost on the way
  RegisterAccess access(*registers_);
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
