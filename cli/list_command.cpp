// list: every card the driver library reports, as the window lists them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstring>

#include "card/card_listing.h"
#include "frontend/card_entry.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "nuvrax/card_list_source.h"
#include "platform/system_error.h"

namespace {

QString Reason(uint32_t error) { return QString::fromLocal8Bit(SystemErrorText(static_cast<int>(error)).c_str()); }

// The list the driver library read its cards from, found by the same rules
// (the library reads it once per process; this looks again, without reporting
// its problems a second time).
nuvrax::CardListSource CardListUsed() {
  std::vector<std::string> ignored;
  return nuvrax::FindCardList(nuvrax::CardListPlacesOfProcess(), ignored);
}

}  // namespace

int ListCommand(const CliOptions& options) {
  if (!options.arguments.isEmpty()) {
    std::fprintf(stderr, "quillferflash-cli: list takes no arguments\n");
    return ExitUsage;
  }
  const std::vector<ListedCard> cards = ListCards();
  const nuvrax::CardListSource source = CardListUsed();
  const QString sourceText = QString::fromLocal8Bit(nuvrax::DescribeCardListSource(source).c_str());
  if (options.json) {
    QJsonArray items;
    for (const ListedCard& card : cards) {
      QJsonObject item{{QStringLiteral("card"), card.number},
                       {QStringLiteral("entry"), CardListEntry(card)},
                       {QStringLiteral("identity"), card.Answers()}};
      if (card.Answers()) {
        item.insert(QStringLiteral("name"), CardNameText(card.name));
        item.insert(QStringLiteral("deviceId"), static_cast<qint64>(card.deviceId));
      } else {
        item.insert(QStringLiteral("error"), Reason(card.error));
      }
      items.append(item);
    }
    QJsonObject document{{QStringLiteral("cards"), items}, {QStringLiteral("source"), sourceText}};
    if (!source.path.empty()) document.insert(QStringLiteral("sourceFile"), QString::fromLocal8Bit(source.path.c_str()));
    std::fputs(QJsonDocument(document).toJson().constData(), stdout);
    return ExitSuccess;
  }
  // On standard error, so that standard output holds the cards alone.
  if (!options.quiet) std::fprintf(stderr, "Card list: %s\n", sourceText.toLocal8Bit().constData());
  if (cards.empty()) {
    if (!options.quiet) std::fprintf(stderr, "No cards found.\n");
    return ExitSuccess;
  }
  for (const ListedCard& card : cards) {
    QString line = QStringLiteral("%1  %2").arg(card.number).arg(CardListEntry(card));
    if (!card.Answers()) line += QStringLiteral("  (identity query fails: %1)").arg(Reason(card.error));
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
  }
  return ExitSuccess;
}
