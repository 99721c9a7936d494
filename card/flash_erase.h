// Erasing the card and programming its image, under a permission that must be
// granted anew before every erase. The upper half of the flash is read out
// before the erase and written back after it.
//
// Every operation returns an error code: 0 for success, otherwise a system
// error number (errno value) saying what went wrong:
//   EACCES  the card has no erase permission; the card was not touched
//   EIO     the card does not hold what was written (see WriteFlashImage), or
//           its identity query failed without giving a reason
//   other   the reason the driver gave for a failed identity query; the card
//           was not touched and its permission is still there, unless
//           WriteFlashImage says otherwise in its report (a card that went
//           silent during the save)
#pragma once

#include <cstdint>
#include <vector>

#include "card/flash_image.h"

// One permission per listed card, indexed by card number; sized by the program
// when it lists the cards. A card number without an element has no permission
// and cannot be given one. Each element is a byte of its own (true or false),
// not a bit of std::vector<bool>: the command line programs several cards from
// several threads at once, and bits that share a word cannot be written that way.
using ErasePermissions = std::vector<uint8_t>;
extern ErasePermissions EraseAllowed;

// What became of the card in a save.
struct FlashVerifyReport {
  // Bytes of the whole flash (0x0000-0xFFFF) that differ from what should be
  // there: the saved upper half and the image. Nonzero exactly when the
  // read-back failed the save with EIO.
  uint32_t mismatches = 0;
  // The highest differing address, which is the first one the read-back meets
  // since it walks from 0xFFFF down. 0 when nothing differs.
  uint32_t firstAddress = 0;
  // The permission was used up and the card sent its erase: whatever the
  // result, the card may no longer hold what it held before.
  bool flashTouched = false;
  // The read-back found nothing but 0xFF, which is also what a card that has
  // stopped answering gives, and the card then failed its identity query.
  bool cardSilent = false;
};

// Lets the next erase of `card` go ahead. Granting twice still allows one
// erase. Returns 0, or ENODEV for a card number without a permission element
// (nothing is changed then).
uint32_t AllowFlashErase(int32_t card);

// Erases the whole flash of `card` and writes its upper half (0x8000-0xFFFF)
// back; the lower half is left erased. Asks the card for its device ID first,
// then takes the permission away for good before touching the flash.
uint32_t EraseFlash(int32_t card);

// EraseFlash, then programs 0x0000-0x7FFF with `image`, then reads the whole
// flash back and compares it with the saved upper half and the image. Returns
// EIO when anything differs; the permission is used up all the same. When the
// read-back gives 0xFF everywhere the card is asked for its identity again,
// and a failure of that query fails the save with its reason. The
// read-back is 65536 byte reads, about a quarter of a second on top of the
// 2.66 s that erasing and programming take.
// `report`, when given, is always filled.
uint32_t WriteFlashImage(int32_t card, const TFlashBuf& image, FlashVerifyReport* report = nullptr);
