// A card's lock taken as a transfer takes it: the card asked who it is, then
// its lock tried once.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_identity.h"
#include "card/card_lock.h"

inline CardLock LockOfCard(int32_t card) {
  CardId identity;
  QueryCardIdentity(card, identity);
  return CardLock(identity);
}
