// Questions asked of the machine's history about one card. A row belongs to a
// slot: the card's name and device ID (a real card's name is its PCI address,
// so the slot and the model, not the unit). The unit in a slot is told by its
// upper half, which every save keeps, but only where that tells it apart for
// sure: the upper half the slot's latest row saw is no other slot's latest,
// and it is not one that any unit may hold (all ones, all zeros). Then the
// rows of that unit in other slots (from before it moved) are the card's too.
// Where units cannot be told apart, a card's history is its slot's rows only:
// a row of another unit is never taken for this one's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/card_identity.h"
#include "history/history_event.h"

// The upper half's SHA-256 that tells apart the unit in this slot, or empty
// when none does.
std::string UnitInSlot(const std::vector<HistoryEvent>& all, const CardId& slot);

// The rows of the card in this slot, oldest first.
std::vector<HistoryEvent> CardEvents(const std::vector<HistoryEvent>& all, const CardId& slot);

// The row whose image before a restore puts back: the card's last save that
// reached its erase, or the row `toEvent` of the card's history. Sets
// `problem` and gives nothing when there is none, when the last save did
// not keep its image before (an older image is never put back in its place),
// or when the row's image before is blank: a card that did not answer read
// so too.
std::optional<HistoryEvent> RestorePoint(const std::vector<HistoryEvent>& cardEvents, std::optional<int64_t> toEvent,
                                         std::string& problem);
