#include "card/card_history.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "card/state_folder_access.h"
#include "card/state_folders.h"
#include "card/transfer_types.h"
#include "history/history_db.h"
#include "history/image_store.h"
#include "history/sha256.h"
#include "history/system_journal.h"

namespace {

constexpr const char* DatabaseName = "history.sqlite";
constexpr const char* ImagesFolderName = "previous-images";

// What is known of one card's transfer while it runs.
struct Pending {
  std::chrono::steady_clock::time_point start;
  std::string name;
  uint32_t deviceId = 0;
  bool identified = false;
  bool haveBefore = false;
  TFlashBuf before{};
  std::string imageBefore;
  std::string upperBefore;
  std::string imageAfter;  // what the save writes, or the journal holds
  std::string upperAfter;
  std::string journal;
  std::vector<std::string> problems;
};

// Transfers of several cards may run on several threads.
std::mutex Guard;
std::map<int32_t, Pending> PendingByCard;
std::string Note;
std::vector<std::pair<std::string, std::string>> Meta;

std::string Hash(const uint8_t* data, size_t size) { return Sha256Hex(data, size); }

// A real card's name is its PCI address (DDDD:BB:DD.F): where it sits.
bool IsPciAddress(const std::string& name) {
  const char* shape = "xxxx:xx:xx.x";
  if (name.size() != std::strlen(shape)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(name[i])) != 0;
    if (shape[i] == 'x' ? !hex : name[i] != shape[i]) return false;
  }
  return true;
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::to_string(uid);
  return found->pw_name;
}

// Who writes: the same for every row of this process.
void FillWho(HistoryEvent& event) {
  static const std::string host = HostName();
  static const uid_t uid = getuid();
  static const std::string user = UserName(uid);
  event.host = host;
  event.user = user;
  event.uid = uid;
  event.program = program_invocation_short_name;
  event.version = QUILLFERFLASH_VERSION;
  std::lock_guard<std::mutex> hold(Guard);
  event.note = Note;
  event.meta = Meta;
}

// Adds the row and sends it to the system journal. Returns the problem, or empty.
std::string Record(HistoryEvent& event) {
  FillWho(event);
  if (IsPciAddress(event.cardName)) event.location = event.cardName;
  const StateFolder folder = CurrentStateFolders().journals;
  std::string problem;
  if (folder.path.empty()) {
    problem = "cannot write the history: no state folder (set " + std::string(StateFolderVariable) + ")";
  } else if (std::string warning; PrepareStateFolder(folder, "state folder", problem, warning) == 0) {
    problem = AppendHistoryEvent(folder.path + "/" + DatabaseName, StateFileMode(folder), event);
  } else {
    problem = "cannot write the history: " + problem;
  }
  SendToSystemJournal(event);
  return problem;
}

Pending Take(int32_t card) {
  std::lock_guard<std::mutex> hold(Guard);
  const auto found = PendingByCard.find(card);
  if (found == PendingByCard.end()) return {};
  Pending pending = std::move(found->second);
  PendingByCard.erase(found);
  return pending;
}

template <typename Change>
void Update(int32_t card, Change change) {
  std::lock_guard<std::mutex> hold(Guard);
  const auto found = PendingByCard.find(card);
  if (found != PendingByCard.end()) change(found->second);
}

std::string ResultOf(const CardTransfer& transfer) {
  switch (transfer.outcome) {
    case TransferOutcome::Done: return "verified";
    case TransferOutcome::Unchanged: return "unchanged";
    case TransferOutcome::Stopped: return "stopped";
    case TransferOutcome::Declined: return "declined";
    default: return transfer.report.flashTouched ? "failed" : "refused";
  }
}

void Add(HistoryEvent& event, Pending& pending) {
  if (std::string problem = Record(event); !problem.empty()) pending.problems.push_back(problem);
}

}  // namespace

bool HistoryKept() {
  const char* value = std::getenv(HistoryVariable);
  return value == nullptr || std::strcmp(value, "off") != 0;
}

std::string HistoryDatabasePath() {
  const StateFolder folder = CurrentStateFolders().journals;
  return folder.path.empty() ? std::string() : folder.path + "/" + DatabaseName;
}

