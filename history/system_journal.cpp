#include "history/system_journal.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct KindId {
  HistoryKind kind;
  const char* id;
};

// Fixed forever: the catalog and every journalctl filter out there use them.
constexpr KindId MessageIds[] = {
    {HistoryKind::SaveStarted, "9a9b514492bd4aee976559df8c0b77f5"},
    {HistoryKind::SaveFinished, "ed6c0b7a98a943bc9a5b3a0546f4a474"},
    {HistoryKind::SaveStopped, "2d1bd08a2177492d87194b3e69433bcf"},
    {HistoryKind::Unchanged, "897b9ccc1fb440eea55c17b02e5b4495"},
    {HistoryKind::JournalFinished, "b73f6708654747ee8eda06c878815446"},
    {HistoryKind::JournalSetAside, "fb1295d43ad346ac9b22b5af0f3e87cd"},
    {HistoryKind::JournalDiscarded, "ee59665b77d24105ae9c23a3fbf8b7e5"},
    {HistoryKind::Verified, "35314d6d6ce7446d962cdd2e5dde9e37"},
};

std::string DeviceIdText(uint32_t deviceId) {
  // Four digits are the minimum, not a limit: 0x12 gives "0012" and 0x12345678 gives all eight,
  // which fit in the 16 bytes with their terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%04X", deviceId);
  return text;
}

}  // namespace

int SystemJournalPriority(const HistoryEvent& event, bool error) {
  if (error) return LOG_ERR;
  if (event.kind == HistoryKind::SaveFinished || event.kind == HistoryKind::JournalFinished) return LOG_NOTICE;
  return LOG_INFO;
}

const char* HistoryMessageId(HistoryKind kind) {
  for (const KindId& entry : MessageIds) {
    if (entry.kind == kind) return entry.id;
  }
  return "";
}

int SendToSystemJournal(const HistoryEvent& event, bool error) {
  const std::string card = event.cardName + "[" + DeviceIdText(event.deviceId) + "]";
  const std::string image = !event.imageAfter.empty() ? event.imageAfter : event.imageBefore;
  std::string message = std::string("Quillfer card ") + card + ": " + HistoryKindName(event.kind);
  if (!event.result.empty()) message += " (" + event.result + ")";
  if (!event.detail.empty()) message += ": " + event.detail;

  std::vector<std::string> fields = {
      std::string("MESSAGE_ID=") + HistoryMessageId(event.kind),
      "MESSAGE=" + message,
      "PRIORITY=" + std::to_string(SystemJournalPriority(event, error)),
      std::string("QUILLFERFLASH_EVENT=") + HistoryKindName(event.kind),
      "QUILLFERFLASH_RESULT=" + event.result,
      "QUILLFERFLASH_CARD=" + event.cardName,
      "QUILLFERFLASH_DEVICE_ID=" + DeviceIdText(event.deviceId),
      "QUILLFERFLASH_HISTORY_ROW=" + std::to_string(event.id),
  };
  if (!event.location.empty()) fields.push_back("QUILLFERFLASH_PCI_ADDRESS=" + event.location);
  if (!image.empty()) fields.push_back("QUILLFERFLASH_IMAGE_SHA256=" + image);
  if (!event.imageBefore.empty()) fields.push_back("QUILLFERFLASH_IMAGE_BEFORE_SHA256=" + event.imageBefore);
  if (!event.upperAfter.empty()) fields.push_back("QUILLFERFLASH_UPPER_SHA256=" + event.upperAfter);
  if (event.differingBytes) fields.push_back("QUILLFERFLASH_DIFFERING_BYTES=" + std::to_string(*event.differingBytes));
  if (!event.file.empty()) fields.push_back("QUILLFERFLASH_FILE=" + event.file);
  if (!event.note.empty()) fields.push_back("QUILLFERFLASH_NOTE=" + event.note);
  for (const auto& [key, value] : event.meta) fields.push_back("QUILLFERFLASH_META=" + key + "=" + value);

  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (std::string& field : fields) parts.push_back(iovec{field.data(), field.size()});
  const int rc = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  return rc < 0 ? -rc : 0;
}
