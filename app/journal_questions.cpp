/*
 * Words the yes/no question about a leftover journal. A FinishSave question has one text whatever
 * the moment; any other kind describes the blank upper half first and then takes an ending chosen
 * by the moment.
 */
#include "app/journal_questions.h"

#include "frontend/local_text.h"
#include "frontend/transfer_text.h"

QString JournalQuestionText(const JournalQuestion& question, const QString& cardEntry, JournalMoment moment) {
  const QString savedAt = QString::fromStdString(SavedAtText(question.savedAt));
  const QString path = LocalText(question.journalPath);
  if (question.kind == JournalQuestion::Kind::FinishSave) {
    return QStringLiteral("A save to card %1 on %2 did not finish, so the card's flash may be incomplete. The "
                          "flash it must hold was kept.\n\nFinish the save now? The card is erased and "
                          "programmed with the kept flash.")
        .arg(cardEntry, savedAt);
  }
  // All three values are filled in by one call, so a percent sign with a digit in the journal's
  // path stays as it is.
  const QString situation =
      QStringLiteral("A save to card %1 on %2 did not finish, and the card's upper half (0x8000-0xFFFF) is now "
                     "blank. Either that save was cut short right after its erase, and the upper half is in its "
                     "journal %3, or a blank unit has been put in the slot, and the journal is another unit's.")
          .arg(cardEntry, savedAt, path);
  // The endings give No different meanings: here the journal stays for the next start, below it is
  // set aside. The caller's handling of No has to match the moment it passes.
  if (moment == JournalMoment::StartUp) {
    return situation + QStringLiteral("\n\nFinish the save from the journal now? The card is erased and programmed "
                                      "with the kept flash, upper half included. No keeps the journal for the next "
                                      "start.");
  }
  return situation + QStringLiteral("\n\nWrite the upper half back from the journal? No keeps the card's blank upper "
                                    "half and sets the journal aside.");
}
