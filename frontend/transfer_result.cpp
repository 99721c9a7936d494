#include "frontend/transfer_result.h"

#include "frontend/transfer_text.h"
#include "platform/system_error.h"

namespace {

// What is left undone on a card that was never reached.
std::string NothingDone(TransferKind kind) {
  switch (kind) {
    case TransferKind::Read: return "nothing was read";
    case TransferKind::Save: return "nothing was written";
    case TransferKind::FinishInterrupted:
    case TransferKind::SetAsideJournal: return "nothing was written, and any journal is kept";
  }
  // Reached only when `kind` matches no case above; running off the end of a function that returns
  // a string would be undefined behaviour.
  return "nothing was written";
}

std::string DoneText(const CardTransfer& transfer) {
  const FlashVerifyReport& report = transfer.report;
  switch (transfer.kind) {
    case TransferKind::Read: return "the image was read from the card";
    case TransferKind::Save: return "the image was written to the card and verified";
    case TransferKind::FinishInterrupted: {
      std::string text = "finished the save of " + SavedAtText(report.earlierSavedAt) + " from " + transfer.journal +
                         " and verified it; the journal is removed";
      if (!report.journalProblem.empty()) text += " (" + report.journalProblem + ")";
      return text;
    }
    case TransferKind::SetAsideJournal:
      return "the journal " + transfer.journal + " is set aside as " + report.journalSetAside +
             " and will not be programmed; the card was not touched";
  }
  return {};
}

// A read never gets here, because DescribeTransfer words its failure itself. Setting a journal
// aside needs its own sentence, since SaveFailureText speaks of a save to the card.
std::string FailedText(const CardTransfer& transfer) {
  if (transfer.kind == TransferKind::SetAsideJournal) {
    return "the journal " + transfer.journal + " could not be set aside (" +
           SystemErrorText(static_cast<int>(transfer.code)) + "); the card was not touched";
  }
  return SaveFailureText(transfer.code, transfer.report);
}

// The window's own commands: Load From Card (a read), Save To Card (a save),
// and at start-up the finishing of an interrupted save.
std::string WindowLine(const CardTransfer& transfer, const TransferResult& told) {
  switch (transfer.kind) {
    case TransferKind::Read:
      if (told.success) return "Loaded flash from card.";
      if (told.reason.empty()) {
        return "Loading flash from card failed: the card does not answer (" +
               SystemErrorText(static_cast<int>(transfer.code)) + "); the image in memory is kept";
      }
      return "Loading flash from card failed: " + told.reason + "; nothing was read, and the image in memory is kept";
    case TransferKind::Save:
      if (told.success) return "Saved flash to card.";
      if (told.reason.empty()) return told.message;
      return "Saving flash to card failed: " + told.reason + "; nothing was written to the card";
    case TransferKind::FinishInterrupted:
      switch (told.outcome) {
        case CardOutcome::Verified:
        case CardOutcome::Unchanged:
          return "Finished the interrupted save: the card holds the saved flash.";
        case CardOutcome::NoJournal:
          return "Its journal is gone: the save finished meanwhile.";
        case CardOutcome::Declined:
          return "The save was not finished; its journal is kept and offered again at the next start.";
        case CardOutcome::NotReached:
        case CardOutcome::Stopped:
          if (told.reason.empty()) break;  // stopped on the way: the sentence of the failure says so
          return "The save was not finished: " + told.reason +
                 ". Nothing was written to the card; the journal is kept and offered again at the next start.";
        default:
          break;
      }
      return told.message;
    case TransferKind::SetAsideJournal:
      break;
  }
  return told.message;
}

}  // namespace

TransferResult DescribeTransfer(const CardTransfer& transfer) {
  TransferResult result;
  if (transfer.kind == TransferKind::Save || transfer.kind == TransferKind::FinishInterrupted) {
    result.notes = SaveNotesText(transfer.report);
  }
  result.reason = NotReachedText(transfer);
  switch (transfer.outcome) {
    case TransferOutcome::Done:
      result.message = DoneText(transfer);
      break;
    case TransferOutcome::Unchanged:
      result.message = "the card already holds the image; nothing was written";
      break;
    case TransferOutcome::NoJournal:
      result.message = "no save to this card is waiting to be finished";
      break;
    case TransferOutcome::Unidentified:
    case TransferOutcome::InUse:
    case TransferOutcome::LockFailed:
      result.message = result.reason + "; " + NothingDone(transfer.kind);
      break;
    case TransferOutcome::Stopped:
      result.message = result.reason + "; " + NothingDone(transfer.kind);
      break;
    case TransferOutcome::Declined:
      result.message = "not confirmed; nothing was written, and the journal " + transfer.journal + " is kept";
      break;
    case TransferOutcome::CardQuiet:
    case TransferOutcome::Failed:
      if (transfer.kind == TransferKind::Read) {
        result.message = "the card stopped answering during the read (" +
                         SystemErrorText(static_cast<int>(transfer.code)) + ")";
      } else {
        result.message = FailedText(transfer);
      }
      break;
  }
  result.outcome = OutcomeOf(transfer);
  switch (result.outcome) {
    case CardOutcome::Verified:
    case CardOutcome::Read:
    case CardOutcome::SetAside:
    case CardOutcome::NoJournal:
    case CardOutcome::Unchanged:
    case CardOutcome::Matches:
      result.success = true;
      result.exitClass = ExitClass::Success;
      break;
    case CardOutcome::Declined:
      result.exitClass = ExitClass::NotConfirmed;
      break;
    case CardOutcome::Stopped:
      result.exitClass = ExitClass::Stopped;
      break;
    default:
      result.exitClass = ExitClass::CardError;
      break;
  }
  result.word = WordsOf(result.outcome).status;
  result.windowLine = WindowLine(transfer, result);
  if (!transfer.historyProblem.empty()) result.historyLine = "The history was not written: " + transfer.historyProblem;
  return result;
}
