// write CARD [CARD...] FILE: the guarded erase and programming of each card
// with its file's image, all cards at once, each with its own read-back and
// result. One card's failure neither stops nor undoes the others.
#include "card/flash_erase.h"
#include "card/transfer_stop.h"
#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/targets.h"
#include "cli/terminal_question.h"
#include "frontend/transfer_text.h"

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

int WriteCommand(const CliOptions& options) {
  const QString command = QStringLiteral("write");
  Targets targets;
  if (const int code = ResolveTargets(command, options, FilePerCard::Optional, targets); code != ExitSuccess) {
    return code;
  }
  std::vector<TFlashBuf> images;
  if (QString problem; !LoadTargetImages(targets, images, problem)) {
    return ReportFailure(command, ExitFileError, problem + QStringLiteral("; nothing was written"), options);
  }
  if (!options.yes) {
    if (!CanAskOnTerminal() || targets.file == QStringLiteral("-")) {
      return ReportFailure(command, ExitUsage,
                           QStringLiteral("write erases the card: give --yes to confirm it when no one can be asked; "
                                          "nothing was written"),
                           options);
    }
    QStringList cards;
    for (const int32_t card : targets.chosen) cards << DescribeCard(targets.cards[static_cast<size_t>(card)]);
    if (!AskOnTerminal(QStringLiteral("Erase and reprogram %1 from %2? The lower half of the flash is replaced.")
                           .arg(cards.join(QStringLiteral(", ")), targets.file))) {
      return ReportFailure(command, ExitUsage, QStringLiteral("not confirmed; nothing was written"), options);
    }
  }

  EraseAllowed.assign(targets.cards.size(), false);
  std::vector<CardTransfer> transfers = TransfersFor(targets.chosen, TransferKind::Save);
  for (size_t i = 0; i < transfers.size(); ++i) {
    transfers[i].image = images[i];
    AllowFlashErase(transfers[i].card);
  }
  // No one is asked in the middle of a write: a card whose journal cannot be
  // told to be its own is refused and left for 'recover'.
  RunCardTransfers(transfers, TransferSettings{.lockWait = options.wait, .ask = {}}, options);

  std::vector<CardResult> results;
  for (const CardTransfer& transfer : transfers) {
    CardResult result = ResultFor(targets.cards[static_cast<size_t>(transfer.card)]);
    result.file = FileForCard(targets.file, transfer.card);
    const FlashVerifyReport& report = transfer.report;
    result.journalSetAside = LocalText(report.journalSetAside);
    const QString notes = LocalText(SaveNotesText(report)).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (NotReached(transfer, QStringLiteral("nothing was written"), result)) {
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
      result.message = QStringLiteral("written from %1 and verified").arg(result.file);
      if (!notes.isEmpty()) result.message += QStringLiteral(". ") + notes;
    }
    results.push_back(result);
  }
  return ReportResults(command, results, options);
}
