#include "card/card_history.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "card/step.h"
#include "card/users.h"
#include "card/outcome_words.h"
#include "card/state_folder_access.h"
#include "card/state_folders.h"
#include "card/transfer_types.h"
#include "history/history_db.h"
#include "history/image_store.h"
#include "history/sha256.h"
#include "history/system_journal.h"

namespace {

// Named in cmake/Install.cmake, for the package's purge too.
constexpr const char* DatabaseName = QF_HISTORY_FILE;
constexpr const char* ImagesFolderName = QF_HISTORY_IMAGES;

}  // namespace

// What is known of one card's transfer while it runs. Only the card's own
// steps touch it (one thread at a time); `outcome` is shared with the rows'
// writer, under Guard.
struct TransferHistory {
  TransferKind kind = TransferKind::Read;
  std::chrono::steady_clock::time_point start;
  // Whether something of the card was read or is about to be written: a save
  // refused before that adds no row.
  bool worthARow = false;
  bool ended = false;
  bool haveBefore = false;
  TFlashBuf before{};
  std::string imageBefore;
  std::string upperBefore;
  std::string imageAfter;  // what the save writes, or the journal holds
  std::string upperAfter;
  // What the rows' writer finds out about the transfer's rows, read once the
  // batch is over.
  struct Rows {
    std::vector<std::string> problems;
    int64_t row = 0;
    std::atomic<int> queued{0};  // rows queued and not yet added (or given up)
  };
  std::shared_ptr<Rows> outcome = std::make_shared<Rows>();
};

namespace {

// Transfers of several cards may run on several threads.
std::mutex Guard;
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

// Who writes: the same for every row of this process.
void FillWho(HistoryEvent& event) {
  static const std::string host = HostName();
  static const uid_t uid = getuid();
  static const std::string user = UserToName(uid);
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
  SendToSystemJournal(event, HistoryResultIsError(event.result));
  return problem;
}

// The rows of the transfers that run add themselves on a thread of their own,
// in the order they were queued: the thread that drives the cards never waits
// for the database, which every member of the group can hold locked or fill
// with slow work, and a stop is never held up by it. Once one row could not
// be added, the batch's later rows are not tried (each would wait as long
// again); they carry the first row's problem, and still go to the system
// journal. The batch ends with the transfers, once every row is in.
class RowWriter {
 public:
  void BeginBatch() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (batches_++ > 0) return;
    quit_ = false;
    failed_.clear();
  }
  // Whether every row was added (or given up) in time. Each statement has its
  // deadline, but a read from a file that never answers (a FIFO put in the
  // place of the database after it was checked) has none: after
  // HistoryBatchEndMilliseconds the writer is left behind, and a later batch
  // starts another.
  bool EndBatch() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (batches_ == 0 || --batches_ > 0) return true;
    if (!thread_.joinable()) return true;  // a batch of reads, which add no row
    quit_ = true;
    wake_.notify_all();
    const uint64_t generation = generation_;
    const bool ended = done_.wait_for(hold, std::chrono::milliseconds(HistoryBatchEndMilliseconds),
                                      [&] { return ended_ == generation; });
    std::thread ending = std::move(thread_);
    if (!ended) {
      // The writer left behind counts for nothing from here on, nor do the
      // rows it did not reach: the batch says they may be missing.
      ++generation_;
      jobs_.clear();
      waiting_ = 0;
    }
    hold.unlock();
    if (ended) {
      ending.join();
    } else {
      ending.detach();
    }
    return ended;
  }
  // Adds `event` on the writer's thread, or at once when no batch runs, and
  // gives its problems and row to `outcome`.
  void Add(HistoryEvent event, const std::shared_ptr<TransferHistory::Rows>& outcome, bool endsTransfer) {
    // `queued`: run by the writer, for a batch (whose end may have begun).
    auto job = [this, event = std::move(event), outcome, endsTransfer](bool queued) mutable {
      std::string problem;
      std::string failed;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        failed = failed_;
      }
      if (failed.empty()) {
        problem = Record(event);
      } else {
        FillWho(event);
        SendToSystemJournal(event, HistoryResultIsError(event.result));
        problem = failed;
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!problem.empty() && failed_.empty() && queued) failed_ = problem;
      }
      std::lock_guard<std::mutex> hold(Guard);
      if (!problem.empty()) outcome->problems.push_back(problem);
      if (endsTransfer) outcome->row = event.id;
      outcome->queued.fetch_sub(1);
    };
    outcome->queued.fetch_add(1);
    std::unique_lock<std::mutex> hold(mutex_);
    if (batches_ > 0) ++waiting_;
    if (batches_ == 0) {
      hold.unlock();
      job(false);
      return;
    }
    jobs_.emplace_back(std::move(job));
    if (!thread_.joinable()) {
      // The batch's writer starts with its first row.
      const uint64_t generation = ++generation_;
      thread_ = std::thread([this, generation] { Run(generation); });
    }
    hold.unlock();
    wake_.notify_all();
  }

  bool RowsWaiting() {
    std::lock_guard<std::mutex> hold(mutex_);
    return waiting_ > 0;
  }

 private:
  void Run(uint64_t generation) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return quit_ || !jobs_.empty() || generation_ != generation; });
      // A writer left behind stops as soon as it gets back.
      if (generation_ != generation) return;
      if (jobs_.empty()) break;
      std::function<void(bool)> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job(true);
      hold.lock();
      if (generation_ == generation) --waiting_;
    }
    ended_ = generation;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void(bool)>> jobs_;
  std::thread thread_;
  int batches_ = 0;
  bool quit_ = false;
  uint64_t generation_ = 0;  // of the writer that serves the batch
  uint64_t ended_ = 0;       // the last writer that ended
  std::string failed_;
  int waiting_ = 0;  // rows queued or being added
};

