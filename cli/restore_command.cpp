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

namespace {

// Why a restore found the card already holding the image: the save it undoes
// wrote the image the card held before it. Names the last save that changed
// the image, which only a person decides to go back to.
QString RewriteText(int32_t card, const HistoryEvent& point, const std::vector<HistoryEvent>& events) {
  if (point.imageBefore.empty() || point.imageBefore != point.imageAfter) return {};
  const QString rewrite = QStringLiteral(". The save of history row %1 wrote the image the card already held")
                              .arg(QString::number(point.id));
  const std::optional<HistoryEvent> earlier = LastSaveBeforeTheRewrite(events, point);
  if (!earlier) return rewrite + QStringLiteral(", and no earlier save of this card changed its image");
  return rewrite + QStringLiteral("; the last save before it that changed the image is history row %1, and "
                                  "'quillferflash-cli restore --to %1 %2' puts back what the card held before that "
                                  "(SHA-256 %3)")
                       .arg(QString::number(earlier->id), QString::number(card),
                            QString::fromStdString(earlier->imageBefore));
}

}  // namespace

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
  std::vector<QString> rewrites;  // why a card may already hold the image put back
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
    const std::vector<HistoryEvent> events = CardEvents(all, card.identity);
    const auto point = RestorePoint(events, options.toEvent, why);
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
    rewrites.push_back(RewriteText(transfer.card, *point, events));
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

  const ErasePermissionsScope permissions(cards.size());
  for (const CardTransfer& transfer : transfers) AllowFlashErase(transfer.card);
  RunCardTransfers(transfers, TransferSettings{.lockWait = options.wait, .ask = {}}, options);

  std::vector<CardResult> results;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const CardTransfer& transfer = transfers[i];
    CardResult result = SaveResult(transfer, cards[static_cast<size_t>(transfer.card)], sources[i]);
    result.file.clear();
    if (transfer.outcome == TransferOutcome::Unchanged) result.message += rewrites[i];
    results.push_back(result);
  }
  return ReportResults(command, results, options);
}
