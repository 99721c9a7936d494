#include "card/journal_decision.h"

#include <unistd.h>

#include <bit>
#include <cerrno>

#include "card/transfer_stop.h"
#include "platform/system_error.h"

std::string JournalProblemText(const EarlierJournal& journal) {
  if (journal.namesOtherCard) {
    return "its content names another card (" + journal.journal.card.FileStem() + ") than its file name";
  }
  if (journal.state == EarlierJournal::State::None) return "it is gone";
  const uint32_t error = journal.error;
  switch (journal.problem) {
    case JournalProblem::None:
      return "it can be used";
    case JournalProblem::Unreadable:
      return std::string("it cannot be read: ") + SystemErrorText(static_cast<int>(error));
    case JournalProblem::Truncated:
      return "it is truncated";
    case JournalProblem::NotAJournal:
      return "it is not a journal of this utility, or of a version it does not know";
    case JournalProblem::BadChecksum:
      return "its checksum does not match its content";
    case JournalProblem::NotLookedAt:
      return std::string("it cannot be looked at: ") + SystemErrorText(static_cast<int>(error));
  }
  return "it cannot be used";
}

namespace {

// Starts as the result for zero bytes: both flags can only turn false and the counts only grow.
struct UpperHalfComparison {
  bool readsAgree = true;
  bool blank = true;              // the card's upper half is all 0xFF
  uint32_t contradictions = 0;    // bytes with a bit clear that the journal has set
  uint32_t firstContradiction = 0;
  uint32_t journalSetBits = 0;
};

// Walks from the top address down to FlashHalfSize inclusive; the lower half is never looked at.
// `first` alone is compared with the journal, so the result means something only when readsAgree
// holds.
UpperHalfComparison Compare(const TWholeFlash& first, const TWholeFlash& second, const TWholeFlash& journal) {
  UpperHalfComparison c;
  for (uint32_t a = FlashSize; a-- > FlashHalfSize;) {
    c.readsAgree = c.readsAgree && first[a] == second[a];
    c.blank = c.blank && first[a] == 0xFF;
    c.journalSetBits += static_cast<uint32_t>(std::popcount(journal[a]));
    // A bit set in the journal must still be set on the card. With journal 0xF0, a card byte of
    // 0xF8 gives 0xF0 and agrees, as programming can still clear the extra bit; 0x70 gives 0x70
    // and contradicts, as only an erase could set the missing bit.
    if ((first[a] & journal[a]) != journal[a]) {
      ++c.contradictions;
      c.firstContradiction = a;  // walking down: the last one met is the lowest
    }
  }
  return c;
}

JournalDecision Act(JournalAction action) {
  JournalDecision decision;
  decision.action = action;
  return decision;
}

// A question's decision, from its answer. `no` is what a no does.
JournalDecision Question(JournalQuestion::Kind kind, SaveStop unanswered, JournalAnswer answer, JournalAction yes,
                         JournalAction no, JournalMoment moment) {
  // A yes leaves `refusal` at None; the two Refuse outcomes below fill it in.
  JournalDecision decision;
  decision.question = kind;
  switch (answer) {
    case JournalAnswer::NotAsked:
      decision.action = JournalAction::Ask;
      return decision;
    case JournalAnswer::Yes:
      decision.action = yes;
      return decision;
    case JournalAnswer::No:
      decision.action = no;
      // Finishing, a no keeps the journal for later: the person declined.
      if (no == JournalAction::Refuse) decision.refusal = moment == JournalMoment::Finish ? SaveStop::Declined : unanswered;
      return decision;
    case JournalAnswer::NobodyToAsk:
      decision.action = JournalAction::Refuse;
      decision.refusal = unanswered;
      return decision;
  }
  return decision;
}

}  // namespace

bool IsJournalOf(const FlashJournal& journal, const std::string& path, const CardId& card) {
  const size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  return journal.card == card && fileName == JournalFileName(card);
}

EarlierJournal LoadEarlierJournal(const std::string& path, const std::optional<CardId>& card) {
  EarlierJournal found;
  found.path = path;
  switch (LookForJournal(path, found.error)) {
    case JournalPresence::Absent:
      return found;
    case JournalPresence::Unknown:
      found.state = EarlierJournal::State::Unusable;
      found.problem = JournalProblem::NotLookedAt;
      return found;
    case JournalPresence::Present:
      break;
  }
  uid_t owner = 0;
  found.problem = ReadFlashJournal(path, found.journal, found.error, &owner);
  if (found.problem != JournalProblem::None) {
    found.state = EarlierJournal::State::Unusable;
    return found;
  }
  if (!IsJournalOf(found.journal, path, card.value_or(found.journal.card))) {
    // Written under one card's name, yet about another card: copied or
    // planted. Never programmed to either.
    found.state = EarlierJournal::State::Unusable;
    found.namesOtherCard = true;
    return found;
  }
  found.state = EarlierJournal::State::Usable;
  found.ownerUid = owner;
  found.ownerIsCaller = owner == geteuid();
  return found;
}

