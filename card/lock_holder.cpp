#include "card/lock_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

// The card itself is held by an exclusive lock on byte 0 (card_lock.cpp); the
// holder's process record lock is on the byte after it, so that the two never
// overlap. Both lie beyond the end of the (empty) file, which is allowed.
constexpr off_t HolderByte = 1;

// Reads at most `room` bytes of a small file under /proc, without waiting.
std::string ReadSmallFile(const std::string& path, size_t room) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 256> buffer{};
  const size_t wanted = room < buffer.size() ? room : buffer.size();
  ssize_t got = -1;
  do {
    got = read(fd, buffer.data(), wanted);
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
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
  return probe.l_pid > 0 ? static_cast<long>(probe.l_pid) : 0;
}

std::string PrintableName(const std::string& raw, size_t room) {
  std::string name = raw.substr(0, room);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  for (char& c : name) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return name;
}

std::string ProcessName(long pid, size_t room) {
  if (pid <= 0) return {};
  // One byte more than kept, for the line break the kernel adds.
  return PrintableName(ReadSmallFile("/proc/" + std::to_string(pid) + "/comm", room + 1), room);
}
