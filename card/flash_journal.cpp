/*
 * Keeps a copy of a card's whole flash, with its name, device ID and save time, in one checksummed
 * file under the user's state folder, and reads it back. Writing encodes everything in memory,
 * fills and flushes a temporary file, renames it to the final name and then flushes the folder, so
 * the final name never shows a half-written journal. Reading checks size, magic, version and
 * checksum before it changes the caller's journal. The file name depends on card name and device
 * ID alone, so a later save of the same card replaces its journal.
 */
#include "card/flash_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card/hex_format.h"
#include "platform/system_error.h"

namespace {

// A copy that converts line ends changes the last two bytes, so the reader refuses the file at its
// first check.
constexpr char Magic[8] = {'Q', 'F', 'J', 'R', 'N', 'L', '\r', '\n'};
// The reader accepts this number alone: a changed layout needs a new one, and older journals then
// read as NotAJournal.
constexpr uint32_t FormatVersion = 1;
// magic, version, device ID, time, name length
constexpr size_t HeaderSize = sizeof Magic + 4 + 4 + 8 + 4;
constexpr size_t ChecksumSize = 4;
constexpr const char* ProgramFolder = "quillferflash";
constexpr const char* JournalSuffix = ".journal";
// Does not end in JournalSuffix, so IsJournalFileName passes over an unfinished file.
constexpr const char* TempSuffix = ".journal.tmp";
constexpr size_t KeptNameLength = 48;

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  // Lowest byte first whatever the machine: 0x12345678 is stored as 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetU32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// The nonzero fallback keeps a failure that left errno at 0 from being returned as success.
uint32_t ErrnoOr(uint32_t fallback) { return errno != 0 ? static_cast<uint32_t>(errno) : fallback; }


std::string FolderOf(const std::string& path) {
  // "/a" gives "/", "a" gives ".", and "/" gives itself, which is where MakeFolders stops
  // climbing.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A folder is flushed so that a rename or an unlink in it survives a power cut.
uint32_t SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoOr(EIO);
  const uint32_t result = fsync(fd) == 0 ? 0 : ErrnoOr(EIO);
  close(fd);
  return result;
}

// Creates `folder` and any missing parents, each with mode 0700.
uint32_t MakeFolders(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::string parent = FolderOf(folder);
  if (parent != folder) {
    if (const uint32_t code = MakeFolders(parent)) return code;
  }
  // Another program may have made the folder since the stat above, so EEXIST is no failure.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoOr(EIO);
  return 0;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked; the loop carries on from where it stopped.
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and the caller takes its reason from there.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> Encode(const FlashJournal& journal) {
  std::vector<uint8_t> out;
  out.reserve(HeaderSize + journal.cardName.size() + FlashSize + ChecksumSize);
  out.insert(out.end(), Magic, Magic + sizeof Magic);
  PutU32(out, FormatVersion);
  PutU32(out, journal.deviceId);
  const auto time = static_cast<uint64_t>(journal.savedAt);
  PutU32(out, static_cast<uint32_t>(time));
  PutU32(out, static_cast<uint32_t>(time >> 32));
  PutU32(out, static_cast<uint32_t>(journal.cardName.size()));
  out.insert(out.end(), journal.cardName.begin(), journal.cardName.end());
  out.insert(out.end(), journal.flash.begin(), journal.flash.end());
  // The sum is computed before PutU32 appends, so it covers every byte ahead of it, header and
  // name included.
  PutU32(out, Crc32(out.data(), out.size()));
  return out;
}

}  // namespace

// Inverting on the way in and out lets a sum be continued: passing the result for one block as
// `crc` for the next gives the sum of both together.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string JournalFolder() {
  // Relative or empty values are ignored, as the XDG base directory rules say.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/" + ProgramFolder;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/" + ProgramFolder;
  return {};
}

// "0000:01:00.0" becomes "0000_01_00_0". Replacing and cutting can make two names alike, so the
// checksum is taken over the full original name.
std::string JournalFileName(const std::string& cardName, uint32_t deviceId) {
  std::string kept;
  for (const char c : cardName) {
    if (kept.size() == KeptNameLength) break;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    kept.push_back(plain ? c : '_');
  }
  const uint32_t nameSum = Crc32(reinterpret_cast<const uint8_t*>(cardName.data()), cardName.size());
  return "card_" + kept + "_" + UpperHex(deviceId, 8) + "_" + UpperHex(nameSum, 8) + JournalSuffix;
}

bool IsJournalFileName(const std::string& fileName) {
  const size_t suffix = std::strlen(JournalSuffix);
  return fileName.size() > suffix && fileName.compare(0, 5, "card_") == 0 &&
         fileName.compare(fileName.size() - suffix, suffix, JournalSuffix) == 0;
}

