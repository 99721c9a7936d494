// read CARD [CARD...] FILE: each card's image into its file, which is
// replaced only once the whole image is in hand. The JSON also names a
// journal of an earlier save that waits for a card, so that a script can tell
// what a write would do to it (Ansible's check mode does).
#include <unistd.h>

#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/targets.h"

int ReadCommand(const CliOptions& options) {
  const QString command = QStringLiteral("read");
  Targets targets;
  if (const int code = ResolveTargets(command, options, FilePerCard::Required, targets); code != ExitSuccess) {
    return code;
  }
  if (options.json && targets.file == QStringLiteral("-")) {
    return ReportFailure(command, ExitUsage, QStringLiteral("--json and \"-\" would share standard output"), options);
  }
  // An image is binary: on a terminal it would be noise, and could set off
  // the terminal's own commands.
  if (targets.file == QStringLiteral("-") && isatty(STDOUT_FILENO)) {
    return ReportFailure(command, ExitUsage,
                         QStringLiteral("standard output is a terminal, and an image is 32768 bytes of binary: send "
                                        "it to a file or a pipe; nothing was read"),
                         options);
  }
  std::vector<CardTransfer> transfers = TransfersFor(targets.chosen, TransferKind::Read);
  RunCardTransfers(transfers, TransferSettings{.lockWait = options.wait, .ask = {}}, options);

  std::vector<CardResult> results;
  std::vector<TransferResult> told;
  std::vector<ImageToSave> images;
  std::vector<size_t> imageOf;  // for each transfer read, its place in `images`
  for (const CardTransfer& transfer : transfers) {
    CardResult result = ResultFor(targets.cards[static_cast<size_t>(transfer.card)]);
    result.file = FileForCard(targets.file, transfer.card);
    told.push_back(TakeTransferResult(transfer, result));
    imageOf.push_back(images.size());
    if (told.back().success) images.push_back({.path = result.file, .image = &transfer.image});
    results.push_back(result);
  }
  // Every file whole and on the disk before any result is told.
  const std::vector<QString> problems = SaveImages(images);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const CardTransfer& transfer = transfers[i];
    CardResult& result = results[i];
    if (!told[i].success) {
      if (told[i].outcome == CardOutcome::ReadFailed) result.message += QStringLiteral("; no file was written");
    } else if (const QString& problem = problems[imageOf[i]]; !problem.isEmpty()) {
      result.exitCode = ExitFileError;
      result.status = QString::fromLatin1(WordsOf(CardOutcome::FileError).status);
      result.message = problem;
    } else {
      result.message = QStringLiteral("read into %1")
                           .arg(result.file == QStringLiteral("-") ? QStringLiteral("standard output")
                                                                   : ShownFile(result.file));
    }
    result.file = ShownFile(result.file);
    // A card whose save did not finish may hold part of an image: a person
    // reading its text must learn so as a script reading the JSON does.
    result.journalWaiting = JournalWaitingFor(targets.cards[static_cast<size_t>(transfer.card)]);
    if (result.journalWaiting && told[i].success && !options.json) {
      result.message += QStringLiteral("; ") + JournalWaitingText(*result.journalWaiting);
    }
  }
  return ReportResults(command, results, options);
}
