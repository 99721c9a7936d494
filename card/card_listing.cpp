#include "card/card_listing.h"

#include <cstring>

#include "card/card_identity.h"
#include "card/card_environment.h"
#include "nuvrax/nuvrax_card_list.h"

std::string CardSlot(int32_t card) {
  void* const symbol = CurrentCardEnvironment().LibraryEntryPoint(NUVRAX_CARD_SLOT);
  if (symbol == nullptr) return {};
  NuvraxCardSlotFunction cardSlot = nullptr;
  static_assert(sizeof cardSlot == sizeof symbol);
  std::memcpy(&cardSlot, &symbol, sizeof cardSlot);
  const char* slot = nullptr;
  cardSlot(card, &slot);
  return slot != nullptr ? slot : "";
}

std::vector<ListedCard> ListCards() {
  std::vector<ListedCard> cards;
  const int32_t highest = CurrentCardEnvironment().CountCards();
  for (int32_t card = 0; card <= highest; ++card) {
    ListedCard listed;
    listed.number = card;
    listed.error = QueryCardIdentity(card, listed.identity);
    if (listed.error != 0) listed.identity = CardId{};
    listed.slot = CardSlot(card);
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
