#include "history/image_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/sha256.h"

namespace {

std::string Problem(const std::string& what, const std::string& path, int code) {
  return "cannot " + what + " " + path + ": " + std::strerror(code);
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

std::string Parent(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

std::string Leaf(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

std::string FileName(const std::string& hash) { return hash + ".bin"; }

// The images' folder, entered without following a link: every member of the
// machine's group can write the state folder, so one could put a link to
// another folder in its place, and a program run by root would then write
// (or read) there. `create` makes it when missing, as its parent is shared:
// with the group bits of `fileMode` as search and write bits, and the
// set-group-ID bit a shared folder has, so that every member can add images.
// Returns the open folder, or -1 with `problem` said (and `missing` set when
// the folder or its parent does not exist).
int OpenFolder(const std::string& folder, bool create, mode_t fileMode, std::string& problem, bool& missing) {
  missing = false;
  const std::string parentPath = Parent(folder);
  const Descriptor parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) {
    missing = errno == ENOENT;
    problem = Problem("open the folder", parentPath, errno);
    return -1;
  }
  const std::string leaf = Leaf(folder);
  if (create) {
    const mode_t folderMode = static_cast<mode_t>(S_IRWXU | ((fileMode & S_IRWXG) != 0 ? S_IRWXG | S_ISGID : 0));
    if (mkdirat(parent.fd, leaf.c_str(), folderMode) == 0) {
      // The umask may have taken bits; the folder is made known to a power cut.
      const Descriptor made(openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.fd >= 0) fchmod(made.fd, folderMode);
      fsync(parent.fd);
    } else if (errno != EEXIST) {
      problem = Problem("make the folder", folder, errno);
      return -1;
    }
  }
  const int fd = openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) missing = true;
    problem = errno == ELOOP || errno == ENOTDIR ? "cannot use " + folder + ": it is not a folder (a link or a file is in its place)"
                                                 : Problem("open the folder", folder, errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    problem = "cannot use " + folder + ": it is not a folder";
    return -1;
  }
  return fd;
}

// Reads the kept image `name` in the open folder: a regular file of exactly
// `size` bytes, opened without following a link and without waiting (a FIFO
// put in its place would otherwise hold the program in open()). Returns an
// empty string or what is wrong with the file.
std::string ReadImage(int folder, const std::string& name, const std::string& path, size_t size,
                      std::vector<uint8_t>& bytes, uid_t& owner) {
  const Descriptor file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return "no image is kept there (" + path + ")";
    if (errno == ELOOP) return "the kept image " + path + " is a link, which is never followed";
    return Problem("read the kept image", path, errno);
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return Problem("read the kept image", path, errno);
  if (!S_ISREG(st.st_mode)) return "the kept image " + path + " is not a regular file";
  if (static_cast<uint64_t>(st.st_size) != size) {
    return "the kept image " + path + " is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size);
  }
  bytes.assign(size, 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(file.fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Problem("read the kept image", path, errno);
    if (n == 0) return "the kept image " + path + " became shorter while it was read";
    done += static_cast<size_t>(n);
  }
  owner = st.st_uid;
  return {};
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

// A name for the file being written that no other program picks.
std::string TemporaryName(const std::string& hash) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&random));
  }
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
  return "." + hash + "." + suffix;
}

}  // namespace

std::string KeptImagePath(const std::string& folder, const std::string& hash) { return folder + "/" + FileName(hash); }

std::string KeepImage(const std::string& folder, mode_t mode, const std::string& hash, const uint8_t* data,
                      size_t size) {
  if (!IsSha256Hex(hash)) return "cannot keep an image named " + hash + ": not a SHA-256";
  std::string problem;
  bool missing = false;
  const Descriptor images(OpenFolder(folder, true, mode, problem, missing));
  if (images.fd < 0) return problem;
  const std::string path = KeptImagePath(folder, hash);
  // A sound copy of this program's user is kept already. One of another user
  // is replaced by our own: putting a card back trusts only the user's own
  // images (or those of a user named), so a save's image is kept as ours.
  std::vector<uint8_t> kept;
  uid_t owner = 0;
  if (ReadImage(images.fd, FileName(hash), path, size, kept, owner).empty() && owner == geteuid() &&
      Sha256Hex(kept.data(), kept.size()) == hash) {
    return {};
  }

  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string temp = TemporaryName(hash);
    const Descriptor file(
        openat(images.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
    if (file.fd < 0) {
      if (errno == EEXIST) continue;
      return Problem("write a kept image in", folder, errno);
    }
    const std::string tempPath = folder + "/" + temp;
    if (fchmod(file.fd, mode & 0666) != 0) problem = Problem("write", tempPath, errno);
    if (problem.empty()) problem = WriteWhole(file.fd, data, size, tempPath);
    if (problem.empty() && renameat(images.fd, temp.c_str(), images.fd, FileName(hash).c_str()) != 0) {
      problem = Problem("write", path, errno);
    }
    if (!problem.empty()) unlinkat(images.fd, temp.c_str(), 0);
    return problem;
  }
  return Problem("write a kept image in", folder, EEXIST);
}

std::string LoadKeptImage(const std::string& folder, const std::string& hash, size_t size,
                          std::vector<uint8_t>& bytes, uid_t& owner) {
  bytes.clear();
  const std::string path = KeptImagePath(folder, hash);
  if (!IsSha256Hex(hash)) return "no image is kept under the name " + hash;
  std::string problem;
  bool missing = false;
  const Descriptor images(OpenFolder(folder, false, 0, problem, missing));
  if (images.fd < 0) {
    if (missing) return "no image with SHA-256 " + hash + " is kept (" + path + ")";
    return problem;
  }
  problem = ReadImage(images.fd, FileName(hash), path, size, bytes, owner);
  if (!problem.empty()) {
    bytes.clear();
    if (problem.rfind("no image is kept there", 0) == 0) return "no image with SHA-256 " + hash + " is kept (" + path + ")";
    return problem;
  }
  if (Sha256Hex(bytes.data(), bytes.size()) != hash) {
    bytes.clear();
    return "the kept image " + path + " is damaged: its SHA-256 is not its name";
  }
  return {};
}
