#include "frontend/transfer_text.h"

#include <ctime>

#include "card/hex_format.h"
#include "card/users.h"
#include "card/transfer_stop.h"
#include "platform/system_error.h"

namespace {

std::string SystemText(uint32_t code) { return SystemErrorText(static_cast<int>(code)); }

// A fragment for the middle of a sentence, without a full stop, so that the callers can go on
// after it.
std::string EarlierJournalText(const FlashVerifyReport& report) {
  return "its journal " + report.earlierJournal + " of a save on " + SavedAtText(report.earlierSavedAt) +
         " that did not finish";
}

}  // namespace

// Only a count of exactly 1 takes the singular verb. With count 3 and first 0x1F the text is "3
// bytes differ, the first at address 001F".
std::string DifferencesText(uint32_t count, uint32_t first, const char* verb, const char* verbPlural) {
  return std::to_string(count) + (count == 1 ? " byte " + std::string(verb) : " bytes " + std::string(verbPlural)) +
         ", the first at address " + UpperHex(first, 4);
}

std::string BitsNotTakenText(const BitsNotTaken& bits) {
  std::string text = "address " + UpperHex(bits.address, 4) + ": ";
  if (bits.stayOne != 0) text += "bits 0x" + UpperHex(bits.stayOne, 2) + " cannot be programmed (they stay 1)";
  if (bits.stayOne != 0 && bits.stayZero != 0) text += ", and ";
  if (bits.stayZero != 0) text += "bits 0x" + UpperHex(bits.stayZero, 2) + " cannot be erased (they stay 0)";
  return text;
}

std::string SavedAtText(int64_t secondsSinceEpoch) {
  const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  // localtime_r fills the caller's own struct, where localtime would hand out a buffer shared by
  // the whole process.
  std::tm local{};
  localtime_r(&time, &local);
  // A date with a four-digit year takes 19 characters and the closing NUL, so 32 bytes leave room
  // to spare.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string SignalName(int signal) {
  for (const StopSignalKind& stop : StopSignals) {
    if (stop.signal == signal) return stop.name;
  }
  return "signal " + std::to_string(signal);
}

