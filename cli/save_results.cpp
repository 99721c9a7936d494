#include "cli/save_results.h"

#include "cli/card_jobs.h"
#include "card/transfer_stop.h"
#include "frontend/transfer_text.h"
#include "history/sha256.h"

namespace {

// What the person at the card can do about a failed save.
QString WhatNext(const CardTransfer& transfer) {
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
  result.file = file;
  const FlashVerifyReport& report = transfer.report;
  result.journalSetAside = LocalText(report.journalSetAside);
  result.historyProblem = LocalText(transfer.historyProblem);
  result.imageBefore = QString::fromStdString(transfer.imageBefore);
  const QString notes = LocalText(SaveNotesText(report)).replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (NotReached(transfer, QStringLiteral("nothing was written"), result)) {
  } else if (transfer.outcome == TransferOutcome::Unchanged) {
    result.status = QStringLiteral("unchanged");
    result.differingBytes = 0;
    result.imageAfter = result.imageBefore;
    result.message = QStringLiteral("already holds %1; nothing written").arg(file);
  } else if (transfer.outcome != TransferOutcome::Done) {
    result.exitCode = ExitCardError;
    if (report.stoppedBefore == SaveStop::Stopped) {
      result.exitCode = 128 + StopSignal();
      result.status = QStringLiteral("stopped");
    }
    result.message = LocalText(SaveFailureText(transfer.code, report)) + WhatNext(transfer);
    if (report.journalKept) result.journal = LocalText(report.journalPath);
    if (!report.earlierJournal.empty() && !JournalChoicesText(transfer.card, report).isEmpty()) {
      result.journal = LocalText(report.earlierJournal);
    }
    if (report.mismatches > 0) {
      result.differingBytes = report.mismatches;
      result.firstAddress = report.firstAddress;
    }
  } else {
    result.differingBytes = 0;
    result.imageAfter = QString::fromStdString(Sha256Hex(transfer.image.data(), transfer.image.size()));
    result.message = QStringLiteral("written from %1 and verified").arg(file);
    if (!notes.isEmpty()) result.message += QStringLiteral(". ") + notes;
  }
  return result;
}
