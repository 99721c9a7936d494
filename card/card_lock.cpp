#include "card/card_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "card/card_identity.h"
#include "platform/system_error.h"

namespace {

constexpr std::chrono::milliseconds PollInterval{50};
constexpr size_t MaxNameInFileName = 64;

std::string LockFolder() {
  if (const char* folder = std::getenv(CardLockFolderVariable); folder != nullptr && *folder != '\0') return folder;
  struct stat st {};
  if (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
  return "/tmp";
}

// FNV-1a: tells apart names that look alike once made safe for a file name.
uint64_t NameHash(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}


// Opens the lock file, creating it when missing. An existing file is opened
// without O_CREAT: in a world-writable sticky folder the kernel may refuse
// O_CREAT on another user's file (fs.protected_regular). A symbolic link, or
// anything but a regular file, is refused, so that nobody can point a lock
// at another file; O_NONBLOCK keeps a FIFO planted there from blocking us.
int OpenLockFile(const std::string& path, std::string& problem) {
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);  // not narrowed by the umask: every user of the card takes this lock
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    problem = "cannot open the card's lock file '" + path + "': " + SystemErrorText(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "the card's lock file '" + path + "' is not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

bool TryLock(int fd, int& error) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  error = errno;
  return false;
}

std::string ThisProgram() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// "PID NAME" of the holder, as it wrote it when it took the lock.
void ReadHolder(int fd, long& pid, std::string& program) {
  std::array<char, 128> text{};
  const ssize_t got = pread(fd, text.data(), text.size() - 1, 0);
  pid = 0;
  program.clear();
  if (got <= 0) return;
  char* end = nullptr;
  pid = std::strtol(text.data(), &end, 10);
  if (end == text.data() || pid <= 0) {
    pid = 0;
    return;
  }
  program.assign(end);
  while (!program.empty() && (program.front() == ' ')) program.erase(program.begin());
  while (!program.empty() && (program.back() == '\n' || program.back() == '\0')) program.pop_back();
  // The process's own record wins where this system can see it.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string current;
  if (comm && std::getline(comm, current) && !current.empty()) program = current;
}

}  // namespace

std::string CardLockPath(const std::string& name, uint32_t deviceId) {
  std::string safe;
  for (const char c : name) {
    if (safe.size() == MaxNameInFileName) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    safe += plain ? c : '_';
  }
  char tail[48];
  std::snprintf(tail, sizeof tail, "-%08X-%016llx.lock", deviceId, static_cast<unsigned long long>(NameHash(name)));
  return LockFolder() + "/quillferflash-card-" + safe + tail;
}

CardLock::CardLock(int32_t card, std::chrono::milliseconds wait) {
  std::string name;
  uint32_t deviceId = 0;
  identityError_ = QueryCardIdentity(card, name, deviceId);
  if (identityError_ != 0) {
    outcome_ = Outcome::Unidentified;
    problem_ = "the card does not answer its identity query (" + SystemErrorText(static_cast<int>(identityError_)) + ")";
    return;
  }
  const std::string path = CardLockPath(name, deviceId);
  const int fd = OpenLockFile(path, problem_);
  if (fd < 0) {
    outcome_ = Outcome::Failed;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int error = 0;
  while (!TryLock(fd, error)) {
    if (error != EAGAIN && error != EACCES) {
      problem_ = "cannot lock the card's lock file '" + path + "': " + SystemErrorText(error);
      outcome_ = Outcome::Failed;
      close(fd);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string program;
      ReadHolder(fd, holderPid_, program);
      problem_ = holderPid_ > 0 ? "the card is in use by process " + std::to_string(holderPid_) +
                                      (program.empty() ? std::string() : " (" + program + ")")
                                : std::string("the card is in use by another program");
      outcome_ = Outcome::Busy;
      close(fd);
      return;
    }
    std::this_thread::sleep_for(PollInterval);
  }
  const std::string holder = std::to_string(getpid()) + " " + ThisProgram() + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    // The card is held all the same; only the name of the holder is missing.
  }
  fd_ = fd;
  outcome_ = Outcome::Held;
}

CardLock::~CardLock() {
  if (fd_ < 0) return;
  // Cleared while still held, so that nobody reads a former holder's name.
  if (ftruncate(fd_, 0) != 0) {
  }
  close(fd_);
}
