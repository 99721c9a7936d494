// Saves to a card that did not finish (the program was killed, the machine
// lost power): at start-up, before any card is read, each journal left in the
// state folder is offered to the user, who decides whether the card is erased
// and programmed from it now. That decision is the permission; Enable Erase
// is not needed. A card that another program holds is passed over: its save
// may still be running. Whatever happens is logged in the card's log.
#include "app/busy_cursor.h"
#include "app/card_records.h"
#include "app/error_display.h"
#include "frontend/journal_question_text.h"
#include "app/mainform.h"
#include "app/prompts.h"
#include "card/transfer.h"
#include "card/save_finish.h"
#include "frontend/card_entry.h"
#include "frontend/local_text.h"
#include "frontend/transfer_text.h"

void TMainForm::OfferToFinishInterruptedSaves() {
  const std::vector<InterruptedSave> saves = FindInterruptedSaves();
  // A journal that names no listed card is reported in the log of the card
  // that is shown first.
  constexpr int FirstCard = 0;
  for (const InterruptedSave& save : saves) {
    const QString path = LocalText(save.path);
    const QString savedAt = QString::fromStdString(SavedAtText(save.savedAt));
    if (!save.Usable()) {
      AppendLog(FirstCard, QStringLiteral("The save journal %1 cannot be used: %2. It was not programmed and is kept.")
                               .arg(path, LocalText(JournalProblemText(save))));
      continue;
    }
    if (save.card < 0 || save.card >= static_cast<int>(CardData.size())) {
      AppendLog(FirstCard, QStringLiteral("A save to card %1 on %2 did not finish, and no listed card has that name "
                                          "and device ID. Its journal %3 was not programmed and is kept.")
                               .arg(CardListEntry(LocalText(save.cardName), save.deviceId), savedAt, path));
      continue;
    }
    const int card = save.card;
    const QString cardEntry = ui.CardCombo->itemText(card);
    AppendLog(card, QStringLiteral("A save to this card on %1 did not finish; its journal is %2.").arg(savedAt, path));
    CardTransfer finish;
    finish.card = card;
    finish.kind = TransferKind::FinishInterrupted;
    TransferSettings settings;
    // A card in use is passed over at once: its save may be the one still running.
    settings.lockWait = std::chrono::milliseconds(0);
    settings.ask = [&](const JournalQuestion& question) {
      bool yes = false;
      {
        const CursorForQuestion asking;
        yes = AskYesNo(this, JournalQuestionText(question, cardEntry, JournalMoment::Finish));
      }
      if (yes && question.kind != JournalQuestion::Kind::OtherUser) {
        AppendLog(card, QStringLiteral("Finishing the interrupted save to card\u2026"));
      }
      return yes ? JournalAnswer::Yes : JournalAnswer::No;
    };
    {
      BusyCursor busy;
      RunTransfer(finish, settings);
    }
    for (const QString& note : LocalText(SaveNotesText(finish.report)).split(QLatin1Char('\n'))) {
      if (!note.isEmpty()) AppendLog(card, note);
    }
    if (!finish.historyProblem.empty()) AppendLog(card, LocalText("The history was not written: " + finish.historyProblem));
    switch (finish.outcome) {
      case TransferOutcome::Done:
      case TransferOutcome::Unchanged:  // a save's outcome only
        AppendLog(card, QStringLiteral("Finished the interrupted save: the card holds the saved flash."));
        continue;
      case TransferOutcome::NoJournal:
        AppendLog(card, QStringLiteral("Its journal is gone: the save finished meanwhile."));
        continue;
      case TransferOutcome::Declined:
        AppendLog(card,
                  QStringLiteral("The save was not finished; its journal is kept and offered again at the next start."));
        continue;
      case TransferOutcome::InUse:
      case TransferOutcome::Unidentified:
      case TransferOutcome::LockFailed:
      case TransferOutcome::Stopped:
        AppendLog(card, QStringLiteral("The save was not finished: %1. Nothing was written to the card; the journal is "
                                       "kept and offered again at the next start.")
                            .arg(LocalText(NotReachedText(finish))));
        continue;
      case TransferOutcome::CardQuiet:
      case TransferOutcome::Failed:
        break;
    }
    const QString failure = LocalText(SaveFailureText(finish.code, finish.report));
    AppendLog(card, failure);
    ShowErrorBox(this, WithFullStop(failure));
  }
}
