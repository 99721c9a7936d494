#include "card/card_lock_holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The card itself is held by an exclusive lock on byte 0 (card_lock.cpp); the
// holder's process record lock is on the byte after it, so that the two never
// overlap. Both lie beyond the end of the (empty) file, which is allowed.
constexpr off_t HolderByte = 1;

// Reads at most `room` bytes of a small file under /proc, without waiting.
std::string ReadSmallFile(const std::string& path, size_t room) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 4096> buffer{};
  const size_t wanted = room < buffer.size() ? room : buffer.size();
  ssize_t got = -1;
  do {
    got = read(fd, buffer.data(), wanted);
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

// Whether one of process `pid`'s open files holds the card's lock: a write
// lock of an open file description on byte 0 of the file `st` describes, as
// the kernel lists it ("lock:\t1: OFDLCK  ADVISORY  WRITE -1 fe:00:1234 0 0").
bool HoldsCardByte(long pid, const struct stat& st) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string wanted = std::string(file) + " 0 0";
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string info = ReadSmallFile(folder + "/" + entry->d_name, 4096);
    size_t at = 0;
    while ((at = info.find("lock:", at)) != std::string::npos) {
      const size_t end = info.find('\n', at);
      const std::string line = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? info.size() : end;
      if (line.find("OFDLCK") == std::string::npos || line.find("WRITE") == std::string::npos) continue;
      const size_t found = line.find(wanted);
      if (found != std::string::npos && found + wanted.size() == line.size() && line[found - 1] == ' ') held = true;
    }
    if (held) break;
  }
  closedir(dir);
  return held;
}

}  // namespace

bool AnnounceHolder(int fd) {
  struct flock mark {};
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = HolderByte;
  mark.l_len = 1;
  // A classic record lock belongs to the process: the kernel reports its ID.
  return fcntl(fd, F_SETLK, &mark) == 0;
}

long FindHolder(int fd) {
  // Asked as an open-file-description lock, so that the holder's record lock
  // counts even when the asking program is the holder's own process.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = HolderByte;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  // -1 is another open-file-description lock (no process of its own), 0 a
  // process outside this PID namespace: neither names a process here.
  if (probe.l_pid <= 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  return HoldsCardByte(static_cast<long>(probe.l_pid), st) ? static_cast<long>(probe.l_pid) : 0;
}

std::string PrintableName(const std::string& raw, size_t room) {
  std::string name = raw.substr(0, room);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  for (char& c : name) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return name;
}

namespace {

// The last part of a path.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel keeps 15 bytes of a program's name in comm: "quillferflash-c"
// for quillferflash-cli. The whole name, where comm is cut there and the
// program file (exe, readable for one's own processes) or the first word of
// its command line (readable for all) begins with it; else comm as it is.
std::string WholeName(long pid, std::string comm) {
  constexpr size_t CommRoom = 15;
  if (comm.size() != CommRoom) return comm;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::array<char, 4096> target{};
  const ssize_t length = readlink((folder + "/exe").c_str(), target.data(), target.size() - 1);
  std::string command = ReadSmallFile(folder + "/cmdline", 4096);
  command = command.substr(0, command.find('\0'));
  for (const std::string& candidate :
       {length > 0 ? BaseName(std::string(target.data(), static_cast<size_t>(length))) : std::string(),
        BaseName(command)}) {
    if (candidate.size() > comm.size() && candidate.compare(0, comm.size(), comm) == 0) return candidate;
  }
  return comm;
}

}  // namespace

std::string ProcessName(long pid, size_t room) {
  if (pid <= 0) return {};
  // One byte more than kept, for the line break the kernel adds.
  std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm", room + 1);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return PrintableName(WholeName(pid, comm), room);
}
