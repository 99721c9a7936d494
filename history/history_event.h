// One row of the machine's history of its cards: what happened to which card,
// when, by whom and with which image. Rows are only ever added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class HistoryKind {
  SaveStarted,       // a save's journal is written and its erase comes next
  SaveFinished,      // a save ran to its read-back: result "verified" or "failed"
  SaveStopped,       // a save ended before its erase (stopped, refused, declined)
  Unchanged,         // a write found the card already holding its image
  JournalFinished,   // an interrupted save finished from its journal
  JournalSetAside,   // a journal of another unit moved aside during a save
  JournalDiscarded,  // a journal set aside on request (recover --discard)
  Verified,          // a card compared with a file: "matches" or "differs"
};

// The kind's name in the database and the journal ("save-started", ...).
const char* HistoryKindName(HistoryKind kind);
// The kind for a name; false when no kind has it.
bool HistoryKindFromName(const std::string& name, HistoryKind& kind);

struct HistoryEvent {
  int64_t id = 0;  // the row, once added
  HistoryKind kind = HistoryKind::SaveStarted;
  std::string result;  // "verified", "failed", "stopped", "unchanged", "matches", "differs", ...
  std::string time;    // UTC, as 2026-12-15T20:06:31.123Z; filled when added if empty
  std::string host;
  std::string user;
  int64_t uid = -1;
  std::string program;
  std::string version;
  std::string cardName;
  uint32_t deviceId = 0;
  std::string location;  // the PCI address of a real card; empty for others
  // SHA-256 in hexadecimal; empty where not known.
  std::string imageBefore;
  std::string imageAfter;
  std::string upperBefore;
  std::string upperAfter;
  std::optional<uint32_t> differingBytes;
  std::optional<uint32_t> firstAddress;
  std::optional<int64_t> durationMs;
  std::string file;     // the image file the caller named
  std::string journal;  // the journal involved, if any
  std::string detail;   // a sentence for people
  std::string note;     // the caller's --note
  std::vector<std::pair<std::string, std::string>> meta;  // the caller's --meta KEY=VALUE
};

// Now, as the history writes times.
std::string HistoryTimeNow();
