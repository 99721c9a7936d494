// How a card is named in the card list, in the window and on the command line
// alike: its name and its whole device ID, as in ABC[002A].
#pragma once

#include <QString>
#include <cstdint>

#include "card/card_listing.h"

// The entry of a card that did not answer its identity query.
inline const QString UnidentifiedCardEntry = QStringLiteral("Error Getting Data [????]");

// NAME[ID]: the ID in uppercase hexadecimal, at least four digits, nothing
// between the name and the bracket.
QString CardListEntry(const QString& name, uint32_t deviceId);

// A listed card's entry: NAME[ID], or UnidentifiedCardEntry.
QString CardListEntry(const ListedCard& card);
