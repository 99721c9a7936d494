// The one decision about a journal that an earlier save of a card left: every
// row of the table in card/journal_decision.h, for a save and for finishing.
#include "card/journal_decision.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "card/transfer_stop.h"

namespace {

using Kind = JournalQuestion::Kind;
using State = EarlierJournal::State;

// A card's upper half of its own: no byte all ones, plenty of bits set.
TWholeFlash UnitFlash() {
  // The cast keeps the low eight bits of a formula on the address, so each call gives the same
  // flash and a test can compare against a fresh copy. At 0x9000 the product is 0x3F000, whose low
  // byte is 0, which leaves 0x5A ^ 0x90 = 0xCA. The shifted term makes neighbouring 256-byte pages
  // differ; without it each page would repeat the one before.
  TWholeFlash flash{};
  for (uint32_t a = 0; a < FlashSize; ++a) flash[a] = static_cast<uint8_t>(0x5A ^ (a * 7) ^ (a >> 8));
  return flash;
}

// Erased flash reads 0xFF and programming can only clear bits, so a blank card contradicts no
// journal. It also gives no sign of which unit it is, and the table expects a question for it
// rather than a match.
TWholeFlash Blank() {
  TWholeFlash flash{};
  flash.fill(0xFF);
  return flash;
}

// `count` bytes from 0x9000 up with a bit cleared that the unit has set.
TWholeFlash Contradicting(uint32_t count) {
  // Each byte changed here has lost a 1 that the journal still holds, which programming alone
  // cannot put back. That is what tells a contradiction from a byte that is merely still erased.
  TWholeFlash flash = UnitFlash();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = 0x9000 + i;
    // ANDing a value with its negation isolates the lowest set bit. The byte at 0x9000 is 0xCA,
    // its lowest set bit is 0x02, and the card ends up with 0xC8.
    flash[a] = static_cast<uint8_t>(flash[a] & ~(flash[a] & -flash[a]));  // lowest set bit cleared
    if (flash[a] == UnitFlash()[a]) flash[a] = 0;
  }
  return flash;
}

// Half restored: the first part of the upper half as the journal has it, the
// rest still erased.
TWholeFlash HalfRestored() {
  TWholeFlash flash = UnitFlash();
  for (uint32_t a = FlashHalfSize; a < 0xC000; ++a) flash[a] = 0xFF;
  return flash;
}

// Built in memory with no file written, so cases differ only in what the arguments change. The
// card it names, Bench with device id 0x2A, is also the one the settling tests pass in, so the two
// must change together.
EarlierJournal Journal(State state, const TWholeFlash& flash = UnitFlash(), bool callers = true) {
  EarlierJournal journal;
  journal.state = state;
  journal.path = "/state/card_Bench_0000002A_1234.journal";
  // An unusable journal needs some problem to go with it, and a bad checksum serves for the table.
  // The wording test further down overwrites this field for its own cases.
  journal.problem = state == State::Unusable ? JournalProblem::BadChecksum : JournalProblem::None;
  journal.journal.card.name = "Bench";
  journal.journal.card.deviceId = 0x2A;
  journal.journal.flash = flash;
  journal.ownerIsCaller = callers;
  // Ownership is set by hand and not worked out from the uid running the tests, so the results are
  // the same for whoever runs them. The settling test relies on 1001 being the other user.
  journal.ownerUid = callers ? 1000 : 1001;
  return journal;
}

// The rows are filled by position, so a field added or moved here shifts the values in all of
// them. A {} given for the question or the refusal is a filler, not an expectation.
struct Row {
  const char* what;
  EarlierJournal journal;
  TWholeFlash card;
  JournalMoment moment;
  JournalAnswer answer;
  JournalAction action;
  Kind question;       // Ask: the question; compared only then
  SaveStop refusal;    // Refuse: why; compared only then
};

