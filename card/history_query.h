// Questions asked of the machine's history about one card. A row belongs to a
// slot: the card's name and device ID (a real card's name is its PCI address,
// so the slot and the model, not the unit). The unit in a slot is told by its
// upper half, which every save keeps, but only where that tells it apart for
// sure: it is not one that any unit may hold (all ones, all zeros), the unit
// now in no other slot has shown it, and no other slot's row showed it since
// the unit came into this slot (one unit is in one slot at a time). The unit
// now in a slot is the one of its latest row, back to the row that found
// another upper half than the row before it left (a unit put in the slot in
// between); an upper half that changes within one save (a bit the card does
// not take, a save finished from its journal) is the same unit's. Then the
// rows of that unit in other slots (from before it moved) are the card's too. Where units cannot be told
// apart (every simulated card starts with the same upper half), a card's
// history is its slot's rows only: a row of another unit is never taken for
// this one's.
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

// The card's latest save or finish of a save, when it failed with bytes read
// back other than it wrote: a card that does not take a bit fails the same
// way at the next try. Nothing when the latest one did not.
std::optional<HistoryEvent> LastTryThatReadBackOtherBytes(const std::vector<HistoryEvent>& cardEvents);

// When the save `point` rewrote the image the card already held (its image
// before is the image it wrote), putting back its image before changes
// nothing: the latest earlier save of the card whose image before differs
// from it (and can be put back), which `restore --to` that row would put
// back. Nothing when `point` changed the image, or no earlier save did.
// restore does not go there by itself: what it puts back is never older
// than the last save's image before, unless a person names the row.
std::optional<HistoryEvent> LastSaveBeforeTheRewrite(const std::vector<HistoryEvent>& cardEvents,
                                                     const HistoryEvent& point);