std::string KeptImagesFolder() {
  const StateFolder folder = CurrentStateFolders().journals;
  return folder.path.empty() ? std::string() : folder.path + "/" + ImagesFolderName;
}

void SetHistoryNote(const std::string& note, const std::vector<std::pair<std::string, std::string>>& meta) {
  std::lock_guard<std::mutex> hold(Guard);
  Note = note;
  Meta = meta;
}

void BeginTransferHistory(const CardTransfer& transfer) {
  if (!HistoryKept() || transfer.kind == TransferKind::Read) return;
  Pending pending;
  pending.start = std::chrono::steady_clock::now();
  if (transfer.kind == TransferKind::Save) pending.imageAfter = Hash(transfer.image.data(), transfer.image.size());
  std::lock_guard<std::mutex> hold(Guard);
  PendingByCard[transfer.card] = std::move(pending);
}

void NoteImageBefore(int32_t card, const std::string& name, uint32_t deviceId, const TFlashBuf& before) {
  Update(card, [&](Pending& pending) {
    pending.name = name;
    pending.deviceId = deviceId;
    pending.identified = true;
    pending.haveBefore = true;
    pending.before = before;
    pending.imageBefore = Hash(before.data(), before.size());
  });
}

void NoteJournalToFinish(int32_t card, const std::string& journalPath) {
  FlashJournal journal;
  uint32_t error = 0;
  const bool sound = ReadFlashJournal(journalPath, journal, error) == JournalProblem::None;
  Update(card, [&](Pending& pending) {
    pending.journal = journalPath;
    if (!sound) return;
    pending.name = journal.cardName;
    pending.deviceId = journal.deviceId;
    pending.identified = true;
    pending.imageAfter = Hash(journal.flash.data(), FlashHalfSize);
    pending.upperAfter = Hash(journal.flash.data() + FlashHalfSize, FlashHalfSize);
  });
}

void NoteSaveStarting(int32_t card, const std::string& journalPath, const TWholeFlash& intended) {
  {
    std::lock_guard<std::mutex> hold(Guard);
    // A save outside a transfer keeps no history.
    if (PendingByCard.find(card) == PendingByCard.end()) return;
  }
  // The journal just written names the card as its identity query did.
  FlashJournal journal;
  uint32_t error = 0;
  const bool sound = ReadFlashJournal(journalPath, journal, error) == JournalProblem::None;
  Pending copy;
  {
    std::lock_guard<std::mutex> hold(Guard);
    const auto found = PendingByCard.find(card);
    if (found == PendingByCard.end()) return;
    if (sound) {
      found->second.name = journal.cardName;
      found->second.deviceId = journal.deviceId;
      found->second.identified = true;
    }
    found->second.upperBefore = Hash(intended.data() + FlashHalfSize, FlashHalfSize);
    found->second.upperAfter = found->second.upperBefore;
    copy = found->second;
  }
  HistoryEvent event;
  event.kind = HistoryKind::SaveStarted;
  event.result = "started";
  if (!copy.identified) return;
  event.cardName = copy.name;
  event.deviceId = copy.deviceId;
  event.imageBefore = copy.imageBefore;
  event.imageAfter = copy.imageAfter;
  event.upperBefore = copy.upperBefore;
  event.upperAfter = copy.upperAfter;
  std::vector<std::string> problems;
  // The image before is kept before the row that names it is added, so that
  // every row's image before can be put back.
  if (copy.haveBefore) {
    const StateFolder folder = CurrentStateFolders().journals;
    if (!folder.path.empty()) {
      std::string problem = KeepImage(KeptImagesFolder(), StateFileMode(folder), copy.imageBefore,
                                      copy.before.data(), copy.before.size());
      if (!problem.empty()) problems.push_back("cannot keep the image the card held: " + problem);
    }
  }
  if (std::string problem = Record(event); !problem.empty()) problems.push_back(problem);
  Update(card, [&](Pending& pending) {
    for (std::string& problem : problems) pending.problems.push_back(std::move(problem));
  });
}

