// read CARD [CARD...] FILE: each card's image into its file, which is
// replaced only once the whole image is in hand.
#include "card/card_lock.h"
#include "cli/card_access.h"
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
  const std::vector<CardResult> results = RunOnCards(targets.cards, targets.chosen, options, [&](const ListedCard& card) {
    CardResult result;
    result.file = FileForCard(targets.file, card.number);
    TFlashBuf image{};
    {
      const CardLock lock(card.number, options.wait);
      if (!CheckHeld(lock, QStringLiteral("nothing was read"), result)) return result;
      if (!ReadCardImage(card.number, image, result)) {
        result.message += QStringLiteral("; no file was written");
        return result;
      }
    }
    QString problem;
    if (!SaveImage(result.file, image, problem)) {
      result.exitCode = ExitFileError;
      result.message = problem;
      return result;
    }
    result.message = QStringLiteral("read into %1").arg(result.file == QStringLiteral("-") ? QStringLiteral("standard output") : result.file);
    return result;
  });
  return ReportResults(command, results, options);
}
