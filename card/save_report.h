// What a save, or the finishing of an interrupted save, reports about the
// card (FlashVerifyReport, with SaveStop when it stopped before the erase), and
// what it may ask the person at the card about a journal an earlier save left
// (JournalQuestion, JournalAnswer). The save (save.h), finishing
// (save_finish.h), the journal's decision (journal_decision.h) and the front
// ends' words all speak these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "card/card_identity.h"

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
  // With mismatches: the byte the card should hold at firstAddress and the
  // one it read back there (the card answered: it did not take those bits).
  uint8_t firstWanted = 0;
  uint8_t firstHeld = 0;
  // With mismatches: every differing byte as read back, ANDed. 0xFF when each
  // read as all ones, which is also what a card that no longer answers its
  // registers gives: such a read-back tells nothing of the card's bits.
  uint8_t differingHeld = 0xFF;
  // With mismatches: how many are in the upper half (0x8000-0xFFFF), which the
  // card then does not hold whole.
  uint32_t upperHalfMismatches = 0;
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
  // Who wrote that journal, when it was another user (DescribeUser shows it).
  uid_t earlierJournalOwnerUid = 0;
};

// The bits of one byte that a card did not take: set where the image has them
// clear (they cannot be programmed from 1 to 0) or clear where the image has
// them set (they do not erase from 0 to 1). A card with such a bit fails the
// same way at every save that programs it: a flash cell that has worn out.
struct BitsNotTaken {
  uint32_t address = 0;
  uint8_t stayOne = 0;
  uint8_t stayZero = 0;
};

// The bits of the lowest differing byte of a read-back that failed; nothing
// when the read-back found no difference, or when every differing byte read
// as all ones (the card may have stopped answering rather than kept bits).
inline std::optional<BitsNotTaken> BitsNotTakenOf(const FlashVerifyReport& report) {
  if (report.mismatches == 0 || report.differingHeld == 0xFF) return std::nullopt;
  return BitsNotTaken{.address = report.firstAddress,
                      .stayOne = static_cast<uint8_t>(report.firstHeld & ~report.firstWanted),
                      .stayZero = static_cast<uint8_t>(~report.firstHeld & report.firstWanted)};
}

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
    // Another user wrote the journal (ownerUid): take it over?
    OtherUser,
    // Saving: the card's journal cannot be used (problem). Yes sets it aside
    // under another name, kept, and the save keeps the card's own upper half.
    Unusable,
  };
  Kind kind = Kind::FinishSave;
  std::string journalPath;
  CardId card;
  int64_t savedAt = 0;  // seconds since the epoch
  uint32_t contradictions = 0;      // NearMatch
  uint32_t firstContradiction = 0;  // NearMatch: the lowest such address
  uid_t ownerUid = 0;               // OtherUser: who wrote the journal (DescribeUser shows it)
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
