// verify CARD [CARD...] FILE: whether each card holds its file's image, and
// if not, how many bytes differ and the lowest address that does.
#include "hw/card_registers.h"
#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/targets.h"
#include "card/hex_format.h"
#include "card/card_history.h"
#include "frontend/file_name.h"

int VerifyCommand(const CliOptions& options) {
  const QString command = QStringLiteral("verify");
  Targets targets;
  if (const int code = ResolveTargets(command, options, FilePerCard::Optional, targets); code != ExitSuccess) {
    return code;
  }
  std::vector<TFlashBuf> images;
  if (QString problem; !LoadTargetImages(targets, images, problem)) {
    return ReportFailure(command, ExitFileError, problem, options);
  }
  std::vector<CardTransfer> transfers = TransfersFor(targets.chosen, TransferKind::Read);
  RunCardTransfers(transfers, TransferSettings{.lockWait = options.wait, .ask = {}}, options);

  std::vector<CardResult> results;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const CardTransfer& transfer = transfers[i];
    CardResult result = ResultFor(targets.cards[static_cast<size_t>(transfer.card)]);
    result.file = FileForCard(targets.file, transfer.card);
    const TransferResult told = TakeTransferResult(transfer, result);
    if (!told.success) {
      if (!told.reason.empty()) result.message = LocalText(told.reason) + QStringLiteral("; nothing was compared");
      result.file = ShownFile(result.file);
      results.push_back(result);
      continue;
    }
    uint32_t differing = 0;
    uint32_t first = 0;
    for (uint32_t a = FlashHalfSize; a-- > 0;) {
      if (transfer.image[a] == images[i][a]) continue;
      ++differing;
      first = a;
    }
    result.differingBytes = differing;
    const ListedCard& card = targets.cards[static_cast<size_t>(transfer.card)];
    result.historyProblem =
        LocalText(RecordVerify(card.identity, transfer.image, FileNameBytes(result.file).toStdString(),
                               differing, first));
    if (differing == 0) {
      result.message = QStringLiteral("holds %1").arg(ImageSource(result.file));
    } else {
      result.firstAddress = first;
      result.exitCode = ExitDifferences;
      result.status = QString::fromLatin1(WordsOf(CardOutcome::Differs).status);
      // One arg() for all: a file name may hold a % sign that a later arg() would fill.
      result.message = QStringLiteral("%1 %2 from %3, the first at address %4")
                           .arg(QString::number(differing),
                                differing == 1 ? QStringLiteral("byte differs") : QStringLiteral("bytes differ"),
                                ImageSource(result.file), QString::fromStdString(UpperHex(first, 4)));
    }
    // A card whose save did not finish differs from any image but by chance:
    // the count alone would not say why.
    result.journalWaiting = JournalWaitingFor(card);
    if (result.journalWaiting && !options.json) {
      result.message += QStringLiteral("; ") + JournalWaitingText(*result.journalWaiting);
    }
    result.file = ShownFile(result.file);
    results.push_back(result);
  }
  return ReportResults(command, results, options);
}
