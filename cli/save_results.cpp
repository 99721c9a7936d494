/*
 * Turns a finished save into the result its card is reported with. SaveResult first copies what
 * the transfer and its report recorded, then picks one of four endings from what
 * TakeTransferResult tells: never reached, unchanged, failed or written. WhatNext serves the
 * failed ending alone, adding advice to the message.
 */
#include "cli/save_results.h"

#include "cli/card_jobs.h"
#include "cli/image_files.h"
#include "history/sha256.h"

namespace {

// What the person at the card can do about a failed save.
QString WhatNext(const CardTransfer& transfer) {
  // Text from JournalChoicesText wins over the recover hint, so a message never carries both.
  const QString choices = JournalChoicesText(transfer.card, transfer.report);
  if (!choices.isEmpty()) return choices;
  const FlashVerifyReport& report = transfer.report;
  if (report.journalKept && !report.journalPath.empty()) {
    return QStringLiteral(" ('quillferflash-cli recover %1' finishes it now)").arg(transfer.card);
  }
  return {};
}

}  // namespace

CardResult SaveResult(const CardTransfer& transfer, const ListedCard& card, const QString& file) {
  CardResult result = ResultFor(card);
  result.file = ShownFile(file);
  const FlashVerifyReport& report = transfer.report;
  result.journalSetAside = LocalText(report.journalSetAside);
  result.historyProblem = LocalText(transfer.historyProblem);
  result.imageBefore = QString::fromStdString(transfer.imageBefore);
  result.erased = report.flashTouched;
  const TransferResult told = TakeTransferResult(transfer, result);
  if (!told.reason.empty()) {
    // The card was never reached: the sentence says why and that nothing was written.
  } else if (told.outcome == CardOutcome::Unchanged) {
    result.differingBytes = 0;
    result.imageAfter = result.imageBefore;
    result.message = QStringLiteral("already holds %1; nothing written").arg(ImageSource(file));
  } else if (!told.success) {
    result.message += WhatNext(transfer);
    // Set before the earlier-journal test below, which may replace this path.
    if (report.journalKept) result.journal = LocalText(report.journalPath);
    // A save that stopped before its erase over an earlier journal names that one.
    if (!report.earlierJournal.empty() && report.stoppedBefore != SaveStop::None &&
        !JournalChoicesText(transfer.card, report).isEmpty()) {
      result.journal = LocalText(report.earlierJournal);
    }
    // With no mismatches counted, differingBytes is not set to 0 here, so a failure is not given
    // the count a verified save gets.
    if (report.mismatches > 0) {
      result.differingBytes = report.mismatches;
      result.firstAddress = report.firstAddress;
    }
  } else {
    result.differingBytes = 0;
    result.imageAfter = QString::fromStdString(Sha256Hex(transfer.image.data(), transfer.image.size()));
    result.message = QStringLiteral("written from %1 and verified").arg(ImageSource(file));
    // Notes may span lines; joined by spaces, "a\nb" is added as ". a b" and brings no line break
    // into the message.
    const QString notes = LocalText(told.notes).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!notes.isEmpty()) result.message += QStringLiteral(". ") + notes;
  }
  return result;
}
