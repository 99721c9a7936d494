// Finishing a save that never finished: at start-up the window (and the
// command-line program) looks for journals (journal.h) in the state
// folder, matches each with a listed card by the name and device ID stored in
// it, and, when the user agrees, programs the card with the 64 KiB the
// journal holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/journal.h"
#include "card/journal_decision.h"
#include "card/save.h"
#include "card/step.h"

// What the start-up finds in the state folder.
struct InterruptedSaves {
  // Every journal, ordered by file name, each looked at as the journal of the
  // card it names (LoadEarlierJournal), with the listed card that answers as
  // that card (`card`, -1 when none does).
  std::vector<EarlierJournal> journals;
  std::string folder;
  // The system error code of a listing of the folder that failed for another
  // reason than the folder not being there (ListJournalFiles); 0 otherwise.
  // Then `journals` is empty, yet a save that did not finish may be waiting.
  uint32_t folderError = 0;
};

// Lists the state folder and looks at each journal in it. The listed cards
// (CountCards, then GetCardIdentity with name) are queried only when there is
// at least one usable journal. A folder that does not exist holds none.
InterruptedSaves FindInterruptedSaves();

// What both front ends say of a folder that could not be listed: "the state
// folder F cannot be read (REASON): the journal of a save that did not finish
// may be waiting there; nothing in it was programmed or removed". Empty when
// the folder was listed, or is not there.
std::string FolderNotListedText(const InterruptedSaves& saves);

// Finishes the interrupted save whose journal is at `path`, as a step of the
// card's transfer (step.h), in the one save pipeline of save.cpp: reads and checks the journal afresh, checks that
// the card's name and device ID (IdentifyCard) are the journal's, reads the
// card's upper half and holds it against the journal's (journal_decision.h),
// then erases the card (the caller's decision is the permission: EraseAllowed
// is neither needed nor changed), programs all 64 KiB from 0xFFFF down, and
// reads the whole flash back. Returns 0 and removes the journal when the card
// holds what the journal says; otherwise the journal is kept and `report`
// (always filled) says why. Refusals, with nothing written:
//   EBADMSG  the journal is truncated, corrupt or not a journal (SaveStop::JournalUnusable)
//   other    the journal is unreadable (JournalUnusable), or the reason of a
//            failed identity query of the card
//   EINVAL   the card's name or device ID is not the journal's (SaveStop::JournalOfOtherCard)
//   EXDEV    the card's upper half contradicts the journal: another unit is
//            in the slot. The journal is set aside (SaveStop::JournalOfOtherUnit)
//   ECANCELED  the person asked said no (SaveStop::Declined)
//   EINTR    the program was asked to stop before the erase (SaveStop::Stopped)
// `ask`, when given, is asked before the erase whether to finish (FinishSave,
// or UpperHalfErased when the card's upper half is blank, ...). Without it,
// the command that asked for the finish is the yes to FinishSave; every other
// question is refused, the journal kept.
FlashStep<uint32_t> FinishSaveSteps(CardRun& run, std::string path, AskAboutJournal ask, FlashVerifyReport& report);
