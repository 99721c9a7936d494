// restore CARD [CARD...] [--to ROW]: puts back the image each card held before
// its last save (or before the history row ROW), from the images the history
// keeps, through the same guarded save as write: upper half kept, journal,
// read-back. The history and its images are shared by the machine's group:
// an image is programmed as kept by this user, or by the user --written-by
// names, and the one who kept it is always said.
#include <unistd.h>

#include "card/card_history.h"
#include "card/users.h"
#include "card/save.h"
#include "card/history_query.h"
#include "cli/card_args.h"
#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/save_results.h"
#include "cli/terminal_question.h"

int RestoreCommand(const CliOptions& options) {
  const QString command = QStringLiteral("restore");
  if (options.arguments.isEmpty()) {
    return ReportFailure(command, ExitUsage, QStringLiteral("restore needs a card: restore [--to ROW] CARD [CARD...]"),
                         options);
  }
  const std::vector<ListedCard> cards = ListCards();
  QString problem;
  bool namedTwice = false;
  const auto chosen = ResolveCards(options.arguments, cards, problem, namedTwice);
  if (!chosen) return ReportFailure(command, namedTwice ? ExitUsage : ExitCardError, problem, options);

  std::vector<HistoryEvent> all;
  if (const std::string why = ReadCardHistory({}, all); !why.empty()) {
    return ReportFailure(command, ExitFileError, LocalText(why) + QStringLiteral("; nothing was written"), options);
  }
  // Every card's image is found before any card is touched.
  std::vector<CardTransfer> transfers = TransfersFor(*chosen, TransferKind::Save);
  QStringList sources;
  for (CardTransfer& transfer : transfers) {
    const ListedCard& card = cards[static_cast<size_t>(transfer.card)];
    // A card that does not say who it is has no history to look up: a card
    // error, not a mistake in the command line.
    if (const QString silence = CardSilence(card); !silence.isEmpty()) {
      return ReportFailure(command, ExitCardError,
                           DescribeCard(card) + QStringLiteral(": ") + silence + QStringLiteral("; nothing was written"),
                           options);
    }
    std::string why;
    const auto point = RestorePoint(CardEvents(all, card.identity), options.toEvent, why);
    uid_t keptBy = 0;
    if (point) why = LoadPreviousImage(point->imageBefore, transfer.image, keptBy);
    if (!why.empty()) {
      return ReportFailure(command, point ? ExitFileError : ExitUsage,
                           DescribeCard(card) + QStringLiteral(": ") + LocalText(why) +
                               QStringLiteral("; nothing was written"),
                           options);
    }
    const QString image = QStringLiteral("the image it held before history row %1 (SHA-256 %2)")
                              .arg(point->id)
                              .arg(QString::fromStdString(point->imageBefore));
    const QString keeper = LocalText(DescribeUser(keptBy));
    if (keptBy != geteuid() && !NamesUser(options.writtenBy.toStdString(), keptBy)) {
      // Any member of the group can keep an image and add a row that names it.
      const QString takeOver =
          options.writtenBy.isEmpty()
              ? QStringLiteral("give --written-by %1 to program it").arg(LocalText(UserToName(keptBy)))
              : QStringLiteral("not by %1").arg(options.writtenBy);
      return ReportFailure(command, ExitCardError,
                           DescribeCard(card) + QStringLiteral(": ") + image +
                               QStringLiteral(" was kept by another user, %1; %2; nothing was written")
                                   .arg(keeper, takeOver),
                           options);
    }
    sources << image + QStringLiteral(", kept by ") + keeper;
    transfer.keepImageBefore = true;
    transfer.skipUnchanged = !options.force;
    transfer.file = sources.back().toStdString();
  }
  if (!options.yes) {
    if (!CanAskOnTerminal()) {
      return ReportFailure(command, ExitUsage,
                           QStringLiteral("restore erases the card: give --yes to confirm it when no one can be "
                                          "asked; nothing was written"),
                           options);
    }
    QStringList names;
    for (const int32_t card : *chosen) names << DescribeCard(cards[static_cast<size_t>(card)]);
    if (!AskOnTerminal(QStringLiteral("Erase %1 and put back the image each held before its last save?")
                           .arg(names.join(QStringLiteral(", "))))) {
      return ReportFailure(command, ExitUsage, QStringLiteral("not confirmed; nothing was written"), options);
    }
  }

  EraseAllowed.assign(cards.size(), false);
  for (const CardTransfer& transfer : transfers) AllowFlashErase(transfer.card);
  RunCardTransfers(transfers, TransferSettings{.lockWait = options.wait, .ask = {}}, options);

  std::vector<CardResult> results;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const CardTransfer& transfer = transfers[i];
    CardResult result = SaveResult(transfer, cards[static_cast<size_t>(transfer.card)], sources[i]);
    result.file.clear();
    results.push_back(result);
  }
  return ReportResults(command, results, options);
}
