#include "card/outcome_words.h"

#include <iterator>

#include "card/transfer_types.h"

namespace {

// In the order of CardOutcome (checked below).
constexpr OutcomeWords Table[] = {
    {CardOutcome::Verified, "verified", "ok"},
    {CardOutcome::Read, "", "ok"},
    {CardOutcome::SetAside, "set-aside", "ok"},
    {CardOutcome::NoJournal, "", "ok"},
    {CardOutcome::Unchanged, "unchanged", "unchanged"},
    {CardOutcome::Started, "started", ""},
    {CardOutcome::Matches, "matches", "ok"},
    {CardOutcome::Differs, "differs", "differs"},
    {CardOutcome::NotReached, "", "card-error"},
    {CardOutcome::Stopped, "stopped", "stopped"},
    {CardOutcome::Declined, "declined", "card-error"},
    {CardOutcome::Refused, "refused", "card-error"},
    {CardOutcome::Failed, "failed", "card-error"},
    {CardOutcome::ReadFailed, "", "card-error"},
    {CardOutcome::FileError, "", "file-error"},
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
