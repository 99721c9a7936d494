#include "card/card_listing.h"

#include "card/card_identity.h"
#include "card/card_environment.h"

std::vector<ListedCard> ListCards() {
  std::vector<ListedCard> cards;
  const int32_t highest = CurrentCardEnvironment().CountCards();
  for (int32_t card = 0; card <= highest; ++card) {
    ListedCard listed;
    listed.number = card;
    listed.error = QueryCardIdentity(card, listed.identity);
    if (listed.error != 0) listed.identity = CardId{};
    cards.push_back(listed);
  }
  return cards;
}

int32_t ListedCardNumber(const std::vector<ListedCard>& cards, const CardId& identity) {
  for (const ListedCard& card : cards) {
    if (card.Answers() && card.identity == identity) return card.number;
  }
  return -1;
}
