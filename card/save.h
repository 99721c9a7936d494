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
#include <functional>
#include <string>
#include <vector>

#include "card/flash_image.h"
#include "card/step.h"

// One permission per listed card, indexed by card number; sized by the program
// when it lists the cards. A card number without an element has no permission
// and cannot be given one. Each element is a byte of its own (true or false),
// not a bit of std::vector<bool>: the command line programs several cards from
// several threads at once, and bits that share a word cannot be written that way.
using ErasePermissions = std::vector<uint8_t>;
extern ErasePermissions EraseAllowed;

// Why a save or the finishing of an interrupted save stopped before the card
// was erased (nothing was written to the card then).
enum class SaveStop {
  None,
  CardQuiet,           // the card failed its identity query after its upper half was read
  ReadsDiffer,         // the two reads of the upper half did not agree
  JournalNotWritten,   // the journal could not be written (see journalProblem)
  JournalUnusable,     // finishing: the journal is unreadable, truncated or corrupt
  JournalOfOtherCard,  // finishing: the journal names another card than this one
  JournalOfOtherUnit,  // finishing: the card's upper half shows that another unit is in the slot
  UpperHalfErased,     // the card's upper half is blank and nobody could be asked whose it is
  JournalNearMatch,    // a few bytes of the card's upper half contradict the journal; nobody could be asked
  JournalIndistinct,   // the journal's upper half cannot tell units apart; nobody could be asked
  JournalOfOtherUser,  // another user wrote the journal, and nobody (or no one who agreed) took it over
  CardLost,            // the card stopped answering (all-ones reads) before the erase
  Declined,            // finishing: the user chose not to finish it now
  Stopped,             // the program was asked to stop (a signal) before the erase
};

// What became of the card in a save.
struct FlashVerifyReport {
  // Bytes of the whole flash (0x0000-0xFFFF) that differ from what should be
  // there: the saved upper half and the image. Nonzero exactly when the
  // read-back failed the save with EIO.
  uint32_t mismatches = 0;
  // The lowest differing address. 0 when nothing differs.
  uint32_t firstAddress = 0;
  // The permission was used up and the card sent its erase: whatever the
  // result, the card may no longer hold what it held before.
  bool flashTouched = false;
  // The read-back found nothing but 0xFF, which is also what a card that has
  // stopped answering gives, and the card then failed its identity query.
  bool cardSilent = false;
  // Why nothing was written, when the save stopped before the erase.
  SaveStop stoppedBefore = SaveStop::None;
  // With SaveStop::ReadsDiffer: how many bytes of the upper half the two reads
  // disagreed on, and the lowest such address. With JournalNearMatch: how
  // many bytes of the card's upper half contradict the journal, and the lowest.
  uint32_t readDifferences = 0;
  uint32_t firstReadDifference = 0;
  // The journal holding the 64 KiB the card must hold, kept because the card
  // may not hold them (or because it could not be removed); empty otherwise.
  bool journalKept = false;
  std::string journalPath;
  // Why the journal could not be written or removed, naming its folder.
  std::string journalProblem;
  // The upper half written back came from this card's earlier journal, whose
  // save never finished, rather than from the card.
  bool upperHalfFromJournal = false;
  // The report is of the finishing of an interrupted save (save_finish.h)
  // rather than of a save.
  bool finishingInterruptedSave = false;
  // An earlier journal of this card that was taken from another unit than
  // the one now in the slot (or that the user chose not to use), moved to
  // this name so that it is never programmed; empty when none was.
  std::string journalSetAside;
  // The earlier journal that the decision was about, and when it was taken.
  std::string earlierJournal;
  int64_t earlierSavedAt = 0;
  // Who wrote that journal, when it was another user ("alice (uid 1001)").
  std::string earlierJournalOwner;
};

// What a transfer may have to ask the person at the card about a journal
// that an earlier save of the card left behind.
struct JournalQuestion {
  enum class Kind {
    // Finish the interrupted save from the journal now? The card's upper
    // half agrees with the journal.
    FinishSave,
    // The card's upper half is blank: either the save was cut short right
    // after the erase (finish it from the journal: yes), or a blank unit has
    // taken the slot (keep its blank upper half: no).
    UpperHalfErased,
    // A few bytes of the card's upper half contradict the journal (count and
    // lowest address below): the same unit with a damaged byte, or another
    // unit of the same model. Yes takes the journal's upper half.
    NearMatch,
    // The journal's upper half has nearly no bit set, so it agrees with any
    // card: yes takes it as this unit's.
    Indistinct,
    // Another user wrote the journal (ownerName): take it over?
    OtherUser,
    // Saving: the card's journal cannot be used (problem). Yes sets it aside
    // under another name, kept, and the save keeps the card's own upper half.
    Unusable,
  };
  Kind kind = Kind::FinishSave;
  std::string journalPath;
  std::string cardName;
  uint32_t deviceId = 0;
  int64_t savedAt = 0;  // seconds since the epoch
  uint32_t contradictions = 0;      // NearMatch
  uint32_t firstContradiction = 0;  // NearMatch: the lowest such address
  std::string ownerName;            // OtherUser
  std::string problem;              // Unusable
};

// The answer to a question about a journal.
enum class JournalAnswer {
  NotAsked,
  Yes,
  No,
  NobodyToAsk,  // no one can be asked: the transfer refuses what it would have asked about
};

// A transfer given no way to ask (or NobodyToAsk) decides nothing that it
// would have asked about: it refuses, and nothing is written.
using AskAboutJournal = std::function<JournalAnswer(const JournalQuestion&)>;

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
