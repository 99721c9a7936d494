/*
 * Runs fsync on a folder opened just for that, taking the error code before close can change
 * errno.
 */
#include "card/folder_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

uint32_t FlushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoOr(EIO);
  const uint32_t result = fsync(fd) == 0 ? 0 : ErrnoOr(EIO);
  close(fd);
  return result;
}
