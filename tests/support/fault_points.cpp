/*
 * Counts a save's file operations and register accesses, and breaks the run at one chosen step.
 * The file overrides go through FileFault, which records the operation and says whether it is to
 * fail; register accesses go through Hit alone and then reach the simulated card. Files and
 * registers have separate counters, and an armed fault watches just one of them. Counting goes on
 * with nothing armed, so a first run can give the totals and later runs can arm each step in turn.
 */
#include "tests/support/fault_points.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <stdexcept>

#include "card/transfer_stop.h"
#include "hw/card_registers.h"
#include "nuvrax/identity_report.h"

namespace fault_points {

FaultEnvironment::FaultEnvironment(const FaultWorld& world) : world_(world) {
  nuvrax::CardSpec spec;
  spec.name = world.cardName;
  spec.deviceId = world.deviceId;
  spec.flashPath = world.flashFile;
  spec.sim.timed = false;
  std::string problem;
  card_ = nuvrax::SimCard::Open(spec, problem);
  if (!card_) throw std::runtime_error(problem);
  // Each reading steps past the longest wait of a byte (8 us after a program
  // command), so a wait is one reading: the register accesses, and so the
  // steps of a walk, are the same whatever the step.
  clock.SetReadings({}, 10'000);
}

FaultEnvironment::~FaultEnvironment() = default;

// Both counters restart, so `at` counts from this call and not from construction. The recorded
// operations, the open descriptors and a FailEvery setting are kept.
void FaultEnvironment::Arm(Where where, uint64_t at, Fault fault, int error) {
  armedWhere_ = where;
  armedAt_ = at;
  armedFault_ = fault;
  armedError_ = error;
  files_ = 0;
  registers_ = 0;
}

void FaultEnvironment::FailEvery(const std::string& name, int error) {
  failEvery_ = name;
  failEveryError_ = error;
}

// Whether this operation is to fail; a crash or a stop is carried out here.
bool FaultEnvironment::Hit(Where where, uint64_t count) {
  // The count must match exactly, so a fault strikes once: armed at 3, it passes counts 1 and 2,
  // strikes at 3 and lets 4 onwards through. Counts start at 1, so 0 never matches.
  if (armedFault_ == Fault::None || where != armedWhere_ || count != armedAt_) return false;
  switch (armedFault_) {
    case Fault::None:
      return false;
    case Fault::Crash:
      // _exit runs no destructors and flushes no stdio buffers, so the files stay as a killed
      // process would leave them.
      _exit(CrashExit);
    case Fault::Stop:
      // Returning false lets the operation itself go ahead after the stop is requested.
      RequestStop(SIGINT);
      return false;
    case Fault::Error:
      if (where == Where::Registers) _exit(CrashExit);
      return true;
  }
  return false;
}

bool FaultEnvironment::FileFault(const char* name, const std::string& path, int error) {
  // Recorded before the fault is decided, so a failed operation is in the list too.
  recorded_.push_back({name, path});
  // Returns before files_ is advanced: operations failed by name take no number, and later ones
  // are numbered as if these had not come.
  if (name == failEvery_) {
    errno = failEveryError_;
    return true;
  }
  if (!Hit(Where::Files, ++files_)) return false;
  errno = error;
  return true;
}

std::string FaultEnvironment::PathOf(int fd) const {
  const auto it = open_.find(fd);
  return it == open_.end() ? std::string() : it->second;
}

// The card code reads errno after an access: counting must not leave one.
int32_t FaultEnvironment::GetCardIdentity(int32_t card, uint32_t* deviceId, void* /*reserved*/, int32_t* nameSize,
                                          char* name) {
  nuvrax::CardIdentity identity;
  if (card != 0) {
    errno = ENODEV;
    return 0;
  }
  if (!card_->Identify(identity)) return 0;
  nuvrax::ReportIdentity(identity, deviceId, nameSize, name);
  return 1;
}

uint32_t FaultEnvironment::ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) {
  // Counted before the card and BAR are checked, so a refused access is a step too.
  Hit(Where::Registers, ++registers_);
  if (card != 0 || bar != AuxBar) {
    errno = card != 0 ? ENODEV : EINVAL;
    return 0xFFFFFFFF;
  }
  return card_->Read32(offset);
}

int32_t FaultEnvironment::WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) {
  Hit(Where::Registers, ++registers_);
  if (offset == FlashEraseRegister && value == EraseGuardConfirm) recorded_.push_back({"erase", ""});
  if (card != 0 || bar != AuxBar) {
    errno = card != 0 ? ENODEV : EINVAL;
    return 0;
  }
  return card_->Write32(offset, value) ? 1 : 0;
}

int FaultEnvironment::CreateFile(const char* path, int flags, mode_t mode) {
  if (FileFault("create", path, armedError_)) return -1;
  const int fd = CardEnvironment::CreateFile(path, flags, mode);
  if (fd >= 0) open_[fd] = path;
  return fd;
}

ssize_t FaultEnvironment::WriteFile(int fd, const void* data, size_t size) {
  return FileFault("write", PathOf(fd), ENOSPC) ? -1 : CardEnvironment::WriteFile(fd, data, size);
}

int FaultEnvironment::SyncFile(int fd) {
  return FileFault("fsync", PathOf(fd), armedError_) ? -1 : CardEnvironment::SyncFile(fd);
}

int FaultEnvironment::CloseFile(int fd) {
  // A close that fails has still closed the descriptor, as close(2) does.
  const bool fails = FileFault("close", PathOf(fd), armedError_);
  // The real close below may change errno, so the injected one is set aside and put back.
  const int saved = errno;
  open_.erase(fd);  // the number may name another file next
  const int result = CardEnvironment::CloseFile(fd);
  if (!fails) return result;
  errno = saved;
  return -1;
}

int FaultEnvironment::RenameFile(const char* from, const char* to) {
  // The real rename is skipped on a fault, so both names stay as they were.
  return FileFault("rename", std::string(from) + " -> " + to, armedError_) ? -1 : CardEnvironment::RenameFile(from, to);
}

int FaultEnvironment::LinkFile(const char* from, const char* to) {
  return FileFault("link", std::string(from) + " -> " + to, armedError_) ? -1 : CardEnvironment::LinkFile(from, to);
}

int FaultEnvironment::UnlinkFile(const char* path) {
  return FileFault("unlink", path, armedError_) ? -1 : CardEnvironment::UnlinkFile(path);
}

uint32_t FaultEnvironment::FlushFolder(const std::string& folder) {
  if (FileFault("flush folder", folder, armedError_)) return static_cast<uint32_t>(armedError_);
  return CardEnvironment::FlushFolder(folder);
}

StateFolders FaultEnvironment::Folders() {
  StateFolders folders;
  folders.journals = {world_.stateFolder, FolderKind::Named, StateFolderVariable};
  folders.locks = {world_.lockFolder, FolderKind::Named, LockFolderVariable};
  return folders;
}

}  // namespace fault_points