JournalDecision DecideEarlierJournal(const EarlierJournal& journal, const TWholeFlash& first, const TWholeFlash& second,
                                     JournalMoment moment, JournalAnswer answer) {
  using Kind = JournalQuestion::Kind;
  const bool saving = moment == JournalMoment::Save;
  const UpperHalfComparison c = Compare(first, second, journal.journal.flash);
  // Comes before the journal's state, so a save with no journal at all is refused too when the
  // upper half does not read the same twice.
  if (!c.readsAgree) {
    JournalDecision refuse = Act(JournalAction::Refuse);
    refuse.refusal = SaveStop::ReadsDiffer;
    return refuse;
  }
  switch (journal.state) {
    case EarlierJournal::State::None:
      if (saving) return Act(JournalAction::UseCard);
      {
        JournalDecision refuse = Act(JournalAction::Refuse);
        refuse.refusal = SaveStop::JournalUnusable;
        return refuse;
      }
    case EarlierJournal::State::Unusable:
      if (!saving) {
        JournalDecision refuse = Act(JournalAction::Refuse);
        refuse.refusal = SaveStop::JournalUnusable;
        return refuse;
      }
      // A no refuses here even when saving, unlike the questions about a usable journal, where it
      // sets the journal aside.
      return Question(Kind::Unusable, SaveStop::JournalUnusable, answer, JournalAction::SetAside,
                      JournalAction::Refuse, moment);
    case EarlierJournal::State::Usable:
      break;
  }
  // Returns before the counts are filled in, so this question carries zero contradictions. Its yes
  // is mapped to Refuse because SettleEarlierJournal handles a yes itself and never passes it
  // here.
  if (!journal.ownerIsCaller) {
    return Question(Kind::OtherUser, SaveStop::JournalOfOtherUser, answer, JournalAction::Refuse,
                    JournalAction::Refuse, moment);
  }
  const JournalAction no = saving ? JournalAction::SetAside : JournalAction::Refuse;
  JournalDecision decision;
  // With NearMatchBytes at 64, 64 contradicting bytes still lead to a question and 65 set the
  // journal aside without one.
  if (c.contradictions > NearMatchBytes) {
    decision = Act(JournalAction::SetAside);
    if (!saving) decision.refusal = SaveStop::JournalOfOtherUnit;
  } else if (c.contradictions > 0) {
    decision = Question(Kind::NearMatch, SaveStop::JournalNearMatch, answer, JournalAction::UseJournal, no, moment);
  } else if (c.blank) {
    decision = Question(Kind::UpperHalfErased, SaveStop::UpperHalfErased, answer, JournalAction::UseJournal, no, moment);
  } else if (c.journalSetBits <= IndistinctSetBits) {
    // A journal half of all zero bits agrees with any card, since card & 0 is 0; agreement counts
    // as evidence only above this number of set bits.
    decision = Question(Kind::Indistinct, SaveStop::JournalIndistinct, answer, JournalAction::UseJournal, no, moment);
  } else if (saving) {
    // The half-restored upper half of that save: the journal has it whole.
    decision = Act(JournalAction::UseJournal);
  } else {
    // Finishing: the person confirms, or the caller already has.
    // With nobody to ask, the caller's own command was the decision.
    decision = Question(Kind::FinishSave, SaveStop::Declined, answer, JournalAction::UseJournal,
                        JournalAction::Refuse, moment);
    if (answer == JournalAnswer::NobodyToAsk) decision.action = JournalAction::UseJournal;
  }
  decision.contradictions = c.contradictions;
  decision.firstContradiction = c.firstContradiction;
  return decision;
}

JournalQuestion QuestionFor(const JournalDecision& decision, const EarlierJournal& journal, const CardId& card) {
  JournalQuestion question;
  question.kind = decision.question;
  question.journalPath = journal.path;
  question.card = card;
  question.savedAt = journal.journal.savedAt;
  question.contradictions = decision.contradictions;
  question.firstContradiction = decision.firstContradiction;
  question.ownerUid = journal.ownerUid;
  if (journal.state == EarlierJournal::State::Unusable) question.problem = JournalProblemText(journal);
  return question;
}

JournalDecision SettleEarlierJournal(const EarlierJournal& journal, const TWholeFlash& first,
                                     const TWholeFlash& second, JournalMoment moment, const AskAboutJournal& ask,
                                     const CardId& card) {
  EarlierJournal taken = journal;
  for (;;) {
    JournalDecision decision = DecideEarlierJournal(taken, first, second, moment, JournalAnswer::NotAsked);
    if (decision.action != JournalAction::Ask) return decision;
    JournalAnswer answer = ask ? ask(QuestionFor(decision, taken, card)) : JournalAnswer::NobodyToAsk;
    if (answer == JournalAnswer::NotAsked) answer = JournalAnswer::NobodyToAsk;
    // A stop that came while the question was open: its answer decides nothing.
    if (StopRequested()) {
      JournalDecision stopped = Act(JournalAction::Refuse);
      stopped.refusal = SaveStop::Stopped;
      return stopped;
    }
    if (decision.question == JournalQuestion::Kind::OtherUser && answer == JournalAnswer::Yes) {
      taken.ownerIsCaller = true;  // taken over: the questions about the unit follow
      continue;
    }
    return DecideEarlierJournal(taken, first, second, moment, answer);
  }
}

uint32_t RefusalCode(const EarlierJournal& journal, SaveStop refusal) {
  switch (refusal) {
    case SaveStop::ReadsDiffer:
      return EIO;
    case SaveStop::JournalUnusable:
      // A read failure keeps its own system error. A journal that was read but failed its checks,
      // or names another card, has error 0 and becomes EBADMSG.
      if (journal.error != 0) return journal.error;
      return journal.state == EarlierJournal::State::None ? ENOENT : EBADMSG;
    case SaveStop::JournalOfOtherCard:
      return EINVAL;
    case SaveStop::JournalOfOtherUnit:
      return EXDEV;
    case SaveStop::JournalOfOtherUser:
      return EPERM;
    case SaveStop::Stopped:
      return EINTR;
    // Takes in Declined as well as the near-match, erased and indistinct questions that ended in a
    // refusal.
    default:
      return ECANCELED;
  }
}
