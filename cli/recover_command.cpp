// recover CARD: finishes a save to the card that was cut short (a crash, a
// power cut, a killed program) from the journal it left, as the window offers
// at start-up, and reads the whole flash back.
#include <unistd.h>

#include <QDateTime>
#include <cstdio>
#include <iostream>
#include <string>

#include "card/card_lock.h"
#include "card/flash_recovery.h"
#include "cli/card_access.h"
#include "cli/commands.h"

namespace {

QString SavedAt(const InterruptedSave& save) {
  return QDateTime::fromSecsSinceEpoch(save.savedAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool Confirmed(const ListedCard& card, const InterruptedSave& save) {
  std::fprintf(stderr, "A save to %s on %s did not finish. Finish it now from %s? [y/N] ",
               DescribeCard(card).toLocal8Bit().constData(), SavedAt(save).toLocal8Bit().constData(),
               save.path.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

}  // namespace

int RecoverCommand(const CliOptions& options) {
  const QString command = QStringLiteral("recover");
  if (options.arguments.size() != 1) {
    return ReportFailure(command, ExitUsage, QStringLiteral("recover needs one card: recover CARD"), options);
  }
  const std::vector<ListedCard> cards = ListCards();
  QString problem;
  bool namedTwice = false;
  const auto chosen = ResolveCards(options.arguments, cards, problem, namedTwice);
  if (!chosen) return ReportFailure(command, namedTwice ? ExitUsage : ExitCardError, problem, options);
  const ListedCard& card = cards[static_cast<size_t>(chosen->front())];

  // Journals that cannot be used are never programmed; they are reported and kept.
  const std::vector<InterruptedSave> saves = FindInterruptedSaves();
  const InterruptedSave* found = nullptr;
  for (const InterruptedSave& save : saves) {
    if (save.problem != JournalProblem::None) {
      if (!options.quiet) {
        std::fprintf(stderr, "quillferflash-cli: the journal %s cannot be used (%s); it is kept and not programmed\n",
                     save.path.c_str(), JournalProblemText(save).c_str());
      }
    } else if (save.card == card.number) {
      found = &save;
    }
  }
  if (found == nullptr) {
    CardResult result;
    result.message = QStringLiteral("no save to this card is waiting to be finished");
    return ReportResults(command, {[&] {
                           result.card = card.number;
                           result.entry = card.entry;
                           return result;
                         }()},
                         options);
  }
  if (!options.yes) {
    if (!isatty(STDIN_FILENO)) {
      return ReportFailure(command, ExitUsage,
                           QStringLiteral("recover erases the card: give --yes to confirm it when no one can be asked; "
                                          "nothing was written"),
                           options);
    }
    if (!Confirmed(card, *found)) {
      return ReportFailure(command, ExitUsage, QStringLiteral("not confirmed; nothing was written"), options);
    }
  }
  const InterruptedSave save = *found;
  const std::vector<CardResult> results = RunOnCards(cards, *chosen, options, [&](const ListedCard&) {
    CardResult result;
    result.file = QString::fromStdString(save.path);
    const CardLock lock(card.number, options.wait);
    if (!CheckHeld(lock, QStringLiteral("nothing was written"), result)) return result;
    FlashVerifyReport report;
    const uint32_t code = FinishInterruptedSave(card.number, save, &report);
    if (code != 0) {
      result.exitCode = ExitCardError;
      result.message = QString::fromLocal8Bit(SaveFailureText(code, report).c_str());
      if (report.journalKept) result.journal = QString::fromStdString(report.journalPath);
      return result;
    }
    result.message = QStringLiteral("finished the save of %1 from %2 and verified it; the journal is removed")
                         .arg(SavedAt(save), result.file);
    return result;
  });
  return ReportResults(command, results, options);
}
