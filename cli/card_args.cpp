/*
 * Matches what a person typed against the card list, and words single cards for messages.
 * ResolveCards takes the names in order: one made of digits is only tried as a list number, any
 * other is compared with whole entries first and with bare names after that, and the first name
 * that fails ends the whole call. The messages build on each other: DescribeCard wraps
 * ResultEntry, and an ambiguous name is answered with the DescribeCard text of each candidate.
 */
#include "cli/card_args.h"

#include <algorithm>

#include "cli/library_reasons.h"
#include "frontend/card_entry.h"
#include "frontend/local_text.h"
#include "platform/system_error.h"

namespace {

// The answering cards whose name (without the device ID) is `name`.
std::vector<int32_t> CardsNamed(const QString& name, const std::vector<ListedCard>& cards) {
  std::vector<int32_t> named;
  for (const ListedCard& card : cards) {
    if (card.Answers() && LocalText(card.identity.name) == name) named.push_back(card.number);
  }
  return named;
}

// What a person can name instead, after a name that fits no card.
QString ListedCardsText(const std::vector<ListedCard>& cards) {
  if (cards.empty()) return QStringLiteral("no card is listed");
  if (cards.size() == 1) return QStringLiteral("the one listed card is 0; see 'list'");
  // Card numbers start at 0, so three cards give "0 to 2".
  return QStringLiteral("the listed cards are 0 to %1; see 'list'").arg(cards.size() - 1);
}

}  // namespace

std::optional<std::vector<int32_t>> ResolveCards(const QStringList& names, const std::vector<ListedCard>& cards,
                                                 QString& problem, bool& namedTwice) {
  namedTwice = false;
  std::vector<int32_t> chosen;
  for (const QString& name : names) {
    std::vector<int32_t> matches;
    bool byNameAlone = false;
    bool isNumber = !name.isEmpty() && std::all_of(name.begin(), name.end(), [](QChar c) { return c.isDigit(); });
    if (isNumber) {
      bool ok = false;
      const uint number = name.toUInt(&ok);
      // toUInt clears ok when the digits overflow, so a huge number ends as "no card" like any
      // other outside the list: with three cards, 2 is taken and 3 is not.
      if (ok && number < cards.size()) matches.push_back(static_cast<int32_t>(number));
    } else {
      for (const ListedCard& card : cards) {
        if (card.Answers() && CardListEntry(card) == name) matches.push_back(card.number);
      }
      // The name alone, as people say it, when it is not a whole entry.
      if (matches.empty()) {
        matches = CardsNamed(name, cards);
        byNameAlone = true;
      }
    }
    if (matches.empty()) {
      problem = QStringLiteral("no card \"%1\": %2").arg(name, ListedCardsText(cards));
      return std::nullopt;
    }
    if (matches.size() > 1) {
      QStringList candidates;
      // The number serves as an index, so a card's number must equal its position in the list.
      for (const int32_t number : matches) candidates << DescribeCard(cards[static_cast<size_t>(number)]);
      // One arg() for all: a name may hold a % sign that a later arg() would fill.
      problem = QStringLiteral("\"%1\" names %2 cards: %3; name the card by its number%4")
                    .arg(name, QString::number(matches.size()), candidates.join(QStringLiteral(", ")),
                         byNameAlone ? QStringLiteral(" or its whole entry") : QString());
      return std::nullopt;
    }
    // Compares the numbers found, not the text typed, so "0" followed by the entry of card 0
    // counts as a repeat.
    if (std::find(chosen.begin(), chosen.end(), matches[0]) != chosen.end()) {
      problem = QStringLiteral("card %1 is named twice").arg(matches[0]);
      namedTwice = true;
      return std::nullopt;
    }
    chosen.push_back(matches[0]);
  }
  return chosen;
}

QString ResultEntry(const ListedCard& card) {
  if (card.Answers() || card.slot.empty()) return CardListEntry(card);
  return LocalText(card.slot);
}

QString DescribeCard(const ListedCard& card) {
  return QStringLiteral("card %1 (%2)").arg(card.number).arg(ResultEntry(card));
}

QString CardSilence(const ListedCard& card) {
  if (card.Answers()) return {};
  return RefusalText(card.number, card.error);
}