// `path` stays empty unless every step succeeded, the folder flush included; otherwise `problem`
// says what failed.
uint32_t WriteFlashJournal(const FlashJournal& journal, std::string& path, std::string& problem) {
  path.clear();
  const std::string folder = JournalFolder();
  if (folder.empty()) {
    problem = "no state folder: neither XDG_STATE_HOME nor HOME is set to an absolute path";
    return ENOENT;
  }
  // ReadFlashJournal refuses longer names, so such a journal could never be read back.
  if (journal.cardName.size() > JournalNameRoom) {
    problem = "the card's name is longer than " + std::to_string(JournalNameRoom) + " characters";
    return ENAMETOOLONG;
  }
  auto fail = [&](const std::string& what, uint32_t code) {
    problem = what + " " + folder + ": " + SystemErrorText(static_cast<int>(code));
    return code;
  };
  if (const uint32_t code = MakeFolders(folder)) return fail("cannot create the folder", code);

  const std::string fileName = JournalFileName(journal.cardName, journal.deviceId);
  const std::string finalPath = folder + "/" + fileName;
  // In the same folder as the final file, because rename replaces a file in one step only within
  // one file system.
  const std::string tempPath = finalPath.substr(0, finalPath.size() - std::strlen(JournalSuffix)) + TempSuffix;
  const std::vector<uint8_t> bytes = Encode(journal);

  errno = 0;
  const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write a journal in", ErrnoOr(EIO));
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  uint32_t code = ok ? 0 : ErrnoOr(EIO);
  // Flushed before the rename: otherwise a power cut could leave the final name on a file whose
  // contents never reached the disk.
  if (ok && fsync(fd) != 0) {
    ok = false;
    code = ErrnoOr(EIO);
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    code = ErrnoOr(EIO);
  }
  if (ok && rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    ok = false;
    code = ErrnoOr(EIO);
  }
  if (!ok) {
    // `code` already holds the reason, so an errno changed by this unlink does no harm.
    unlink(tempPath.c_str());
    return fail("cannot write a journal in", code);
  }
  if (const uint32_t synced = SyncFolder(folder)) return fail("cannot flush the folder", synced);
  path = finalPath;
  return 0;
}

// `journal` is filled only when the result is None, and `error` is nonzero only for Unreadable.
JournalProblem ReadFlashJournal(const std::string& path, FlashJournal& journal, uint32_t& error) {
  error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoOr(EIO);
    return JournalProblem::Unreadable;
  }
  // Read one byte past the largest possible journal, to see one that is too long.
  constexpr size_t Largest = HeaderSize + JournalNameRoom + FlashSize + ChecksumSize;
  std::vector<uint8_t> bytes(Largest + 1);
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

  if (got < sizeof Magic) return got == 0 ? JournalProblem::Truncated : JournalProblem::NotAJournal;
  if (std::memcmp(bytes.data(), Magic, sizeof Magic) != 0) return JournalProblem::NotAJournal;
  if (got < HeaderSize) return JournalProblem::Truncated;
  // Offsets from here: version 0, device ID 4, time 8, name length 16.
  const uint8_t* p = bytes.data() + sizeof Magic;
  if (GetU32(p) != FormatVersion) return JournalProblem::NotAJournal;
  const uint32_t nameLength = GetU32(p + 16);
  // Checked before the length is used, so that `size` cannot exceed the buffer.
  if (nameLength > JournalNameRoom) return JournalProblem::NotAJournal;
  // The name length alone varies: a 12-byte name gives 28 + 12 + FlashSize + 4 bytes. Past the
  // next two checks the file has exactly this size, so the reads below stay within what was read.
  const size_t size = HeaderSize + nameLength + FlashSize + ChecksumSize;
  if (got < size) return JournalProblem::Truncated;
  if (got > size) return JournalProblem::NotAJournal;
  if (Crc32(bytes.data(), size - ChecksumSize) != GetU32(bytes.data() + size - ChecksumSize))
    return JournalProblem::BadChecksum;

  journal.deviceId = GetU32(p + 4);
  journal.savedAt = static_cast<int64_t>(uint64_t{GetU32(p + 8)} | uint64_t{GetU32(p + 12)} << 32);
  journal.cardName.assign(reinterpret_cast<const char*>(bytes.data() + HeaderSize), nameLength);
  std::memcpy(journal.flash.data(), bytes.data() + HeaderSize + nameLength, FlashSize);
  return JournalProblem::None;
}

uint32_t RemoveFlashJournal(const std::string& path) {
  // A journal already gone counts as removed, and the folder is still flushed so that its absence
  // lasts.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoOr(EIO);
  return SyncFolder(FolderOf(path));
}
