// The system calls that put a save's journal on disk, take it away or set it
// aside, under names of their own: each goes to the card environment in use
// (card_environment.h), where a test can make any one of them fail, stop the
// save or end the process, and show that no step of a save loses the upper
// half the card must keep. Each behaves as the call it names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card/card_environment.h"

inline int JournalFileCreate(const char* path, int flags, mode_t mode) {
  return CurrentCardEnvironment().CreateFile(path, flags, mode);
}
inline ssize_t JournalFileWrite(int fd, const void* data, size_t size) {
  return CurrentCardEnvironment().WriteFile(fd, data, size);
}
inline int JournalFileSync(int fd) { return CurrentCardEnvironment().SyncFile(fd); }
inline int JournalFileClose(int fd) { return CurrentCardEnvironment().CloseFile(fd); }
inline int JournalFileRename(const char* from, const char* to) { return CurrentCardEnvironment().RenameFile(from, to); }
inline int JournalFileLink(const char* from, const char* to) { return CurrentCardEnvironment().LinkFile(from, to); }
inline int JournalFileUnlink(const char* path) { return CurrentCardEnvironment().UnlinkFile(path); }
inline int JournalFileLookUp(const char* path, struct stat* st) { return CurrentCardEnvironment().LookUpFile(path, st); }
inline uint32_t JournalFolderList(const std::string& folder, std::vector<std::string>& names) {
  return CurrentCardEnvironment().ListFolder(folder, names);
}
