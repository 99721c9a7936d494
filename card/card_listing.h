// The cards the driver library lists, each with its answer to the identity
// query: what the window's card list, the command line's card names and the
// search for interrupted saves are all made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/card_identity.h"

struct ListedCard {
  int32_t number = 0;
  uint32_t error = 0;  // 0, or why the identity query failed (an errno value)
  CardId identity;     // what the query reported; empty with an error
  // Where it sits, as the library says (a real card's PCI address), whether
  // or not it answers; empty for a simulated card or a library that does not say.
  std::string slot;
  bool Answers() const { return error == 0; }
};

// Where card `card` sits, as the library's optional entry point
// (nuvrax_card_list.h) says; empty where it does not say.
std::string CardSlot(int32_t card);

// Every card from 0 to the highest number CountCards reports; none when it
// reports no card.
std::vector<ListedCard> ListCards();

// The number of the listed card that answers as `identity`, or -1 when none
// does: which card a journal, a question or a lock is about.
int32_t ListedCardNumber(const std::vector<ListedCard>& cards, const CardId& identity);
