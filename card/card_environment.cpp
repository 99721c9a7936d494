#include "card/card_environment.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "nuvrax/nuvrax.h"
#include "platform/clock.h"
#include "platform/system_error.h"

// The leading :: picks the library's global function; without it this member would call itself
// without end.
int32_t CardEnvironment::CountCards() { return ::CountCards(); }

int32_t CardEnvironment::GetCardIdentity(int32_t card, uint32_t* deviceId, void* reserved, int32_t* nameSize,
                                         char* name) {
  return ::GetCardIdentity(card, deviceId, reserved, nameSize, name);
}

uint32_t CardEnvironment::ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) {
  return ::ReadRegister32(card, bar, offset);
}

int32_t CardEnvironment::WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) {
  return ::WriteRegister32(card, bar, offset, value);
}

void* CardEnvironment::LibraryEntryPoint(const char* name) { return dlsym(RTLD_DEFAULT, name); }

int64_t CardEnvironment::Counter() { return MonotonicNanoseconds(); }
void CardEnvironment::Sleep(uint32_t milliseconds) { SleepMilliseconds(milliseconds); }

int CardEnvironment::CreateFile(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t CardEnvironment::WriteFile(int fd, const void* data, size_t size) { return write(fd, data, size); }
int CardEnvironment::SyncFile(int fd) { return fsync(fd); }
int CardEnvironment::CloseFile(int fd) { return close(fd); }
int CardEnvironment::RenameFile(const char* from, const char* to) { return rename(from, to); }
int CardEnvironment::LinkFile(const char* from, const char* to) { return link(from, to); }
int CardEnvironment::UnlinkFile(const char* path) { return unlink(path); }
int CardEnvironment::LookUpFile(const char* path, struct stat* st) { return lstat(path, st); }

uint32_t CardEnvironment::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return ErrnoOr(EIO);
  // readdir tells the end from a failure only by errno.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    names.emplace_back(entry->d_name);
    errno = 0;
  }
  const uint32_t result = errno == 0 ? 0 : static_cast<uint32_t>(errno);
  closedir(dir);
  if (result != 0) names.clear();
  return result;
}

uint32_t CardEnvironment::FlushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoOr(EIO);
  // The error is taken before close, which could overwrite errno.
  const uint32_t result = fsync(fd) == 0 ? 0 : ErrnoOr(EIO);
  close(fd);
  return result;
}

bool CardEnvironment::LocksCards() { return true; }
int CardEnvironment::OpenLockFile(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
StateFolders CardEnvironment::Folders() { return SystemStateFolders(); }

namespace {

CardEnvironment systemEnvironment;
// Read on every register access of every card's thread; changed only between
// transfers, so relaxed loads suffice.
std::atomic<CardEnvironment*> current{&systemEnvironment};

}  // namespace

CardEnvironment& SystemCardEnvironment() { return systemEnvironment; }
CardEnvironment& CurrentCardEnvironment() { return *current.load(std::memory_order_relaxed); }

// The exchange installs the new pointer and yields the old one in a single step. Nested uses must
// end in reverse order, or a stale pointer is restored.
UseCardEnvironment::UseCardEnvironment(CardEnvironment& environment) : previous_(current.exchange(&environment)) {}
UseCardEnvironment::~UseCardEnvironment() { current.store(previous_); }
