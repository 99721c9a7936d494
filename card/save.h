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

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card/flash_image.h"
#include "card/save_report.h"
#include "card/step.h"

// One permission per listed card, indexed by card number; its elements live as
// long as an ErasePermissionsScope does. A card number without an element has
// no permission and cannot be given one. Only AllowFlashErase sets an element;
// the save uses it up. Each element is a byte of its own (true or false), not
// a bit of std::vector<bool>: the command line programs several cards from
// several threads at once, and bits that share a word cannot be written that way.
using ErasePermissions = std::vector<uint8_t>;
extern ErasePermissions EraseAllowed;

// The erase permissions of the cards a program has listed, for as long as it
// works with them: made once the cards are listed, it gives each of them its
// element of EraseAllowed, all false; its end takes them all away again
// (EraseAllowed empty). The window holds one from its creation to its
// destruction, the write and restore commands for their length, a test
// fixture for its test.
//
// One lives at a time. A second one made while another lives would take the
// first one's permissions away when either ended, so it is refused: its
// constructor throws std::logic_error and EraseAllowed stays as it was. Made
// and destroyed on one thread, while no save runs.
class ErasePermissionsScope {
 public:
  explicit ErasePermissionsScope(std::size_t listedCards);
  ~ErasePermissionsScope();
  ErasePermissionsScope(const ErasePermissionsScope&) = delete;
  ErasePermissionsScope& operator=(const ErasePermissionsScope&) = delete;
};

// Lets the next erase of `card` go ahead. Granting twice still allows one
// erase. Returns 0, or ENODEV for a card number without a permission element
// (nothing is changed then).
uint32_t AllowFlashErase(int32_t card);

// Erases the whole flash of `card` and writes its upper half (0x8000-0xFFFF)
// back; the lower half is left erased. The save of WriteFlashImage with an
// all-0xFF image, read-back and journal included.
uint32_t EraseFlash(int32_t card);

// The save of `image` to `card`, in this order:
//  1. the identity query (name and device ID); its failure returns its reason;
//  2. the permission test (EACCES without it);
//  3. the upper half read twice, both times from 0xFFFF down, and the identity
//     query again: if the two reads differ (EIO) or the card no longer answers
//     (its reason), the save stops here;
//  4. the journal (journal.h): the image and the upper half, the 64 KiB
//     the card must hold afterwards. If it cannot be written the save stops
//     here with that error. When this card has a journal of a save that never
//     finished, the card's upper half is held against it (journal_decision.h):
//     the same unit, half restored, gets the journal's upper half back; the
//     journal of another unit is set aside and never written to this one;
//     a blank upper half is asked about (`ask`), and without anyone to ask
//     the save stops (SaveStop::UpperHalfErased, ECANCELED);
//  5. the permission is used up, the card erased and its upper half written
//     back, 0x0000-0x7FFF programmed with `image`;
//  6. the whole flash read back and compared: EIO when anything differs.
//     When the read-back gives 0xFF everywhere the card is asked for its
//     identity again, and a failure of that query fails the save with its
//     reason.
// A save that stops in steps 1-4 wrote nothing and keeps the permission. A
// verified save removes its journal; one that fails after the erase keeps it,
// and the report says where (FinishSaveSteps in save_finish.h
// completes it). A request to stop (transfer_stop.h) before step 5 ends the
// save there (SaveStop::Stopped, EINTR) with nothing written; its new journal
// is removed unless it took its upper half from an earlier journal, whose only
// copy it now is. `report`, when given, is always filled.
uint32_t WriteFlashImage(int32_t card, const TFlashBuf& image, FlashVerifyReport* report = nullptr);

// The same save as a step of a card's transfer (step.h).
FlashStep<uint32_t> SaveToCardSteps(CardRun& run, const TFlashBuf& image, AskAboutJournal ask,
                                    FlashVerifyReport& report);