std::string SaveFailureText(uint32_t code, const FlashVerifyReport& report) {
  const std::string journal =
      report.journalKept && !report.journalPath.empty()
          ? ". The flash the card must hold is kept in " + report.journalPath +
                "; the next start of the utility offers to finish the save from it"
          : std::string();
  const std::string failed = report.finishingInterruptedSave ? "Finishing the interrupted save to card failed"
                                                              : "Saving flash to card failed";
  switch (report.stoppedBefore) {
    case SaveStop::CardQuiet:
      return failed + ": the card stopped answering after its upper half was read; nothing was written to the card (" +
             SystemText(code) + ")";
    case SaveStop::ReadsDiffer:
      return failed + ": two reads of the card's upper half do not agree, " +
             DifferencesText(report.readDifferences, report.firstReadDifference) + "; nothing was written to the card";
    case SaveStop::JournalNotWritten:
      return failed + ": the journal of the save could not be written (" + report.journalProblem +
             "); nothing was written to the card";
    case SaveStop::JournalUnusable:
      return failed + ": its journal " + (report.earlierJournal.empty() ? report.journalPath : report.earlierJournal) +
             " cannot be used (" + (report.journalProblem.empty() ? SystemText(code) : report.journalProblem) +
             "); nothing was written to the card, and the journal is kept";
    case SaveStop::JournalOfOtherCard:
      return failed + ": its journal belongs to another card; nothing was written to the card";
    case SaveStop::JournalOfOtherUnit:
      return failed + ": the card's upper half does not match " + EarlierJournalText(report) +
             ", so another unit is in the slot; nothing was written to the card, and the journal " +
             (report.journalSetAside.empty() ? "is kept (" + report.journalProblem + ")"
                                             : "is set aside as " + report.journalSetAside) +
             " and never programmed";
    case SaveStop::UpperHalfErased:
      return failed + ": the card's upper half is blank, and " + EarlierJournalText(report) +
             " may hold this card's upper half (its save cut short after the erase) or another unit's (a blank "
             "unit put in the slot); nothing was written to the card";
    case SaveStop::CardLost:
      return failed + ": the card stopped answering before the erase (" + SystemText(code) +
             "); nothing was written to the card";
    case SaveStop::JournalNearMatch:
      return failed + ": " + DifferencesText(report.readDifferences, report.firstReadDifference, "contradicts",
                                             "contradict") +
             " in the card's upper half and " + EarlierJournalText(report) +
             ": the same unit with damaged bytes, or another unit of the same model. Nothing was written to the "
             "card, and the journal is kept";
    case SaveStop::JournalIndistinct:
      return failed + ": the upper half in " + EarlierJournalText(report) +
             " has nearly every bit clear and cannot show that this is its unit; nothing was written to the card, "
             "and the journal is kept";
    case SaveStop::JournalOfOtherUser:
      return failed + ": " + EarlierJournalText(report) + " was written by another user, " +
             DescribeUser(report.earlierJournalOwnerUid) + "; nothing was written to the card, and the journal is kept";
    case SaveStop::Declined:
      return "The interrupted save was not finished; nothing was written to the card, and its journal " +
             report.journalPath + " is kept";
    case SaveStop::Stopped:
      if (report.journalKept && !report.journalPath.empty()) {
        return failed + ": the program was asked to stop (" + SignalName(StopSignal()) +
               ") before the erase; nothing was written to the card. Its upper half, taken from an earlier journal, "
               "is kept in " + report.journalPath;
      }
      return failed + ": the program was asked to stop (" + SignalName(StopSignal()) +
             ") before the erase; nothing was written to the card";
    case SaveStop::None:
      break;
  }
  if (const std::optional<BitsNotTaken> bits = BitsNotTakenOf(report)) {
    // The card answered the read-back: no system error is behind this, and
    // finishing the save again programs the same bits. The journal stays
    // until the card holds what it says.
    const std::string kept = report.journalKept && !report.journalPath.empty()
                                 ? ". The flash the card must hold is kept in " + report.journalPath +
                                       " until the card holds it"
                                 : std::string();
    return failed + ": the card does not take every byte: " +
           DifferencesText(report.mismatches, report.firstAddress) + "; " + BitsNotTakenText(*bits) + kept;
  }
  if (report.mismatches > 0) {
    return failed + ": the card does not hold the image (" + SystemText(code) + "). " +
           DifferencesText(report.mismatches, report.firstAddress) + journal;
  }
  if (report.cardSilent) {
    return failed + ": the card stopped answering during the save and may have lost its content (" +
           SystemText(code) + ")" + journal;
  }
  if (report.flashTouched) return failed + " (" + SystemText(code) + ")" + journal;
  return failed + ": nothing was written to the card (" + SystemText(code) + ")";
}

std::string NotReachedText(const CardTransfer& transfer) {
  switch (transfer.outcome) {
    case TransferOutcome::Unidentified:
      return transfer.problem.empty()
                 ? "the card does not answer its identity query (" + SystemText(transfer.code) + ")"
                 : transfer.problem;
    // There is no fallback text here as there is for Unidentified: whoever sets these outcomes has
    // to fill in `problem`.
    case TransferOutcome::InUse:
    case TransferOutcome::LockFailed:
      return transfer.problem;
    case TransferOutcome::Stopped:
      return "the program was asked to stop (" + SignalName(StopSignal()) + ")";
    default:
      return {};
  }
}

std::string SaveNotesText(const FlashVerifyReport& report) {
  std::string notes;
  // Puts the line break before each line but the first, so the notes never end in an empty line.
  auto line = [&](const std::string& text) { notes += (notes.empty() ? "" : "\n") + text; };
  if (!report.journalSetAside.empty()) {
    line("The journal " + report.earlierJournal + " of an earlier save to this card on " +
         SavedAtText(report.earlierSavedAt) + " was not used for this unit and is set aside as " +
         report.journalSetAside + ".");
  }
  if (report.upperHalfFromJournal) {
    line("The upper half written back came from the journal of an earlier save to this card that did not finish.");
  }
  // Left out after an early stop, since texts such as the one for JournalNotWritten already quote
  // the problem.
  if (!report.journalProblem.empty() && report.stoppedBefore == SaveStop::None) line(report.journalProblem);
  return notes;
}
