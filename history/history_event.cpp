/*
 * Maps event kinds to stored names and back through one table, and writes the current UTC time as
 * sortable text.
 */
#include "history/history_event.h"

#include <cstdio>
#include <ctime>

namespace {

struct KindName {
  HistoryKind kind;
  const char* name;
};

// Rows keep these spellings, so after renaming one ReadHistory skips the older rows.
constexpr KindName KindNames[] = {
    {HistoryKind::SaveStarted, "save-started"},       {HistoryKind::SaveFinished, "save-finished"},
    {HistoryKind::SaveStopped, "save-stopped"},       {HistoryKind::Unchanged, "unchanged"},
    {HistoryKind::JournalFinished, "journal-finished"}, {HistoryKind::JournalSetAside, "journal-set-aside"},
    {HistoryKind::JournalDiscarded, "journal-discarded"}, {HistoryKind::Verified, "verify"},
};

}  // namespace

const char* HistoryKindName(HistoryKind kind) {
  for (const KindName& entry : KindNames) {
    if (entry.kind == kind) return entry.name;
  }
  // No entry has this name, so it never converts back to a kind.
  return "unknown";
}

// On false, `kind` keeps its earlier value.
bool HistoryKindFromName(const std::string& name, HistoryKind& kind) {
  for (const KindName& entry : KindNames) {
    if (name == entry.name) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

std::string HistoryTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[96];
  // Zero-padded fields let ReadHistory compare times as text; milliseconds are cut, not rounded:
  // 123999999 ns gives .123.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  return text;
}
