// The cards a command line names: each by its number, by its text in the
// list as the window shows it ("NAME[002A]"), or by its name alone when no
// other answering card has that name.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "card/card_listing.h"

// The card numbers that `names` stand for, in order, each at most once. A name
// that fits no listed card (or more than one) sets `problem` and gives nothing;
// so does a card named twice, which also sets `namedTwice`: that is a mistake
// in the command line rather than a card that is not there.
std::optional<std::vector<int32_t>> ResolveCards(const QStringList& names, const std::vector<ListedCard>& cards,
                                                 QString& problem, bool& namedTwice);

// A card's entry in results and messages: NAME[002A] as the list shows it;
// for a card that does not say who it is, where it sits (a real card's PCI
// address) when the library says, else the list's "Error Getting Data [????]".
QString ResultEntry(const ListedCard& card);

// "card 2 (NAME[002A])", for messages.
QString DescribeCard(const ListedCard& card);

// Why a listed card cannot be worked on by what its history knows of it
// (RefusalText: the library's reason, or "the card does not answer its
// identity query (REASON)"), or empty for a card that answers. Without its name and device ID neither its slot's nor
// its unit's rows can be told.
QString CardSilence(const ListedCard& card);
