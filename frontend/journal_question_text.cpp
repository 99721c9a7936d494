#include "frontend/journal_question_text.h"

#include "card/hex_format.h"
#include "card/users.h"
#include "frontend/local_text.h"
#include "frontend/transfer_text.h"

namespace {

// Ends without punctuation because each kind carries the sentence on with its own comma or full
// stop. Both values go into one arg() call, so a % sign in the card entry is not taken for a
// placeholder.
QString SaveThatDidNotFinish(const JournalQuestion& question, const QString& cardEntry) {
  return QStringLiteral("A save to card %1 on %2 did not finish")
      .arg(cardEntry, QString::fromStdString(SavedAtText(question.savedAt)));
}

// What yes and no do, the same for every question about the unit.
QString Choice(JournalMoment moment) {
  // The two moments differ in what a no does to the journal: here it is kept for later, in the
  // text below it is set aside.
  if (moment == JournalMoment::Finish) {
    return QStringLiteral("\n\nFinish the save from the journal now? The card is erased and programmed with the "
                          "kept flash, upper half included. No keeps the journal for later.");
  }
  return QStringLiteral("\n\nWrite the upper half back from the journal? No keeps the card's own upper half and sets "
                        "the journal aside.");
}

}  // namespace

QString JournalQuestionText(const JournalQuestion& question, const QString& cardEntry, JournalMoment moment) {
  const QString path = LocalText(question.journalPath);
  const QString earlier = SaveThatDidNotFinish(question, cardEntry);
  switch (question.kind) {
    case JournalQuestion::Kind::FinishSave:
      return earlier + QStringLiteral(", so the card's flash may be incomplete. The flash it must hold was kept.\n\n"
                                      "Finish the save now? The card is erased and programmed with the kept flash.");
    case JournalQuestion::Kind::UpperHalfErased:
      return earlier + QStringLiteral(", and the card's upper half (0x8000-0xFFFF) is now blank. Either that save "
                                      "was cut short right after its erase, and the upper half is in its journal %1, "
                                      "or a blank unit has been put in the slot, and the journal is another unit's.")
                           .arg(path) +
             Choice(moment);
    case JournalQuestion::Kind::NearMatch:
      return earlier +
             QStringLiteral(", and %1 of the card's upper half contradict its journal %2 (the lowest at address "
                            "%3). Either this is the same unit with damaged bytes, and the journal holds its upper "
                            "half, or another unit of the same model is in the slot.")
                 .arg(question.contradictions == 1 ? QStringLiteral("1 byte")
                                                   : QStringLiteral("%1 bytes").arg(question.contradictions),
                      path, QString::fromStdString(UpperHex(question.firstContradiction, 4))) +
             Choice(moment);
    case JournalQuestion::Kind::Indistinct:
      return earlier + QStringLiteral(". The upper half in its journal %1 has nearly every bit clear, so it matches "
                                      "any card and cannot show that this is the unit it was taken from.")
                           .arg(path) +
             Choice(moment);
    case JournalQuestion::Kind::OtherUser:
      return earlier + QStringLiteral(", and its journal %1 was written by another user, %2, not by you. Its upper "
                                      "half goes to the card only if you take it over.\n\nTake over %2's journal?")
                           .arg(path, LocalText(DescribeUser(question.ownerUid)));
    case JournalQuestion::Kind::Unusable:
      return QStringLiteral("The journal %1 of an earlier save to card %2 cannot be used: %3.\n\nSet it aside (it is "
                            "kept under another name and never programmed) and save with the card's own upper half?")
          .arg(path, cardEntry, LocalText(question.problem));
  }
  return earlier;
}
