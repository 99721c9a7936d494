// The steps that a save and the finishing of an interrupted save share once
// the erase has been decided. Used by flash_erase.cpp and flash_recovery.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_identity.h"
#include "card/flash_erase.h"
#include "card/flash_journal.h"

// Sends the two guard words back to back and waits out the erase.
void EraseWholeFlash(int32_t card, uint32_t deviceId);

// Programs flash addresses `top` down to `bottom`, both included, from `flash`.
void ProgramFlash(int32_t card, const TWholeFlash& flash, uint32_t top, uint32_t bottom);

// Reads the whole flash from 0xFFFF down and compares it with `intended`,
// filling mismatches, firstAddress and cardSilent of `report`. Returns 0, EIO
// when a byte differs, or the reason a card that read back nothing but 0xFF
// failed its identity query.
uint32_t VerifyWholeFlash(int32_t card, const TWholeFlash& intended, FlashVerifyReport& report);
