// What a journal that an earlier save of a card left behind means for the
// card now, decided in one place for a save and for finishing that save.
//
// The rule every transfer keeps: at every moment, the upper half that the
// card must keep is whole either on the card (read equal twice) or in a
// journal on disk whose checksum holds. A journal is removed, replaced or set
// aside only once that holds without it.
//
// A card is known by its name and device ID, which for a real card are its
// slot and model, not the unit. A save cut short leaves each byte of the upper
// half equal to the journal's or on its way there from erased, and
// programming only clears bits, so (card & journal) == journal holds for
// every byte of the same unit. The decision, given the journal, the card's
// upper half read twice, the moment and the answer to a question:
//
//   journal                       | save                      | finishing the save
//   ------------------------------+---------------------------+----------------------------
//   none                          | the card's own            | (nothing to finish)
//   the two reads differ          | refuse                    | refuse
//   unusable (checksum, size,     | ask (set it aside, keep   | refuse; it is kept
//     names another card)         |   the card's own) / refuse|
//   written by another user       | ask, naming the user, before anything below / refuse
//   card consistent, not blank    | the journal's             | ask to finish / finish
//   card blank (all 0xFF)         | ask / refuse              | ask / refuse
//   journal cannot tell units     | ask / refuse              | ask / refuse
//     apart (nearly all bits 0)   |                           |
//   a few bytes contradict it     | ask, naming how many and  | ask / refuse
//     (up to NearMatchBytes)      |   where / refuse          |
//   more bytes contradict it      | set it aside, the card's  | set it aside, refuse
//     (another unit)              |   own                     |
//
// "ask / refuse": the front end's question decides (yes takes the journal's
// upper half, no sets the journal aside and keeps the card's); where no one
// can be asked, the transfer refuses and nothing is written. "refuse" writes
// nothing and keeps every journal where it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "card/journal.h"
#include "card/save_report.h"
#include "card/users.h"

// Up to this many contradicting bytes, two readings of one unit may differ
// (a cell that did not erase, a disturbed program) as much as two units of
// one model may (a serial number): never decided without a person.
inline constexpr uint32_t NearMatchBytes = 64;

// A journal whose upper half has no more bits set than this agrees with any
// card ((card & journal) == journal): it cannot tell units apart.
inline constexpr uint32_t IndistinctSetBits = FlashHalfSize * 8 / 64;

// A journal found on disk: the one at a card's journal path, looked at before
// a save to the card or the finishing of its save, or one of those in the
// state folder (FindInterruptedSaves in save_finish.h).
struct EarlierJournal {
  enum class State { None, Usable, Unusable };
  State state = State::None;
  std::string path;
  // Unusable: why, with `error` the system error when it could not be read;
  // or None with namesOtherCard, a sound journal whose content names another
  // card than the one whose journal its file is.
  JournalProblem problem = JournalProblem::None;
  uint32_t error = 0;
  bool namesOtherCard = false;
  // Usable; also filled for a journal that names another card.
  FlashJournal journal;
  uid_t ownerUid = 0;         // who wrote it (owns the file); shown only by the front ends
  bool ownerIsCaller = true;  // written by the user this program runs as
  // The listed card that answers as the journal's card (ListedCardNumber);
  // -1 when none does or none was looked for.
  int32_t card = -1;
  bool Usable() const { return state == State::Usable; }
};

// Why a journal cannot be used, in a few words: "its checksum does not match
// its content"; "it is gone" for a journal that is not there.
std::string JournalProblemText(const EarlierJournal& journal);

// Whether `journal`, read from `path`, is the journal of `card`: its content
// names that card, and its file is that card's journal. A journal copied or
// planted under another card's file name is neither card's.
bool IsJournalOf(const FlashJournal& journal, const std::string& path, const CardId& card);

// Looks at `path` as the journal of `card`, or without `card` as the journal
// of the card it names inside: none when nothing is there; unusable when it
// cannot be read, fails its checks, or is not that card's (IsJournalOf).
EarlierJournal LoadEarlierJournal(const std::string& path, const std::optional<CardId>& card);

enum class JournalMoment { Save, Finish };

enum class JournalAction {
  UseCard,     // the card's own upper half is the one to keep
  UseJournal,  // the journal's upper half is the one to keep (finishing: finish from it)
  SetAside,    // the journal is set aside, kept and never programmed; the card's own upper half is kept
  Ask,         // ask `question` and decide again with the answer
  Refuse,      // nothing is written; every journal stays as it is
};

struct JournalDecision {
  JournalAction action = JournalAction::Refuse;
  JournalQuestion::Kind question = JournalQuestion::Kind::FinishSave;  // Ask: what to ask; Refuse: what was not asked
  SaveStop refusal = SaveStop::None;  // Refuse: why
  // Bytes of the upper half whose bits contradict the journal, and the lowest.
  uint32_t contradictions = 0;
  uint32_t firstContradiction = 0;
};

// `first` and `second`: the card's upper half (0x8000-0xFFFF of each) from
// two reads. `answer`: NotAsked the first time; after an Ask, the answer to
// its question. A yes to OtherUser is taken by deciding again with the
// journal counted as the caller's (ownerIsCaller) and NotAsked.
JournalDecision DecideEarlierJournal(const EarlierJournal& journal, const TWholeFlash& first, const TWholeFlash& second,
                                     JournalMoment moment, JournalAnswer answer);

// The question of a decision, filled for the front end.
JournalQuestion QuestionFor(const JournalDecision& decision, const EarlierJournal& journal, const CardId& card);

// The whole decision: decides, asks through `ask` when the decision needs an
// answer (none: nobody to ask), and decides again with the answer.
JournalDecision SettleEarlierJournal(const EarlierJournal& journal, const TWholeFlash& first,
                                     const TWholeFlash& second, JournalMoment moment, const AskAboutJournal& ask,
                                     const CardId& card);

// The error code of a refusal (EIO for reads that differ, ECANCELED for a
// question nobody answered or a no, ...).
uint32_t RefusalCode(const EarlierJournal& journal, SaveStop refusal);
