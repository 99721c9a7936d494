// write CARD [CARD...] FILE: the guarded erase and programming of each card
// with its file's image, all cards at once, each with its own read-back and
// result. One card's failure neither stops nor undoes the others.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "card/card_lock.h"
#include "card/flash_erase.h"
#include "cli/card_access.h"
#include "cli/commands.h"
#include "cli/image_files.h"
#include "cli/targets.h"

namespace {

// What a failed save did to the card, and where its journal is kept.
QString WriteFailureText(uint32_t code, const FlashVerifyReport& verify) {
  return QString::fromLocal8Bit(SaveFailureText(code, verify).c_str());
}

// Asks on the terminal; true only for an explicit yes.
bool Confirmed(const Targets& targets) {
  QStringList cards;
  for (const int32_t card : targets.chosen) cards << DescribeCard(targets.cards[static_cast<size_t>(card)]);
  std::fprintf(stderr, "Erase and reprogram %s from %s? The lower half of the flash is replaced. [y/N] ",
               cards.join(QStringLiteral(", ")).toLocal8Bit().constData(), targets.file.toLocal8Bit().constData());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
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
    if (!isatty(STDIN_FILENO) || targets.file == QStringLiteral("-")) {
      return ReportFailure(command, ExitUsage,
                           QStringLiteral("write erases the card: give --yes to confirm it when no one can be asked; "
                                          "nothing was written"),
                           options);
    }
    if (!Confirmed(targets)) return ReportFailure(command, ExitUsage, QStringLiteral("not confirmed; nothing was written"), options);
  }

  // Each card's permission is its own byte, so the threads below never share one.
  EraseAllowed.assign(targets.cards.size(), false);
  const std::vector<CardResult> results = RunOnCards(targets.cards, targets.chosen, options, [&](const ListedCard& card) {
    CardResult result;
    result.file = FileForCard(targets.file, card.number);
    const size_t index = static_cast<size_t>(std::find(targets.chosen.begin(), targets.chosen.end(), card.number) -
                                             targets.chosen.begin());
    const CardLock lock(card.number, options.wait);
    if (!CheckHeld(lock, QStringLiteral("nothing was written"), result)) return result;
    AllowFlashErase(card.number);
    FlashVerifyReport verify;
    const uint32_t code = WriteFlashImage(card.number, images[index], &verify);
    if (code != 0) {
      result.exitCode = ExitCardError;
      result.message = WriteFailureText(code, verify);
      if (verify.journalKept) {
        result.journal = QString::fromStdString(verify.journalPath);
        result.message += QStringLiteral(" ('quillferflash-cli recover %1' finishes it now)").arg(card.number);
      }
      if (verify.mismatches > 0) {
        result.differingBytes = verify.mismatches;
        result.firstAddress = verify.firstAddress;
      }
      return result;
    }
    result.differingBytes = 0;
    result.message = QStringLiteral("written from %1 and verified").arg(result.file);
    return result;
  });
  return ReportResults(command, results, options);
}
