// How a card is named in the card list, in the window and on the command line
// alike: its name and its whole device ID, as in ABC[002A] (CardId::Shown).
#pragma once

#include <QString>

#include "card/card_identity.h"
#include "card/card_listing.h"

// The entry of a card that did not answer its identity query.
inline const QString UnidentifiedCardEntry = QStringLiteral("Error Getting Data [????]");

// NAME[ID], as CardId::Shown makes it, in the front ends' text.
QString CardListEntry(const CardId& card);

// A listed card's entry: NAME[ID], or UnidentifiedCardEntry.
QString CardListEntry(const ListedCard& card);
