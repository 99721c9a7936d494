// Erasing the card and programming its image, under a permission that must be
// granted anew before every erase. The upper half of the flash is read out
// before the erase and written back after it.
#pragma once

#include <cstdint>
#include <vector>

#include "card/flash_image.h"

// One permission per listed card, indexed by card number; sized by the window
// when it lists the cards.
extern std::vector<bool> EraseAllowed;
