#include "nuvrax/sim_card.h"

#include <fcntl.h>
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
namespace {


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

uint8_t* MapFlashFile(const std::string& path, std::string& problem) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!CreateFlashFile(path, problem)) return nullptr;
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
  void* map = mmap(nullptr, FlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    problem = SystemError("cannot map the flash file", path);
    return nullptr;
  }
  return static_cast<uint8_t*>(map);
}

}  // namespace

uint8_t SimFlashPattern(uint32_t address) {
  return static_cast<uint8_t>((address & 0xFF) ^ ((address >> 8) & 0xFF) ^ 0x5A);
}

std::unique_ptr<SimCard> SimCard::Open(const CardSpec& spec, std::string& problem) {
  uint8_t* flash = MapFlashFile(spec.flashPath, problem);
  if (flash == nullptr) return nullptr;
  return std::unique_ptr<SimCard>(new SimCard(spec, flash));
}

SimCard::SimCard(const CardSpec& spec, uint8_t* flash)
    : name_(spec.name), deviceId_(spec.deviceId), options_(spec.sim), flash_(flash) {
  goesSilent_ = options_.diesAfter.has_value();
  accessesLeft_ = options_.diesAfter.value_or(0);
  if (!options_.stuck.empty()) {
    stuckMask_.assign(FlashSize, 0);
    for (const StuckBits& bits : options_.stuck) {
      if (bits.address < FlashSize) stuckMask_[bits.address] |= bits.mask;
    }
  }
}

SimCard::~SimCard() { munmap(flash_, FlashSize); }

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

bool SimCard::Erasing(int64_t now) const {
  return options_.timed && erasedBefore_ && now < eraseEndsAt_;
}

void SimCard::SettleData(int64_t now) {
  if (fetchPending_ && (!options_.timed || now >= fetchReadyAt_)) {
    dataRegister_ = fetchedByte_;
    fetchPending_ = false;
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
  if (offset != FlashEraseRegister) guardArmed_ = false;
  switch (offset) {
    case FlashAddressRegister:
      return addressRegister_;
    case FlashDataRegister:
      if (fetchPending_) SettleData(Now());
      return dataRegister_;
    default:
      return 0;
  }
}

bool SimCard::Write32(uint32_t offset, uint32_t value) {
  if (goesSilent_ && !StillAnswers()) [[unlikely]] return false;  // lost on the way
  const int64_t now = Now();
  if (Erasing(now)) return true;  // it reached the card, which ignores it
  if (offset == FlashEraseRegister) {
    GuardWord(value, now);
    return true;
  }
  guardArmed_ = false;
  if (offset == FlashAddressRegister) {
    addressRegister_ = value;
    Command(value, now);
  } else if (offset == FlashDataRegister) {
    SettleData(now);
    fetchPending_ = false;
    dataRegister_ = value;
  }
  return true;
}

void SimCard::Command(uint32_t word, int64_t now) {
  const uint32_t address = word & FlashAddressMask;
  if (address >= FlashSize) return;  // nothing is wired beyond the flash
  if ((word & FlashWriteStrobe) == 0) {
    SettleData(now);
    fetchedByte_ = flash_[address];
    fetchReadyAt_ = now + SimTiming::ReadNs;
    fetchPending_ = true;
    return;
  }
  if (options_.timed && programmedBefore_ && now - lastProgramAt_ < SimTiming::ProgramNs) return;
  programmedBefore_ = true;
  lastProgramAt_ = now;
  SettleData(now);
  uint8_t programmed = static_cast<uint8_t>(dataRegister_);
  if (!stuckMask_.empty()) [[unlikely]] programmed |= stuckMask_[address];
  flash_[address] &= programmed;  // NOR: programming only clears bits
}

void SimCard::GuardWord(uint32_t word, int64_t now) {
  if (guardArmed_ && word == EraseGuardConfirm) {
    guardArmed_ = false;
    // A card with a broken erase goes through the motions without clearing a cell.
    if (!options_.noErase) std::memset(flash_, 0xFF, FlashSize);
    fetchPending_ = false;
    erasedBefore_ = true;
    eraseEndsAt_ = now + SimTiming::EraseNs;
    return;
  }
  guardArmed_ = word == EraseGuardFirstWord(deviceId_);
}

}  // namespace nuvrax
