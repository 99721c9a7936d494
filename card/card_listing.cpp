/*
 * Queries the card numbers in order and keeps those that fail, so that an entry's index equals its
 * card number.
 */
#include "card/card_listing.h"

#include "card/card_identity.h"
#include "card/card_environment.h"

std::vector<ListedCard> ListCards() {
  std::vector<ListedCard> cards;
  const int32_t highest = CurrentCardEnvironment().CountCards();
  for (int32_t card = 0; card <= highest; ++card) {
    ListedCard listed;
    listed.number = card;
    listed.error = QueryCardIdentity(card, listed.name, listed.deviceId);
    // A failed query may already have written an ID.
    if (listed.error != 0) listed.deviceId = 0;
    cards.push_back(listed);
  }
  return cards;
}