std::vector<Row> Rows() {
  const auto save = JournalMoment::Save;
  const auto finish = JournalMoment::Finish;
  const auto notAsked = JournalAnswer::NotAsked;
  const auto yes = JournalAnswer::Yes;
  const auto no = JournalAnswer::No;
  const auto nobody = JournalAnswer::NobodyToAsk;
  const EarlierJournal none = Journal(State::None);
  const EarlierJournal unusable = Journal(State::Unusable);
  const EarlierJournal usable = Journal(State::Usable);
  // This differs from the usable journal only in its owner. The rows pair it with the half
  // restored card, which raises no question during a save when the journal is the caller's own, so
  // the question there comes from ownership alone.
  const EarlierJournal others = Journal(State::Usable, UnitFlash(), false);
  TWholeFlash zeros{};  // a journal whose upper half is all 0x00 agrees with any card
  // A contradiction needs a bit that is set in the journal and cleared on the card. With no bit
  // set there is nothing to contradict, so finding none proves nothing about the unit, and the
  // rows expect a question instead of the journal being used.
  const EarlierJournal indistinct = Journal(State::Usable, zeros);
  return {
      {"no journal: the card's own", none, UnitFlash(), save, notAsked, JournalAction::UseCard, {}, {}},
      {"no journal to finish", none, UnitFlash(), finish, notAsked, JournalAction::Refuse, {}, SaveStop::JournalUnusable},
      {"unusable, saving: asked", unusable, UnitFlash(), save, notAsked, JournalAction::Ask, Kind::Unusable, {}},
      {"unusable, saving, yes: set aside", unusable, UnitFlash(), save, yes, JournalAction::SetAside, {}, {}},
      {"unusable, saving, no: refused", unusable, UnitFlash(), save, no, JournalAction::Refuse, {},
       SaveStop::JournalUnusable},
      {"unusable, saving, nobody to ask: refused, never replaced", unusable, UnitFlash(), save, nobody,
       JournalAction::Refuse, {}, SaveStop::JournalUnusable},
      {"unusable, finishing: refused", unusable, UnitFlash(), finish, yes, JournalAction::Refuse, {},
       SaveStop::JournalUnusable},
      {"another user's: asked first", others, HalfRestored(), save, notAsked, JournalAction::Ask, Kind::OtherUser, {}},
      {"another user's, nobody to ask: refused", others, HalfRestored(), save, nobody, JournalAction::Refuse, {},
       SaveStop::JournalOfOtherUser},
      {"another user's, finishing, no: declined", others, HalfRestored(), finish, no, JournalAction::Refuse, {},
       SaveStop::Declined},
      {"same unit, half restored, saving: the journal's", usable, HalfRestored(), save, notAsked,
       JournalAction::UseJournal, {}, {}},
      {"same unit, restored whole, saving: the journal's", usable, UnitFlash(), save, notAsked,
       JournalAction::UseJournal, {}, {}},
      {"same unit, finishing: asked", usable, HalfRestored(), finish, notAsked, JournalAction::Ask, Kind::FinishSave, {}},
      {"same unit, finishing, no: declined", usable, HalfRestored(), finish, no, JournalAction::Refuse, {},
       SaveStop::Declined},
      {"same unit, finishing, the command decided", usable, HalfRestored(), finish, nobody, JournalAction::UseJournal,
       {}, {}},
      {"blank, saving: asked", usable, Blank(), save, notAsked, JournalAction::Ask, Kind::UpperHalfErased, {}},
      {"blank, saving, yes: the journal's", usable, Blank(), save, yes, JournalAction::UseJournal, {}, {}},
      {"blank, saving, no: set aside", usable, Blank(), save, no, JournalAction::SetAside, {}, {}},
      {"blank, saving, nobody to ask: refused", usable, Blank(), save, nobody, JournalAction::Refuse, {},
       SaveStop::UpperHalfErased},
      {"blank, finishing, nobody to ask: refused", usable, Blank(), finish, nobody, JournalAction::Refuse, {},
       SaveStop::UpperHalfErased},
      {"blank, finishing, no: declined", usable, Blank(), finish, no, JournalAction::Refuse, {}, SaveStop::Declined},
      {"one byte contradicts: asked", usable, Contradicting(1), save, notAsked, JournalAction::Ask, Kind::NearMatch, {}},
      {"a few bytes contradict, nobody to ask: refused", usable, Contradicting(NearMatchBytes), save, nobody,
       JournalAction::Refuse, {}, SaveStop::JournalNearMatch},
      {"a few bytes contradict, saving, no: set aside", usable, Contradicting(3), save, no, JournalAction::SetAside, {},
       {}},
      {"a few bytes contradict, finishing, yes: the journal's", usable, Contradicting(3), finish, yes,
       JournalAction::UseJournal, {}, {}},
      {"many bytes contradict, saving: another unit, set aside", usable, Contradicting(NearMatchBytes + 1), save,
       notAsked, JournalAction::SetAside, {}, {}},
      {"many bytes contradict, finishing: set aside, refused", usable, Contradicting(500), finish, yes,
       JournalAction::SetAside, {}, {}},
      {"indistinct journal: asked", indistinct, UnitFlash(), save, notAsked, JournalAction::Ask, Kind::Indistinct, {}},
      {"indistinct journal, nobody to ask: refused", indistinct, UnitFlash(), save, nobody, JournalAction::Refuse, {},
       SaveStop::JournalIndistinct},
  };
}

