#include "card/journal_unit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "card/folder_flush.h"
#include "card/journal_file_ops.h"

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
