#include "card/folder_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

uint32_t FlushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? static_cast<uint32_t>(errno) : EIO;
  const uint32_t result = fsync(fd) == 0 ? 0 : (errno != 0 ? static_cast<uint32_t>(errno) : EIO);
  close(fd);
  return result;
}
