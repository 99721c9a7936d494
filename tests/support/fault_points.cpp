/*
 * Each operation is counted before it is carried out, and the armed fault strikes when the count
 * for its kind, files or registers, reaches the chosen number. File operations go through
 * FileFault(), which also records them, while register accesses go straight to Hit(). An operation
 * that is not made to fail is passed on to CardEnvironment.
 */
#include "tests/support/fault_points.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "card/transfer_stop.h"
#include "hw/card_registers.h"

namespace fault_points {

// Both counts restart, but the recorded operations and the FailEvery() name are kept. Armed with
// Files, 3 and Crash, the process ends with two file operations done and the third not begun.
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
  // The count must match exactly, so a fault strikes once for each Arm().
  if (armedFault_ == Fault::None || where != armedWhere_ || count != armedAt_) return false;
  switch (armedFault_) {
    case Fault::None:
      return false;
    case Fault::Crash:
      // _exit runs no destructors or exit handlers and flushes no stdio buffers, so nothing is
      // tidied up on the way out.
      _exit(CrashExit);
    case Fault::Stop:
      // The stop is only requested: returning false lets this operation go ahead.
      RequestStop(SIGINT);
      return false;
    case Fault::Error:
      // The register functions ignore the result of Hit(), so an error could not reach their
      // caller.
      if (where == Where::Registers) _exit(CrashExit);
      return true;
  }
  return false;
}

bool FaultEnvironment::FileFault(const char* name, const std::string& path, int error) {
  recorded_.push_back({name, path});
  // Checked before counting, so operations failed by name are recorded but do not move the count
  // that Arm() works with.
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
  // A descriptor that was not created through CreateFile() here is recorded with an empty path.
  return it == open_.end() ? std::string() : it->second;
}

// The card code reads errno after an access: counting must not leave one.
uint32_t FaultEnvironment::ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) {
  Hit(Where::Registers, ++registers_);
  return CardEnvironment::ReadRegister32(card, bar, offset);
}

int32_t FaultEnvironment::WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) {
  Hit(Where::Registers, ++registers_);
  // Recorded among the file operations so that a test can see which of them came before the erase.
  if (offset == FlashEraseRegister && value == EraseGuardConfirm) recorded_.push_back({"erase", ""});
  return CardEnvironment::WriteRegister32(card, bar, offset, value);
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
  // The real close below may change errno, so the fault's value is kept and put back.
  const int saved = errno;
  open_.erase(fd);  // the number may name another file next
  const int result = CardEnvironment::CloseFile(fd);
  if (!fails) return result;
  errno = saved;
  return -1;
}

int FaultEnvironment::RenameFile(const char* from, const char* to) {
  // Both paths go into one record, as "from -> to", and a failed rename leaves the files
  // untouched.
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

}  // namespace fault_points
