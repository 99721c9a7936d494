/*
 * Gives a card's list text, with a fixed entry for one that does not answer.
 */
#include "frontend/card_entry.h"

#include "frontend/local_text.h"

QString CardListEntry(const CardId& card) { return LocalText(card.Shown()); }

QString CardListEntry(const ListedCard& card) {
  return card.Answers() ? CardListEntry(card.identity) : UnidentifiedCardEntry;
}
