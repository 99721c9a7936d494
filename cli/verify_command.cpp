// verify CARD [CARD...] FILE: whether each card holds its file's image, and
// if not, how many bytes differ and the lowest address that does.
#include "card/card_lock.h"
#include "cli/card_access.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/targets.h"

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
  const std::vector<CardResult> results = RunOnCards(targets.cards, targets.chosen, options, [&](const ListedCard& card) {
    CardResult result;
    result.file = FileForCard(targets.file, card.number);
    const size_t index = static_cast<size_t>(std::find(targets.chosen.begin(), targets.chosen.end(), card.number) -
                                             targets.chosen.begin());
    TFlashBuf image{};
    {
      const CardLock lock(card.number, options.wait);
      if (!CheckHeld(lock, QStringLiteral("nothing was compared"), result)) return result;
      if (!ReadCardImage(card.number, image, result)) return result;
    }
    uint32_t differing = 0;
    uint32_t first = 0;
    for (uint32_t a = 0; a < image.size(); ++a) {
      if (image[a] == images[index][a]) continue;
      if (differing++ == 0) first = a;
    }
    result.differingBytes = differing;
    if (differing == 0) {
      result.message = QStringLiteral("holds %1").arg(result.file);
      return result;
    }
    result.firstAddress = first;
    result.exitCode = ExitDifferences;
    result.message = QStringLiteral("%1 %2 from %3, the first at address %4")
                         .arg(differing)
                         .arg(differing == 1 ? QStringLiteral("byte differs") : QStringLiteral("bytes differ"))
                         .arg(result.file)
                         .arg(QString::number(first, 16).toUpper().rightJustified(4, QLatin1Char('0')));
    return result;
  });
  return ReportResults(command, results, options);
}