TEST(EarlierJournalDecision, EveryRowOfTheTable) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    // The same image goes in as both reads of the card, which keeps the refusal for differing
    // reads out of the table; the next test covers it.
    const JournalDecision decision = DecideEarlierJournal(row.journal, row.card, row.card, row.moment, row.answer);
    EXPECT_EQ(decision.action, row.action);
    // The question counts only when the action is to ask, and the refusal only when it is to
    // refuse. Checking them in other rows would compare against the fillers.
    if (row.action == JournalAction::Ask) {
      EXPECT_EQ(decision.question, row.question);
    }
    if (row.action == JournalAction::Refuse) {
      EXPECT_EQ(decision.refusal, row.refusal);
    }
  }
}

TEST(EarlierJournalDecision, ReadsThatDifferDecideNothing) {
  const TWholeFlash first = UnitFlash();
  TWholeFlash second = first;
  // One flipped bit is enough: the unit holds 0x35 at this address, so the second read has 0x25.
  second[0xFFF0] ^= 0x10;
  // The comparison of the reads has to come before everything else. An unusable journal at
  // finishing with the answer yes is refused as JournalUnusable in the table, but here the same
  // inputs must give ReadsDiffer.
  for (const State state : {State::None, State::Usable, State::Unusable}) {
    for (const JournalMoment moment : {JournalMoment::Save, JournalMoment::Finish}) {
      const JournalDecision decision =
          DecideEarlierJournal(Journal(state), first, second, moment, JournalAnswer::Yes);
      EXPECT_EQ(decision.action, JournalAction::Refuse);
      EXPECT_EQ(decision.refusal, SaveStop::ReadsDiffer);
    }
  }
}

TEST(EarlierJournalDecision, ANearMatchNamesHowManyBytesAndTheLowest) {
  // Five must stay within NearMatchBytes. Above that limit a save sets the journal aside without a
  // question, and the assertion on the action would end the test.
  const TWholeFlash card = Contradicting(5);
  const EarlierJournal journal = Journal(State::Usable);
  const JournalDecision decision =
      DecideEarlierJournal(journal, card, card, JournalMoment::Save, JournalAnswer::NotAsked);
  ASSERT_EQ(decision.action, JournalAction::Ask);
  EXPECT_EQ(decision.contradictions, 5u);
  EXPECT_EQ(decision.firstContradiction, 0x9000u);
  // The question repeats the figures of the decision and adds the path of the journal, so a front
  // end can show both without comparing the flash itself.
  const JournalQuestion question = QuestionFor(decision, journal, {"Bench", 0x2A});
  EXPECT_EQ(question.contradictions, 5u);
  EXPECT_EQ(question.firstContradiction, 0x9000u);
  EXPECT_EQ(question.journalPath, journal.path);
}

// Settling asks through the front end: another user's journal first, naming
// the user, then what the unit needs; each answer only for its own question.
TEST(EarlierJournalDecision, SettlingAsksTheOwnerFirstThenTheUnit) {
  const EarlierJournal journal = Journal(State::Usable, UnitFlash(), false);
  std::vector<JournalQuestion> asked;
  // The answer is yes to everything, so the recorded list is what shows whether the second
  // question was really put or the first yes was reused for it.
  const AskAboutJournal yes = [&](const JournalQuestion& q) {
    asked.push_back(q);
    return JournalAnswer::Yes;
  };
  // Two things need an answer here: the journal is another user's and the card is blank. Only a
  // yes to both leads to the journal being used.
  const JournalDecision decision =
      SettleEarlierJournal(journal, Blank(), Blank(), JournalMoment::Save, yes, {"Bench", 0x2A});
  EXPECT_EQ(decision.action, JournalAction::UseJournal);
  // The size is asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, Kind::OtherUser);
  EXPECT_EQ(asked[0].ownerUid, 1001u) << "the writer travels as its uid";
  EXPECT_EQ(asked[1].kind, Kind::UpperHalfErased);

  // An empty callback means there is nobody to ask. The refusal names the owner and not the erased
  // upper half, which shows that settling ends at the first question left without an answer.
  const JournalDecision unasked =
      SettleEarlierJournal(journal, Blank(), Blank(), JournalMoment::Save, AskAboutJournal(), {"Bench", 0x2A});
  EXPECT_EQ(unasked.action, JournalAction::Refuse);
  EXPECT_EQ(unasked.refusal, SaveStop::JournalOfOtherUser);
}