// Never destroyed: a program that exits while a batch runs (a window closed
// in the middle of a save) must not end in a joinable thread's destructor.
RowWriter& Writer() {
  static RowWriter* const writer = new RowWriter;
  return *writer;
}

const char* HistoryWord(CardOutcome outcome) { return WordsOf(outcome).history; }

void Add(const HistoryEvent& event, const TransferHistory& record, bool endsTransfer = false) {
  Writer().Add(event, record.outcome, endsTransfer);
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

void BeginTransferHistory(CardRun& run, const CardTransfer& transfer) {
  run.history.reset();
  if (!HistoryKept() || transfer.kind == TransferKind::Read) return;
  run.history = std::make_shared<TransferHistory>();
  run.history->kind = transfer.kind;
  run.history->start = std::chrono::steady_clock::now();
  // The card's journal is named for the card, and the save checks that it
  // names it inside too: a finish or a setting aside concerns the card.
  run.history->worthARow = transfer.kind != TransferKind::Save;
}

void NoteImageBefore(CardRun& run, const TFlashBuf& before) {
  TransferHistory* const record = run.history.get();
  if (record == nullptr) return;
  record->worthARow = true;
  record->haveBefore = true;
  record->before = before;
  record->imageBefore = Hash(before.data(), before.size());
}

void NoteIntendedFlash(CardRun& run, const TWholeFlash& intended) {
  TransferHistory* const record = run.history.get();
  if (record == nullptr) return;
  record->imageAfter = Hash(intended.data(), FlashHalfSize);
  record->upperAfter = Hash(intended.data() + FlashHalfSize, FlashHalfSize);
  // A save keeps the upper half the card holds (or the one an earlier
  // journal held for it); a finish writes the journal's whole flash.
  if (record->kind == TransferKind::Save) {
    record->worthARow = true;
    record->upperBefore = record->upperAfter;
  }
}

void KeepImageBefore(CardRun& run) {
  const TransferHistory* const record = run.history.get();
  if (record == nullptr || !record->haveBefore) return;
  const StateFolder folder = CurrentStateFolders().journals;
  if (folder.path.empty()) return;
  std::string problem = KeepImage(KeptImagesFolder(), StateFileMode(folder), record->imageBefore,
                                  record->before.data(), record->before.size());
  if (problem.empty()) return;
  std::lock_guard<std::mutex> hold(Guard);
  record->outcome->problems.push_back("cannot keep the image the card held: " + problem);
}

void NoteSaveStarting(CardRun& run) {
  const TransferHistory* const record = run.history.get();
  if (record == nullptr) return;
  HistoryEvent event;
  event.kind = HistoryKind::SaveStarted;
  event.result = HistoryWord(CardOutcome::Started);
  event.cardName = run.identity.name;
  event.deviceId = run.identity.deviceId;
  event.imageBefore = record->imageBefore;
  event.imageAfter = record->imageAfter;
  event.upperBefore = record->upperBefore;
  event.upperAfter = record->upperBefore;
  Add(event, *record);
}

bool HistoryRowsWaiting(const CardRun& run) {
  if (run.history == nullptr) return false;
  // Every row of the batch, not only the card's: the cards of a rack that
  // passed their gate together wait for the same moment and so go on to their
  // erases together, as they would without a history.
  return Writer().RowsWaiting();
}

void EndTransferHistory(CardRun& run, CardTransfer& transfer) {
  TransferHistory* const record = run.history.get();
  if (record == nullptr) return;
  // What the rows' writer finds out is collected when the batch ends.
  record->ended = true;
  transfer.imageBefore = record->imageBefore;
  if (!record->worthARow) return;
  const FlashVerifyReport& report = transfer.report;
  const auto elapsed = std::chrono::steady_clock::now() - record->start;

  HistoryEvent event;
  event.cardName = run.identity.name;
  event.deviceId = run.identity.deviceId;
  event.imageBefore = record->imageBefore;
  event.upperBefore = record->upperBefore;
  event.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  event.file = transfer.file;
  event.journal = transfer.journal;
  event.result = HistoryWord(OutcomeOf(transfer));

  if (!report.journalSetAside.empty() && transfer.kind != TransferKind::SetAsideJournal) {
    HistoryEvent aside = event;
    aside.kind = HistoryKind::JournalSetAside;
    aside.result = HistoryWord(CardOutcome::SetAside);
    aside.journal = report.journalSetAside;
    aside.detail = "the journal " + report.earlierJournal + " was moved aside as " + report.journalSetAside;
    Add(aside, *record);
  }

  bool add = true;
  switch (transfer.kind) {
    case TransferKind::Read:
      add = false;
      break;
    case TransferKind::Save:
      if (transfer.outcome == TransferOutcome::Unchanged) {
        event.kind = HistoryKind::Unchanged;
        event.imageAfter = record->imageBefore;
      } else if (report.flashTouched) {
        event.kind = HistoryKind::SaveFinished;
        event.imageAfter = record->imageAfter;
        event.upperAfter = record->upperAfter;
      } else {
        event.kind = HistoryKind::SaveStopped;
        event.imageAfter = record->imageBefore;
        event.detail = report.journalProblem;
      }
      break;
    case TransferKind::FinishInterrupted:
      // A journal that was not there, or a finish declined, left the card as it was.
      add = report.flashTouched;
      event.kind = HistoryKind::JournalFinished;
      event.imageAfter = record->imageAfter;
      event.upperAfter = record->upperAfter;
      event.upperBefore.clear();
      break;
    case TransferKind::SetAsideJournal:
      add = transfer.outcome == TransferOutcome::Done;
      event.kind = HistoryKind::JournalDiscarded;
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
  if (add) Add(event, *record, true);
}

void BeginHistoryBatch() {
  if (HistoryKept()) Writer().BeginBatch();
}

void EndHistoryBatch(std::vector<CardTransfer>& transfers, const std::vector<CardRun>& runs) {
  if (!HistoryKept()) return;
  const bool inTime = Writer().EndBatch();
  for (size_t i = 0; i < transfers.size() && i < runs.size(); ++i) {
    // A transfer that ended before its card was held, or by an exception,
    // has no rows to account for.
    if (runs[i].history == nullptr || !runs[i].history->ended) continue;
    CardTransfer& transfer = transfers[i];
    const std::shared_ptr<TransferHistory::Rows>& outcome = runs[i].history->outcome;
    std::lock_guard<std::mutex> hold(Guard);
    if (!inTime && outcome->queued.load() > 0) {
      outcome->problems.push_back("the history did not answer within " +
                                  std::to_string(HistoryBatchEndMilliseconds / 1000) + " s; rows may be missing");
    }
    transfer.historyRow = outcome->row;
    std::string joined;
    std::vector<std::string> said;
    for (const std::string& problem : outcome->problems) {
      if (std::find(said.begin(), said.end(), problem) != said.end()) continue;  // each problem once
      said.push_back(problem);
      joined += (joined.empty() ? "" : "; ") + problem;
    }
    transfer.historyProblem = joined;
  }
}

std::string RecordVerify(const CardId& identity, const TFlashBuf& read, const std::string& file, uint32_t differing,
                         uint32_t firstAddress) {
  if (!HistoryKept()) return {};
  HistoryEvent event;
  event.kind = HistoryKind::Verified;
  event.result = HistoryWord(differing == 0 ? CardOutcome::Matches : CardOutcome::Differs);
  event.cardName = identity.name;
  event.deviceId = identity.deviceId;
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

std::string LoadPreviousImage(const std::string& hash, TFlashBuf& image, uid_t& keptBy) {
  std::vector<uint8_t> bytes;
  if (std::string problem = LoadKeptImage(KeptImagesFolder(), hash, image.size(), bytes, keptBy); !problem.empty()) {
    return problem;
  }
  std::memcpy(image.data(), bytes.data(), image.size());
  return {};
}
