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
  for (const CardTransfer& transfer : transfers) {
    CardResult result = ResultFor(targets.cards[static_cast<size_t>(transfer.card)]);
    result.file = FileForCard(targets.file, transfer.card);
    const TransferResult told = TakeTransferResult(transfer, result);
    if (!told.success) {
      if (told.outcome == CardOutcome::ReadFailed) result.message += QStringLiteral("; no file was written");
    } else if (QString problem; !SaveImage(result.file, transfer.image, problem)) {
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
    if (result.journalWaiting && told.success && !options.json) {
      result.message += QStringLiteral("; ") + JournalWaitingText(*result.journalWaiting);
    }
    results.push_back(result);
  }
  return ReportResults(command, results, options);
}
