#include "card/transfer.h"


#include <cerrno>
#include <memory>

#include "card/card_history.h"
#include "card/card_identity.h"
#include "card/flash_protocol.h"
#include "card/journal.h"
#include "card/platform.h"
#include "card/save_finish.h"
#include "card/save_steps.h"
#include "card/step_driver.h"
#include "card/transfer_stop.h"
#include "platform/system_error.h"

namespace {

// The card's lock, tried until it is free, the wait is over or the program
// is asked to stop. The other cards are served meanwhile.
FlashStep<std::unique_ptr<CardLock>> TakeLock(CardRun& run, std::chrono::milliseconds wait) {
  const int64_t deadline = QueryPerfCounter() + QueryPerfFrequency() / 1000 * static_cast<int64_t>(wait.count());
  for (;;) {
    auto lock = std::make_unique<CardLock>(run.identity);
    if (lock->Result() != CardLock::Outcome::Busy || StopRequested() || CounterIsPast(QueryPerfCounter(), deadline)) {
      co_return lock;
    }
    co_await PauseStep{run, CardLockRetryMilliseconds};
  }
}

// Whether the lock let the transfer go on; otherwise the result says why not.
bool Holds(const CardLock& lock, CardTransfer& transfer) {
  switch (lock.Result()) {
    case CardLock::Outcome::Held:
      return true;
    case CardLock::Outcome::Busy:
      transfer.outcome = StopRequested() ? TransferOutcome::Stopped : TransferOutcome::InUse;
      transfer.code = EBUSY;
      break;
    case CardLock::Outcome::Failed:
      transfer.outcome = TransferOutcome::LockFailed;
      transfer.code = EIO;
      break;
  }
  transfer.problem = lock.Problem();
  return false;
}

FlashStep<void> ReadCard(CardRun& run, CardTransfer& transfer) {
  TFlashBuf read;
  if (!co_await ReadFlashRange(run, read.data(), FlashHalfSize - 1, 0, FlashPhase::Reading, Stoppable::Yes) &&
      run.lost == 0) {
    transfer.outcome = TransferOutcome::Stopped;
    transfer.code = EINTR;
    co_return;
  }
  // A card that does not answer reads as all ones, which is also a blank
  // card: the driver's error, or else its identity query, tells them apart.
  const uint32_t reason = CheckCardAnswers(run.card);
  if (run.lost != 0 || reason != 0) {
    transfer.outcome = TransferOutcome::CardQuiet;
    transfer.code = reason != 0 ? reason : run.lost;
    co_return;
  }
  transfer.image = read;
  transfer.outcome = TransferOutcome::Done;
}

// A save that asks for it reads the card's image first: to keep it for
// putting the card back, and to leave a card alone that already holds the
// image.
FlashStep<void> SaveSteps(CardRun& run, CardTransfer& transfer, const TransferSettings& settings);

TransferOutcome SaveOutcome(uint32_t code, const FlashVerifyReport& report) {
  if (code == 0) return TransferOutcome::Done;
  if (report.stoppedBefore == SaveStop::Stopped) return TransferOutcome::Stopped;
  if (report.stoppedBefore == SaveStop::Declined) return TransferOutcome::Declined;
  return TransferOutcome::Failed;
}

// The card's journal, looked for only while the card is held: a save that is
// still running holds the card, so its journal is never taken for one that
// was cut short. A journal that cannot be looked at may be waiting: the
// steps that read or move it say why it cannot be used.
bool FindJournal(const CardRun& run, CardTransfer& transfer) {
  transfer.journal = CardJournalPath(run.identity);
  uint32_t error = 0;
  if (LookForJournal(transfer.journal, error) == JournalPresence::Absent) {
    transfer.outcome = TransferOutcome::NoJournal;
    transfer.code = 0;
    return false;
  }
  return true;
}

// A card whose transfer ends, however it ends, no longer holds up the others
// at the gate before their erase.
struct GateLeaver {
  CardRun& run;
  ~GateLeaver() { LeaveEraseGate(run); }
};

FlashStep<void> TransferSteps(CardRun& run, CardTransfer& transfer, const TransferSettings& settings) {
  const GateLeaver leaver{run};
  // Who the card is decides which lock and which journal are its own.
  if (const uint32_t reason = IdentifyCard(run)) {
    transfer.outcome = TransferOutcome::Unidentified;
    transfer.code = reason;
    transfer.problem = "the card does not answer its identity query (" + SystemErrorText(static_cast<int>(reason)) + ")";
    co_return;
  }
  const std::unique_ptr<CardLock> lock = co_await TakeLock(run, settings.lockWait);
  if (!Holds(*lock, transfer)) co_return;
  if (StopRequested()) {
    transfer.outcome = TransferOutcome::Stopped;
    transfer.code = EINTR;
    co_return;
  }
  BeginTransferHistory(run, transfer);
  switch (transfer.kind) {
    case TransferKind::Read:
      co_await ReadCard(run, transfer);
      break;
    case TransferKind::Save:
      co_await SaveSteps(run, transfer, settings);
      break;
    case TransferKind::FinishInterrupted:
      if (!FindJournal(run, transfer)) break;
      transfer.code = co_await FinishSaveSteps(run, transfer.journal, settings.ask, transfer.report);
      transfer.outcome = SaveOutcome(transfer.code, transfer.report);
      break;
    case TransferKind::SetAsideJournal:
      if (!FindJournal(run, transfer)) break;
      transfer.code = SetJournalAside(transfer.journal, transfer.report.journalSetAside);
      transfer.outcome = transfer.code == 0 ? TransferOutcome::Done : TransferOutcome::Failed;
      break;
  }
  EndTransferHistory(run, transfer);
}

FlashStep<void> SaveSteps(CardRun& run, CardTransfer& transfer, const TransferSettings& settings) {
  if (!transfer.keepImageBefore) {
    transfer.code = co_await SaveToCardSteps(run, transfer.image, settings.ask, transfer.report);
    transfer.outcome = SaveOutcome(transfer.code, transfer.report);
    co_return;
  }
  TFlashBuf before;
  if (!co_await ReadFlashRange(run, before.data(), FlashHalfSize - 1, 0, FlashPhase::Reading, Stoppable::Yes)) {
    if (run.lost != 0) {
      // Nothing it read is data; nothing is written to it.
      transfer.outcome = TransferOutcome::CardQuiet;
      transfer.code = run.lost;
      transfer.report.stoppedBefore = SaveStop::CardLost;
      co_return;
    }
    transfer.outcome = TransferOutcome::Stopped;
    transfer.code = EINTR;
    transfer.report.stoppedBefore = SaveStop::Stopped;
    co_return;
  }
  // All ones is also what a card that does not answer reads as; the save's
  // own identity queries deal with such a card.
  const bool answers = CheckCardAnswers(run.card) == 0;
  if (answers) NoteImageBefore(run, before);
  // A card with a journal of an earlier save is never passed over: its upper
  // half may be the half-restored one, and the save decides about the journal.
  uint32_t lookupError = 0;
  const bool hasJournal =
      answers && LookForJournal(CardJournalPath(run.identity), lookupError) != JournalPresence::Absent;
  if (transfer.skipUnchanged && answers && !hasJournal && before == transfer.image) {
    transfer.outcome = TransferOutcome::Unchanged;
    transfer.code = 0;
    co_return;
  }
  transfer.code = co_await SaveToCardSteps(run, transfer.image, settings.ask, transfer.report);
  transfer.outcome = SaveOutcome(transfer.code, transfer.report);
}

}  // namespace

