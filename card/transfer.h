// The one sequence of every transfer between the utility and a card, for the
// window and the command line alike: take the card's lock, make sure the card
// answers, transfer (read the image, save an image, finish or set aside an
// interrupted save), and give back one result. A front end only says what
// to do, answers the questions a transfer asks (AskAboutJournal), and shows
// the result; it holds no rule of its own about a card.
//
// Several cards' transfers run together on the calling thread, and on more
// threads when it cannot keep them all on time (step_driver.h): each card's
// traffic is what it would be alone, and one card that fails or stops
// answering neither stops nor slows the others beyond its own share of its
// thread. With someone to ask (TransferSettings::ask) every card stays on the
// calling thread, so that each question is asked there, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "card/card_lock.h"
#include "card/flash_image.h"
#include "card/flash_progress.h"
#include "card/save.h"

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

struct TransferSettings {
  // How long a card that another program holds is waited for.
  std::chrono::milliseconds lockWait = CardLockWait;
  // Questions about a journal an earlier save left (save.h); none when empty.
  AskAboutJournal ask;
};

// Runs the transfers of several cards at once; each fills its own result. An
// exception from one card's transfer ends that one; it reaches the caller
// once every other transfer has run to its end.
void RunTransfers(std::vector<CardTransfer>& transfers, const TransferSettings& settings);

// One card's transfer.
void RunTransfer(CardTransfer& transfer, const TransferSettings& settings);
