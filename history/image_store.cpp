#include "history/image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "history/sha256.h"

namespace {

std::string Problem(const std::string& what, const std::string& path, int code) {
  return "cannot " + what + " " + path + ": " + std::strerror(code);
}

// The folder, made as its parent is shared: with the group bits of `mode`
// as search and write bits, and the set-group-ID bit a shared folder has, so
// that every member of the group can add images.
std::string MakeFolder(const std::string& folder, mode_t fileMode) {
  const mode_t folderMode = static_cast<mode_t>(S_IRWXU | ((fileMode & S_IRWXG) != 0 ? S_IRWXG | S_ISGID : 0));
  if (mkdir(folder.c_str(), folderMode) == 0) {
    chmod(folder.c_str(), folderMode);
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    const int fd = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
    return {};
  }
  if (errno == EEXIST) return {};
  return Problem("make the folder", folder, errno);
}

std::string WriteWhole(int fd, const uint8_t* data, size_t size, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Problem("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string KeptImagePath(const std::string& folder, const std::string& hash) { return folder + "/" + hash + ".bin"; }

std::string KeepImage(const std::string& folder, mode_t mode, const std::string& hash, const uint8_t* data,
                      size_t size) {
  const std::string path = KeptImagePath(folder, hash);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == size) {
    std::vector<uint8_t> kept;
    if (LoadKeptImage(folder, hash, kept).empty()) return {};
  }
  if (std::string problem = MakeFolder(folder, mode); !problem.empty()) return problem;

  std::string temp = folder + "/." + hash + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Problem("write a kept image in", folder, errno);
  std::string problem;
  if (fchmod(fd, mode) != 0) problem = Problem("write", temp, errno);
  if (problem.empty()) problem = WriteWhole(fd, data, size, temp);
  close(fd);
  if (problem.empty() && rename(temp.c_str(), path.c_str()) != 0) problem = Problem("write", path, errno);
  if (!problem.empty()) {
    unlink(temp.c_str());
    return problem;
  }
  return {};
}

std::string LoadKeptImage(const std::string& folder, const std::string& hash, std::vector<uint8_t>& bytes) {
  const std::string path = KeptImagePath(folder, hash);
  std::ifstream file(path, std::ios::binary);
  if (!file) return "no image with SHA-256 " + hash + " is kept (" + path + ")";
  bytes.assign(std::istreambuf_iterator<char>(file), {});
  if (Sha256Hex(bytes.data(), bytes.size()) != hash) {
    bytes.clear();
    return "the kept image " + path + " is damaged: its SHA-256 is not its name";
  }
  return {};
}