void RunTransfers(std::vector<CardTransfer>& transfers, const TransferSettings& settings) {
  // However the transfers end, their rows are in the history (or their
  // problems said) when this returns.
  std::vector<CardRun> runs(transfers.size());
  struct Batch {
    std::vector<CardTransfer>& transfers;
    const std::vector<CardRun>& runs;
    Batch(std::vector<CardTransfer>& t, const std::vector<CardRun>& r) : transfers(t), runs(r) { BeginHistoryBatch(); }
    ~Batch() { EndHistoryBatch(transfers, runs); }
  } batch(transfers, runs);
  std::vector<FlashStep<void>> steps;
  steps.reserve(transfers.size());
  std::vector<CardRun*> driven;
  // With someone to ask, every question of the batch comes before any erase.
  EraseGate gate;
  const bool gated = settings.ask && transfers.size() > 1;
  gate.before.store(static_cast<int>(transfers.size()));
  for (size_t i = 0; i < transfers.size(); ++i) {
    runs[i].card = transfers[i].card;
    if (gated) runs[i].gate = &gate;
    runs[i].progress = transfers[i].progress;
    steps.push_back(TransferSteps(runs[i], transfers[i], settings));
    runs[i].resumeAt = steps[i].Start();
    driven.push_back(&runs[i]);
  }
  // A question for the person at the card is asked on the caller's thread (a
  // window's, which alone may show it), one at a time: with someone to ask,
  // the cards stay on this thread.
  DriveCards(driven, settings.ask ? DrivingThreads::CallingOnly : DrivingThreads::AsNeeded);
  // A step that threw (the driver library, or no memory) has ended its own
  // card's transfer and released its lock; the others ran to their ends. The
  // first such error goes to the caller.
  for (FlashStep<void>& step : steps) step.Result();
}

void RunTransfer(CardTransfer& transfer, const TransferSettings& settings) {
  std::vector<CardTransfer> one(1);
  one[0] = std::move(transfer);
  RunTransfers(one, settings);
  transfer = std::move(one[0]);
}
