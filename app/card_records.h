// What the utility keeps about each listed card while it runs: its log, its
// image in memory and three flags. Indexed by card number, like the card list.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "card/flash_image.h"

struct TCardData {
  uint16_t DeviceID = 0;   // low 16 bits of the ID reported at start-up; 0 when the query failed
  QString Log;             // one line per report, oldest first, each ending in CR LF
  bool bEraseEnabled = false;  // armed for Save To Card
  bool bCachedFlash = false;   // FlashCache holds an image read from this card
  bool bUnsaved = false;       // FlashCache holds changes that are not on the card
  bool bImageFilled = false;   // FlashCache was read from the card or loaded from a file at least once
  TFlashBuf FlashCache{};
};

// Sized once when the cards are listed, never resized afterwards.
extern std::vector<TCardData> CardData;
