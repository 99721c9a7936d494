#include "card/outcome_words.h"

#include <iterator>

#include "card/transfer_types.h"

namespace {

// In the order of CardOutcome (checked below).
constexpr OutcomeWords Table[] = {
    {CardOutcome::Verified, "verified", "ok", false},
    {CardOutcome::Read, "", "ok", false},
    {CardOutcome::SetAside, "set-aside", "ok", false},
    {CardOutcome::NoJournal, "", "ok", false},
    {CardOutcome::Unchanged, "unchanged", "unchanged", false},
    {CardOutcome::Started, "started", "", false},
    {CardOutcome::Matches, "matches", "ok", false},
    {CardOutcome::Differs, "differs", "differs", true},
    {CardOutcome::NotReached, "", "card-error", false},
    {CardOutcome::Stopped, "stopped", "stopped", false},
    {CardOutcome::Declined, "declined", "card-error", false},
    {CardOutcome::Refused, "refused", "card-error", false},
    {CardOutcome::Failed, "failed", "card-error", true},
    {CardOutcome::ReadFailed, "", "card-error", false},
    {CardOutcome::FileError, "", "file-error", false},
};

constexpr bool InOrder() {
  for (size_t i = 0; i < std::size(Table); ++i) {
    if (static_cast<size_t>(Table[i].outcome) != i) return false;
  }
  return std::size(Table) == static_cast<size_t>(CardOutcome::FileError) + 1;
}
static_assert(InOrder(), "one row for each CardOutcome, in its order");

}  // namespace

const OutcomeWords& WordsOf(CardOutcome outcome) { return Table[static_cast<size_t>(outcome)]; }

bool HistoryResultIsError(std::string_view result) {
  if (result.empty()) return false;
  for (const OutcomeWords& words : Table) {
    if (words.history == result) return words.error;
  }
  return false;
}

CardOutcome OutcomeOf(const CardTransfer& transfer) {
  switch (transfer.outcome) {
    case TransferOutcome::Done:
      switch (transfer.kind) {
        case TransferKind::Read: return CardOutcome::Read;
        case TransferKind::SetAsideJournal: return CardOutcome::SetAside;
        case TransferKind::Save:
        case TransferKind::FinishInterrupted: return CardOutcome::Verified;
      }
      return CardOutcome::Verified;
    case TransferOutcome::Unchanged: return CardOutcome::Unchanged;
    case TransferOutcome::NoJournal: return CardOutcome::NoJournal;
    case TransferOutcome::Unidentified:
    case TransferOutcome::InUse:
    case TransferOutcome::LockFailed: return CardOutcome::NotReached;
    case TransferOutcome::Stopped: return CardOutcome::Stopped;
    case TransferOutcome::Declined: return CardOutcome::Declined;
    case TransferOutcome::CardQuiet:
    case TransferOutcome::Failed:
      if (transfer.kind == TransferKind::Read) return CardOutcome::ReadFailed;
      if (transfer.report.flashTouched) return CardOutcome::Failed;
      // A save that a signal stopped before its erase is the signal's doing,
      // not the card's.
      return transfer.report.stoppedBefore == SaveStop::Stopped ? CardOutcome::Stopped : CardOutcome::Refused;
  }
  return CardOutcome::Failed;
}
