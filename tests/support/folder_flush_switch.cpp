/*
 * Flushes a folder for a test and keeps a record of it. A call is recorded before a set failure is
 * looked at, so failed flushes count too.
 */
#include "tests/support/folder_flush_switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "card/folder_flush.h"

namespace {

uint32_t failure = 0;

std::vector<std::string>& Record() {
  static std::vector<std::string> folders;
  return folders;
}

}  // namespace

namespace folder_flush_switch {

void FailWith(uint32_t code) { failure = code; }
const std::vector<std::string>& Flushed() { return Record(); }
void Reset() {
  failure = 0;
  Record().clear();
}

}  // namespace folder_flush_switch

uint32_t FlushFolder(const std::string& folder) {
  Record().push_back(folder);
  if (failure != 0) return failure;
  // O_DIRECTORY turns away a path that is not a folder with ENOTDIR.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return static_cast<uint32_t>(errno);
  const uint32_t result = fsync(fd) == 0 ? 0 : static_cast<uint32_t>(errno);
  close(fd);
  return result;
}
