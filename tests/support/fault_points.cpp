#include "tests/support/fault_points.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "card/folder_flush.h"
#include "card/journal_file_ops.h"
#include "card/transfer_stop.h"
#include "tests/support/next_symbol.h"

namespace fault_points {
namespace {

Where armedWhere = Where::Files;
uint64_t armedAt = 0;
Fault armedFault = Fault::None;
int armedError = EIO;
uint64_t files = 0;
uint64_t registers = 0;

// Whether this operation is to fail; a crash or a stop is carried out here.
bool Hit(Where where, uint64_t count) {
  if (armedFault == Fault::None || where != armedWhere || count != armedAt) return false;
  switch (armedFault) {
    case Fault::None:
      return false;
    case Fault::Crash:
      _exit(CrashExit);
    case Fault::Stop:
      RequestStop(SIGINT);
      return false;
    case Fault::Error:
      if (where == Where::Registers) _exit(CrashExit);
      return true;
  }
  return false;
}

bool FileFault(int error) {
  if (!Hit(Where::Files, ++files)) return false;
  errno = error;
  return true;
}

}  // namespace

void Arm(Where where, uint64_t at, Fault fault, int error) {
  armedWhere = where;
  armedAt = at;
  armedFault = fault;
  armedError = error;
  files = 0;
  registers = 0;
}

uint64_t FileOperations() { return files; }
uint64_t RegisterAccesses() { return registers; }

}  // namespace fault_points

using fault_points::FileFault;

int JournalFileCreate(const char* path, int flags, mode_t mode) {
  return FileFault(fault_points::armedError) ? -1 : open(path, flags, mode);
}
ssize_t JournalFileWrite(int fd, const void* data, size_t size) {
  return FileFault(ENOSPC) ? -1 : write(fd, data, size);
}
int JournalFileSync(int fd) { return FileFault(fault_points::armedError) ? -1 : fsync(fd); }
int JournalFileClose(int fd) {
  if (FileFault(fault_points::armedError)) {
    close(fd);
    errno = fault_points::armedError;
    return -1;
  }
  return close(fd);
}
int JournalFileRename(const char* from, const char* to) {
  return FileFault(fault_points::armedError) ? -1 : rename(from, to);
}
int JournalFileLink(const char* from, const char* to) {
  return FileFault(fault_points::armedError) ? -1 : link(from, to);
}
int JournalFileUnlink(const char* path) { return FileFault(fault_points::armedError) ? -1 : unlink(path); }

uint32_t FlushFolder(const std::string& folder) {
  if (FileFault(fault_points::armedError)) return static_cast<uint32_t>(fault_points::armedError);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return static_cast<uint32_t>(errno);
  const uint32_t result = fsync(fd) == 0 ? 0 : static_cast<uint32_t>(errno);
  close(fd);
  return result;
}

// The card code reads errno after an access: finding the library's functions
// must not leave one of its own.
extern "C" uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) {
  const int saved = errno;
  static const auto next = NextSymbol<uint32_t (*)(int32_t, uint32_t, uint32_t)>("ReadRegister32");
  errno = saved;
  fault_points::Hit(fault_points::Where::Registers, ++fault_points::registers);
  return next(card, bar, offset);
}

extern "C" int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) {
  const int saved = errno;
  static const auto next =
      NextSymbol<int32_t (*)(int32_t, uint32_t, uint32_t, uint32_t)>("WriteRegister32");
  errno = saved;
  fault_points::Hit(fault_points::Where::Registers, ++fault_points::registers);
  return next(card, bar, offset, value);
}
