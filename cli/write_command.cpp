// write CARD [CARD...] FILE: the guarded erase and programming of each card
// with its file's image, all cards at once, each with its own read-back and
// result. One card's failure neither stops nor undoes the others. A card that
// already holds its image is left alone (unchanged) unless --force.
#include "card/save.h"
#include "card/transfer_stop.h"
#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/save_results.h"
#include "history/sha256.h"
#include "cli/targets.h"
#include "cli/terminal_question.h"
#include "frontend/file_name.h"
#include "frontend/transfer_text.h"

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
  // A damaged or wrong copy of the file never reaches a card.
  if (!options.sha256.isEmpty()) {
    for (size_t i = 0; i < images.size(); ++i) {
      const QString hash = QString::fromStdString(Sha256Hex(images[i].data(), images[i].size()));
      if (hash == options.sha256) continue;
      return ReportFailure(command, ExitFileError,
                           QStringLiteral("%1 has the SHA-256 %2, not %3; nothing was written")
                               .arg(ImageSource(FileForCard(targets.file, targets.chosen[i])), hash, options.sha256),
                           options);
    }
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
                           .arg(cards.join(QStringLiteral(", ")), ImageSource(targets.file)))) {
      return ReportFailure(command, ExitUsage, QStringLiteral("not confirmed; nothing was written"), options);
    }
  }

  const ErasePermissionsScope permissions(targets.cards.size());
  std::vector<CardTransfer> transfers = TransfersFor(targets.chosen, TransferKind::Save);
  for (size_t i = 0; i < transfers.size(); ++i) {
    transfers[i].image = images[i];
    transfers[i].keepImageBefore = true;
    transfers[i].skipUnchanged = !options.force;
    transfers[i].file = FileNameBytes(FileForCard(targets.file, transfers[i].card)).toStdString();
    AllowFlashErase(transfers[i].card);
  }
  // No one is asked in the middle of a write: a card whose journal cannot be
  // told to be its own is refused and left for 'recover'.
  RunCardTransfers(transfers, TransferSettings{.lockWait = options.wait, .ask = {}}, options);

  std::vector<CardResult> results;
  for (const CardTransfer& transfer : transfers) {
    results.push_back(SaveResult(transfer, targets.cards[static_cast<size_t>(transfer.card)],
                                 FileForCard(targets.file, transfer.card)));
  }
  return ReportResults(command, results, options);
}
