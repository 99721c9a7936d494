#include "cli/card_args.h"

#include <algorithm>

#include "frontend/card_entry.h"

std::optional<std::vector<int32_t>> ResolveCards(const QStringList& names, const std::vector<ListedCard>& cards,
                                                 QString& problem, bool& namedTwice) {
  namedTwice = false;
  std::vector<int32_t> chosen;
  for (const QString& name : names) {
    std::vector<int32_t> matches;
    bool isNumber = !name.isEmpty() && std::all_of(name.begin(), name.end(), [](QChar c) { return c.isDigit(); });
    if (isNumber) {
      bool ok = false;
      const uint number = name.toUInt(&ok);
      if (ok && number < cards.size()) matches.push_back(static_cast<int32_t>(number));
    } else {
      for (const ListedCard& card : cards) {
        if (card.Answers() && CardListEntry(card) == name) matches.push_back(card.number);
      }
    }
    if (matches.empty()) {
      const QString listed = cards.empty() ? QStringLiteral("no card is listed")
                                           : QStringLiteral("the listed cards are 0 to %1; see 'list'")
                                                 .arg(cards.size() - 1);
      problem = QStringLiteral("no card \"%1\": %2").arg(name, listed);
      return std::nullopt;
    }
    if (matches.size() > 1) {
      problem = QStringLiteral("\"%1\" names %2 cards; name the card by its number").arg(name).arg(matches.size());
      return std::nullopt;
    }
    if (std::find(chosen.begin(), chosen.end(), matches[0]) != chosen.end()) {
      problem = QStringLiteral("card %1 is named twice").arg(matches[0]);
      namedTwice = true;
      return std::nullopt;
    }
    chosen.push_back(matches[0]);
  }
  return chosen;
}

QString DescribeCard(const ListedCard& card) {
  return QStringLiteral("card %1 (%2)").arg(card.number).arg(CardListEntry(card));
}
