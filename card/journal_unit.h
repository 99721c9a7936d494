// Whether a journal belongs to the unit now in the card's slot. A card is
// known by its name and device ID, which for a real card are its PCI address
// and model: the slot, not the unit. A failed card is exactly the one that
// gets swapped, so before a journal's upper half goes to a card, the card's
// own upper half is held against it.
//
// A save cut short leaves each byte of the upper half equal to the journal's
// or on its way there from erased, and programming only clears bits, so
// (card & journal) == journal holds for every byte of the same unit.
#pragma once

#include <string>

#include "card/flash_journal.h"

enum class UnitMatch {
  SameUnit,    // consistent with the journal, and not all erased
  OtherUnit,   // a byte has a bit cleared that the journal has set
  Erased,      // all 0xFF: the old unit erased, or a blank new one
};

// Compares the upper halves (0x8000-0xFFFF) of the two.
UnitMatch MatchUpperHalf(const TWholeFlash& onCard, const TWholeFlash& journal);

// Moves the journal at `path` to a name beside it that is never taken for a
// journal ("....journal.set-aside-20261215T154000"), flushed to disk, so that
// it is kept for a person to look at but never programmed. Returns 0 with the
// new path in `asidePath`, or the system error code.
uint32_t SetJournalAside(const std::string& path, std::string& asidePath);
