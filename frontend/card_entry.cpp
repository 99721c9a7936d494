/*
 * Builds the text that names a card in a list; a card that did not answer gets the fixed entry,
 * without its name or ID being used.
 */
#include "frontend/card_entry.h"

#include "card/hex_format.h"
#include "frontend/local_text.h"

QString CardListEntry(const QString& name, uint32_t deviceId) {
  return name + QLatin1Char('[') + QString::fromStdString(UpperHex(deviceId, 4)) + QLatin1Char(']');
}

QString CardListEntry(const ListedCard& card) {
  return card.Answers() ? CardListEntry(LocalText(card.name), card.deviceId) : UnidentifiedCardEntry;
}