void EndTransferHistory(CardTransfer& transfer) {
  if (!HistoryKept() || transfer.kind == TransferKind::Read) return;
  Pending pending = Take(transfer.card);
  if (!pending.identified) return;
  const FlashVerifyReport& report = transfer.report;
  const auto elapsed = std::chrono::steady_clock::now() - pending.start;

  HistoryEvent event;
  event.cardName = pending.name;
  event.deviceId = pending.deviceId;
  event.imageBefore = pending.imageBefore;
  event.upperBefore = pending.upperBefore;
  event.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  event.file = transfer.file;
  event.journal = pending.journal;
  event.result = ResultOf(transfer);

  if (!report.journalSetAside.empty() && transfer.kind != TransferKind::SetAsideJournal) {
    HistoryEvent aside = event;
    aside.kind = HistoryKind::JournalSetAside;
    aside.result = "set-aside";
    aside.journal = report.journalSetAside;
    aside.detail = "the journal " + report.earlierJournal + " was moved aside as " + report.journalSetAside;
    Add(aside, pending);
  }

  bool add = true;
  switch (transfer.kind) {
    case TransferKind::Read:
      add = false;
      break;
    case TransferKind::Save:
      if (transfer.outcome == TransferOutcome::Unchanged) {
        event.kind = HistoryKind::Unchanged;
        event.imageAfter = pending.imageBefore;
      } else if (report.flashTouched) {
        event.kind = HistoryKind::SaveFinished;
        event.imageAfter = pending.imageAfter;
        event.upperAfter = pending.upperAfter;
      } else {
        event.kind = HistoryKind::SaveStopped;
        event.imageAfter = pending.imageBefore;
        event.detail = report.journalProblem;
      }
      break;
    case TransferKind::FinishInterrupted:
      // A journal that was not there, or a finish declined, left the card as it was.
      add = report.flashTouched;
      event.kind = HistoryKind::JournalFinished;
      event.imageAfter = pending.imageAfter;
      event.upperAfter = pending.upperAfter;
      event.upperBefore.clear();
      break;
    case TransferKind::SetAsideJournal:
      add = transfer.outcome == TransferOutcome::Done;
      event.kind = HistoryKind::JournalDiscarded;
      event.result = "set-aside";
      event.journal = report.journalSetAside;
      event.detail = "the journal " + transfer.journal + " was moved aside as " + report.journalSetAside;
      break;
  }
  if (add && report.flashTouched && transfer.outcome != TransferOutcome::Done) {
    event.differingBytes = report.mismatches;
    event.firstAddress = report.firstAddress;
  } else if (add && transfer.outcome == TransferOutcome::Done && report.flashTouched) {
    event.differingBytes = 0;
  }
  if (add) Add(event, pending);
  transfer.historyRow = event.id;
  transfer.imageBefore = pending.imageBefore;
  std::string joined;
  for (const std::string& problem : pending.problems) joined += (joined.empty() ? "" : "; ") + problem;
  transfer.historyProblem = joined;
}

std::string RecordVerify(const std::string& name, uint32_t deviceId, const TFlashBuf& read, const std::string& file,
                         uint32_t differing, uint32_t firstAddress) {
  if (!HistoryKept()) return {};
  HistoryEvent event;
  event.kind = HistoryKind::Verified;
  event.result = differing == 0 ? "matches" : "differs";
  event.cardName = name;
  event.deviceId = deviceId;
  event.imageBefore = Hash(read.data(), read.size());
  event.imageAfter = event.imageBefore;
  event.differingBytes = differing;
  if (differing != 0) event.firstAddress = firstAddress;
  event.file = file;
  return Record(event);
}

std::string ReadCardHistory(const std::string& since, std::vector<HistoryEvent>& events) {
  const std::string path = HistoryDatabasePath();
  if (path.empty()) {
    events.clear();
    return "no state folder holds a history (set " + std::string(StateFolderVariable) + ")";
  }
  return ReadHistory(path, since, events);
}

std::string LoadPreviousImage(const std::string& hash, TFlashBuf& image) {
  std::vector<uint8_t> bytes;
  if (std::string problem = LoadKeptImage(KeptImagesFolder(), hash, bytes); !problem.empty()) return problem;
  if (bytes.size() != image.size()) return "the kept image " + KeptImagePath(KeptImagesFolder(), hash) + " is not 32768 bytes";
  std::memcpy(image.data(), bytes.data(), image.size());
  return {};
}
