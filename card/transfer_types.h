// What a transfer between the utility and a card is asked to do, and what it
// gives back (transfer.h runs it). Plain data: the history (card_history.h)
// and the front ends' words read it without running anything.
#pragma once

#include <cstdint>
#include <string>

#include "card/flash_image.h"
#include "card/flash_progress.h"
#include "card/save_report.h"

enum class TransferKind {
  Read,              // the image, 0x7FFF down to 0x0000, into `image`
  Save,              // `image` to the card (WriteFlashImage); needs the card's erase permission
  FinishInterrupted, // the card's journal of a save that did not finish, to the card
  SetAsideJournal,   // the card's journal of a save that did not finish, moved aside; the card is not touched
};

enum class TransferOutcome {
  Done,          // read: `image` holds the card's; save and finish: verified; set aside: done
  NoJournal,     // finish or set aside: the card has no journal waiting
  Unidentified,  // the card failed its identity query: neither locked nor touched
  InUse,         // another program held the card for the whole wait: not touched
  LockFailed,    // the card's lock file could not be used: not touched
  Stopped,       // the program was asked to stop before anything was written
  Declined,      // finish: the person asked said no; nothing was written
  CardQuiet,     // read: the card stopped answering during the read
  Failed,        // save or finish: see `report` (which says whether anything was written)
  Unchanged,     // save with skipUnchanged: the card already held `image`; nothing was written
};

struct CardTransfer {
  // What to do.
  int32_t card = 0;
  TransferKind kind = TransferKind::Read;
  TFlashBuf image{};  // Save: the image to program; Read: the image read (only when Done)
  FlashProgress* progress = nullptr;
  // Save: read the card's image before anything else, and keep it for
  // putting the card back (card_history.h); a save without it makes the card
  // traffic of the save alone.
  bool keepImageBefore = false;
  // Save (with keepImageBefore): a card whose image already equals `image`
  // is left alone (Unchanged).
  bool skipUnchanged = false;
  std::string file;  // the file `image` came from, for the history

  // What happened.
  TransferOutcome outcome = TransferOutcome::Failed;
  uint32_t code = 0;    // the reason, an errno value (0 when Done)
  std::string problem;  // Unidentified, InUse, LockFailed: the end of a sentence ("the card is in use by ...")
  std::string journal;  // finish and set aside: the card's journal
  FlashVerifyReport report;  // Save and FinishInterrupted
  // The history (card_history.h): why it could not be written (the transfer
  // went on regardless), the row of its last event, and the SHA-256 of the
  // image the card held before a save.
  std::string historyProblem;
  int64_t historyRow = 0;
  std::string imageBefore;
};
