// Saves to a card that did not finish (the program was killed, the machine
// lost power): at start-up, before any card is read, each journal left in the
// state folder is offered to the user, who decides whether the card is erased
// and programmed from it now. That decision is the permission; Enable Erase
// is not needed. Whatever happens is logged in the card's log.
#include <QDateTime>

#include "app/busy_cursor.h"
#include "app/card_entry.h"
#include "app/card_records.h"
#include "app/error_display.h"
#include "app/mainform.h"
#include "app/prompts.h"
#include "card/card_lock.h"
#include "card/flash_recovery.h"

namespace {

QString SavedAt(const InterruptedSave& save) {
  return QDateTime::fromSecsSinceEpoch(save.savedAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString FromBytes(const std::string& text) { return QString::fromLocal8Bit(text.data(), qsizetype(text.size())); }

}  // namespace

void TMainForm::OfferToFinishInterruptedSaves() {
  const std::vector<InterruptedSave> saves = FindInterruptedSaves();
  // A journal that names no listed card is reported in the log of the card
  // that is shown first.
  constexpr int FirstCard = 0;
  for (const InterruptedSave& save : saves) {
    const QString path = FromBytes(save.path);
    if (save.problem != JournalProblem::None) {
      AppendLog(FirstCard, QStringLiteral("The save journal %1 cannot be used: %2. It was not programmed and is kept.")
                               .arg(path, FromBytes(JournalProblemText(save))));
      continue;
    }
    if (save.card < 0 || save.card >= static_cast<int>(CardData.size())) {
      AppendLog(
          FirstCard,
          QStringLiteral("A save to card %1 on %2 did not finish, and no listed card has that name and "
                         "device ID. Its journal %3 was not programmed and is kept.")
              .arg(CardListEntry(FromBytes(save.cardName), save.deviceId), SavedAt(save), path));
      continue;
    }
    const int card = save.card;
    const QString cardEntry = ui.CardCombo->itemText(card);
    AppendLog(card,
              QStringLiteral("A save to this card on %1 did not finish; its journal is %2.").arg(SavedAt(save), path));
    const bool finish = AskYesNo(
        this, QStringLiteral("A save to card %1 on %2 did not finish, so the card's flash may be incomplete. The "
                             "flash it must hold was kept.\n\nFinish the save now? The card is erased and "
                             "programmed with the kept flash.")
                  .arg(cardEntry, SavedAt(save)));
    if (!finish) {
      AppendLog(card,
                QStringLiteral("The save was not finished; its journal is kept and offered again at the next start."));
      continue;
    }
    AppendLog(card, QStringLiteral("Finishing the interrupted save to card\u2026"));
    FlashVerifyReport report;
    uint32_t code = 0;
    {
      BusyCursor busy;
      // Another program may be using the card: the journal then waits for the next start.
      const CardLock lock(card);
      if (lock.Result() == CardLock::Outcome::Busy || lock.Result() == CardLock::Outcome::Failed) {
        const QString failure = QStringLiteral("Finishing the interrupted save to card failed: %1; nothing was "
                                               "written to the card, and the journal %2 is kept")
                                    .arg(QString::fromLocal8Bit(lock.Problem().c_str()), path);
        AppendLog(card, failure);
        ShowErrorBox(this, WithFullStop(failure));
        continue;
      }
      code = FinishInterruptedSave(card, save, &report);
    }
    if (code == 0) {
      AppendLog(card, QStringLiteral("Finished the interrupted save: the card holds the saved flash."));
      if (!report.journalProblem.empty()) AppendLog(card, FromBytes(report.journalProblem));
      continue;
    }
    const QString failure = QString::fromStdString(SaveFailureText(code, report));
    AppendLog(card, failure);
    ShowErrorBox(this, WithFullStop(failure));
  }
}
