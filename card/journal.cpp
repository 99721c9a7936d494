#include "card/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "card/card_file_stem.h"
#include "card/folder_flush.h"
#include "card/journal_file_ops.h"
#include "card/state_folder_access.h"
#include "card/state_folders.h"
#include "platform/system_error.h"

namespace {

constexpr char Magic[8] = {'Q', 'F', 'J', 'R', 'N', 'L', '\r', '\n'};
constexpr uint32_t FormatVersion = 1;
// magic, version, device ID, time, name length
constexpr size_t HeaderSize = sizeof Magic + 4 + 4 + 8 + 4;
constexpr size_t ChecksumSize = 4;
// The largest file a journal can be; anything larger is not read at all.
constexpr size_t LargestJournal = HeaderSize + JournalNameRoom + FlashSize + ChecksumSize;
constexpr const char* JournalSuffix = ".journal";
constexpr const char* TempSuffix = ".journal.tmp";
constexpr const char* FolderNoun = "state folder";

// Writes the journal's fields one after the other into a buffer sized for them.
class Writer {
 public:
  explicit Writer(size_t size) : bytes_(size) {}
  void Put(const void* data, size_t size) {
    std::memcpy(bytes_.data() + at_, data, size);
    at_ += size;
  }
  void PutU32(uint32_t value) {
    const uint8_t little[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Put(little, sizeof little);
  }
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Written() const { return at_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// Whether a failed lookup or listing means that nothing is at the path: it
// does not exist, or a part of it is no folder. Every other failure leaves
// unknown what is there.
bool NothingThere(int code) { return code == ENOENT || code == ENOTDIR; }

uint32_t GetU32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}



bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = JournalFileWrite(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> Encode(const FlashJournal& journal) {
  Writer out(HeaderSize + journal.card.name.size() + FlashSize + ChecksumSize);
  out.Put(Magic, sizeof Magic);
  out.PutU32(FormatVersion);
  out.PutU32(journal.card.deviceId);
  const auto time = static_cast<uint64_t>(journal.savedAt);
  out.PutU32(static_cast<uint32_t>(time));
  out.PutU32(static_cast<uint32_t>(time >> 32));
  out.PutU32(static_cast<uint32_t>(journal.card.name.size()));
  out.Put(journal.card.name.data(), journal.card.name.size());
  out.Put(journal.flash.data(), journal.flash.size());
  out.PutU32(Crc32(out.Data(), out.Written()));
  return out.Take();
}

// Writes `bytes` to a new file at `tempPath` with `mode`, flushed to disk. A
// file already at that name (left by a program killed in the middle of a
// journal, or planted) is removed, never opened: O_EXCL with O_NOFOLLOW
// creates a fresh file or fails. Returns 0 or the error code; on failure no
// file is left at `tempPath`.
uint32_t WriteNewFile(const std::string& tempPath, const std::vector<uint8_t>& bytes, mode_t mode) {
  JournalFileUnlink(tempPath.c_str());  // a folder by that name stays, and the open below says why
  errno = 0;
  const int fd = JournalFileCreate(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoOr(EIO);
  uint32_t code = 0;
  // Not narrowed by the umask: in a shared folder every member of the group
  // must be able to read and finish another member's save.
  if (fchmod(fd, mode) != 0) code = ErrnoOr(EIO);
  if (code == 0 && !WriteAll(fd, bytes.data(), bytes.size())) code = ErrnoOr(EIO);
  if (code == 0 && JournalFileSync(fd) != 0) code = ErrnoOr(EIO);
  if (JournalFileClose(fd) != 0 && code == 0) code = ErrnoOr(EIO);
  if (code != 0) JournalFileUnlink(tempPath.c_str());
  return code;
}

}  // namespace

std::string JournalFolder() { return CurrentStateFolders().journals.path; }

std::string JournalFileName(const CardId& card) {
  return card.FileStem() + JournalSuffix;
}

std::string CardJournalPath(const CardId& card) {
  const std::string folder = JournalFolder();
  return folder.empty() ? std::string() : folder + "/" + JournalFileName(card);
}

bool IsJournalFileName(const std::string& fileName) {
  const size_t prefix = std::strlen(CardFileStemPrefix);
  const size_t suffix = std::strlen(JournalSuffix);
  return fileName.size() > prefix + suffix && fileName.compare(0, prefix, CardFileStemPrefix) == 0 &&
         fileName.compare(fileName.size() - suffix, suffix, JournalSuffix) == 0;
}

uint32_t WriteFlashJournal(const FlashJournal& journal, std::string& path, std::string& problem) {
  path.clear();
  problem.clear();
  if (journal.card.name.size() > JournalNameRoom) {
    problem = "the card's name is longer than " + std::to_string(JournalNameRoom) + " characters";
    return ENAMETOOLONG;
  }
  const StateFolder folder = CurrentStateFolders().journals;
  std::string warning;
  if (const uint32_t code = PrepareStateFolder(folder, FolderNoun, problem, warning)) return code;

  const std::string stem = folder.path + "/" + journal.card.FileStem();
  const std::string finalPath = stem + JournalSuffix;
  const std::string tempPath = stem + TempSuffix;
  uint32_t code = WriteNewFile(tempPath, Encode(journal), StateFileMode(folder));
  if (code == 0 && JournalFileRename(tempPath.c_str(), finalPath.c_str()) != 0) {
    code = ErrnoOr(EIO);
    JournalFileUnlink(tempPath.c_str());
  }
  if (code != 0) {
    problem = StateFolderError(folder, FolderNoun, "write a journal", code);
    return code;
  }
  // From here on the journal is in place and is found at the next start: a
  // failed flush only means a power cut in the next seconds may lose it.
  path = finalPath;
  if (const uint32_t flushed = FlushFolder(folder.path)) {
    warning += std::string(warning.empty() ? "" : "; ") + "the journal " + finalPath +
               " is written, but its folder could not be flushed to disk (" +
               SystemErrorText(static_cast<int>(flushed)) + "); a power cut may lose it";
  }
  problem = warning;
  return 0;
}

JournalProblem DecodeFlashJournal(const uint8_t* bytes, size_t size, FlashJournal& journal) {
  if (size < sizeof Magic) return size == 0 ? JournalProblem::Truncated : JournalProblem::NotAJournal;
  if (std::memcmp(bytes, Magic, sizeof Magic) != 0) return JournalProblem::NotAJournal;
  if (size > LargestJournal) return JournalProblem::NotAJournal;
  if (size < HeaderSize) return JournalProblem::Truncated;
  const uint8_t* p = bytes + sizeof Magic;
  if (GetU32(p) != FormatVersion) return JournalProblem::NotAJournal;
  const uint32_t nameLength = GetU32(p + 16);
  if (nameLength > JournalNameRoom) return JournalProblem::NotAJournal;
  const size_t whole = HeaderSize + nameLength + FlashSize + ChecksumSize;
  if (size < whole) return JournalProblem::Truncated;
  if (size > whole) return JournalProblem::NotAJournal;
  if (Crc32(bytes, whole - ChecksumSize) != GetU32(bytes + whole - ChecksumSize)) return JournalProblem::BadChecksum;

  journal.card.deviceId = GetU32(p + 4);
  journal.savedAt = static_cast<int64_t>(uint64_t{GetU32(p + 8)} | uint64_t{GetU32(p + 12)} << 32);
  journal.card.name.assign(reinterpret_cast<const char*>(bytes + HeaderSize), nameLength);
  std::memcpy(journal.flash.data(), bytes + HeaderSize + nameLength, FlashSize);
  return JournalProblem::None;
}

JournalProblem ReadFlashJournal(const std::string& path, FlashJournal& journal, uint32_t& error, uid_t* owner) {
  error = 0;
  errno = 0;
  // O_NONBLOCK: opening a FIFO must not wait for a writer (regular files ignore it).
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoOr(EIO);
    return JournalProblem::Unreadable;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = ErrnoOr(EIO);
    close(fd);
    return JournalProblem::Unreadable;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > LargestJournal) {
    close(fd);
    return JournalProblem::NotAJournal;
  }
  if (owner != nullptr) *owner = st.st_uid;
  // One byte past the largest journal, to see a file that grew since fstat.
  std::vector<uint8_t> bytes(LargestJournal + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoOr(EIO);
      close(fd);
      return JournalProblem::Unreadable;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return DecodeFlashJournal(bytes.data(), got, journal);
}

JournalPresence LookForJournal(const std::string& path, uint32_t& error) {
  error = 0;
  if (path.empty()) return JournalPresence::Absent;
  struct stat st {};
  if (JournalFileLookUp(path.c_str(), &st) == 0) return JournalPresence::Present;
  if (NothingThere(errno)) return JournalPresence::Absent;
  error = ErrnoOr(EIO);
  return JournalPresence::Unknown;
}

uint32_t ListJournalFiles(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string> all;
  const uint32_t error = JournalFolderList(folder, all);
  if (error != 0) return NothingThere(static_cast<int>(error)) ? 0 : error;
  for (std::string& name : all) {
    if (IsJournalFileName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return 0;
}

uint32_t RemoveFlashJournal(const std::string& path) {
  if (JournalFileUnlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoOr(EIO);
  return FlushFolder(FolderOf(path));
}

uint32_t SetJournalAside(const std::string& path, std::string& asidePath) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // Never over another file: a second one set aside in the same second gets a number.
  for (int n = 0; n < 100; ++n) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of +.
    std::string candidate = path;
    candidate.append(".set-aside-").append(stamp);
    if (n > 0) candidate.append("-").append(std::to_string(n));
    if (JournalFileLink(path.c_str(), candidate.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return static_cast<uint32_t>(errno);
    }
    // Both names hold the journal now; the old one goes only once the new
    // one is there, so that a crash in between leaves one of them.
    if (JournalFileUnlink(path.c_str()) != 0) {
      const int error = errno;
      JournalFileUnlink(candidate.c_str());
      return static_cast<uint32_t>(error);
    }
    asidePath = candidate;
    // Set aside even when the flush fails: a power cut may then bring the
    // old name back, which is asked about again, never lost.
    FlushFolder(FolderOf(path));
    return 0;
  }
  return EEXIST;
}
