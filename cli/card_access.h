// The steps that every command takes on a card: holding it for the length of
// one transfer, and telling a read of a card that answered from one of a card
// that went quiet.
#pragma once

#include <QString>
#include <cstdint>

#include "card/card_lock.h"
#include "card/flash_image.h"
#include "cli/card_jobs.h"
#include "cli/options.h"

// Fills `result` with a card error and returns false when `lock` does not
// hold its card; `nothingDone` ends the message ("nothing was written").
bool CheckHeld(const CardLock& lock, const QString& nothingDone, CardResult& result);

// Reads the image while the card is held. A card that fails its identity query
// after the read did not answer it (a silent card reads as 0xFF): false, with
// a card error in `result`.
bool ReadCardImage(int32_t card, TFlashBuf& image, CardResult& result);