// A stop that comes while a question is open decides nothing: the answer
// given to the box is not taken.
TEST(EarlierJournalDecision, AStopDuringTheQuestionRefuses) {
  // The stop request outlives a single call, so one left by an earlier test would end this one
  // before its question.
  ClearStopRequest();
  const AskAboutJournal stopWhileAsking = [](const JournalQuestion&) {
    RequestStop(15);
    // For a blank card during a save, no means setting the journal aside. Were this answer taken,
    // the action would be SetAside, so the refusal below proves that the stop is looked at after
    // the question returns.
    return JournalAnswer::No;  // a box closed by the stop answers no
  };
  const JournalDecision decision = SettleEarlierJournal(Journal(State::Usable), Blank(), Blank(), JournalMoment::Save,
                                                        stopWhileAsking, {"Bench", 0x2A});
  // Cleared again once the decision is held, so that later tests in this process do not start out
  // stopped.
  ClearStopRequest();
  EXPECT_EQ(decision.action, JournalAction::Refuse);
  EXPECT_EQ(decision.refusal, SaveStop::Stopped);
}

// One wording of what is wrong with a journal found on disk: the start-up
// search, the save's question, the refusal and read's JSON all show it.
TEST(EarlierJournalProblem, EachProblemHasOneWording) {
  struct Case {
    const char* what;
    State state;
    JournalProblem problem;
    uint32_t error;
    bool namesOtherCard;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"gone", State::None, JournalProblem::None, 0, false, "it is gone"},
      {"unreadable", State::Unusable, JournalProblem::Unreadable, EACCES, false,
       std::string("it cannot be read: ") + std::strerror(EACCES)},
      {"truncated", State::Unusable, JournalProblem::Truncated, 0, false, "it is truncated"},
      {"not a journal", State::Unusable, JournalProblem::NotAJournal, 0, false,
       "it is not a journal of this utility, or of a version it does not know"},
      {"checksum", State::Unusable, JournalProblem::BadChecksum, 0, false, "its checksum does not match its content"},
      {"another card's content", State::Unusable, JournalProblem::None, 0, true,
       "its content names another card (" + CardId{"Bench", 0x2A}.FileStem() + ") than its file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EarlierJournal journal = Journal(c.state);
    // These replace what the helper filled in. The last case has no problem of its own and is
    // unusable only because its content names another card, so the text has to come from that
    // flag.
    journal.problem = c.problem;
    journal.error = c.error;
    journal.namesOtherCard = c.namesOtherCard;
    EXPECT_EQ(JournalProblemText(journal), c.words);
  }
}

// A journal is a card's only when its content names the card and its file is
// the card's journal: copied or planted under another card's file name, it is
// neither card's.
TEST(EarlierJournalProblem, AJournalIsTheCardsOnlyUnderItsOwnFileName) {
  const CardId bench{"Bench", 0x2A};
  // Only the card is filled in, since the content of the flash plays no part in whose journal it
  // is.
  FlashJournal journal;
  journal.card = bench;
  const std::string folder = "/state/";
  EXPECT_TRUE(IsJournalOf(journal, folder + JournalFileName(bench), bench));
  EXPECT_TRUE(IsJournalOf(journal, JournalFileName(bench), bench)) << "a path without a folder";
  // 0x1002A and 0x2A agree in their low 16 bits, so a comparison cut to 16 bits would take this
  // card for the same one.
  EXPECT_FALSE(IsJournalOf(journal, folder + JournalFileName(bench), {"Bench", 0x1002A})) << "all 32 bits count";
  EXPECT_FALSE(IsJournalOf(journal, folder + JournalFileName(bench), {"bench", 0x2A}));
  EXPECT_FALSE(IsJournalOf(journal, folder + JournalFileName({"Other", 0x2A}), bench)) << "under another card's name";
  // A journal set aside keeps its old name as a prefix, so the whole file name has to match and
  // not just its start.
  EXPECT_FALSE(IsJournalOf(journal, folder + JournalFileName(bench) + ".set-aside-20261215T154000", bench));
  EXPECT_FALSE(IsJournalOf(journal, folder + JournalFileName({"Other", 0x2A}), {"Other", 0x2A}))
      << "the other card's file, this card's content";
}

}  // namespace
