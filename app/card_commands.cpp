// Enable Erase and Save To Card: writing the selected card's image in memory
// to the card. Enable Erase arms the card for exactly one erase; Save To Card
// erases it, keeps its upper half, programs the image and checks the result.
// The wording of a failure comes from the card code, so that the command-line
// program says the same.
#include "app/busy_cursor.h"
#include "app/card_records.h"
#include "app/mainform.h"
#include "app/user_error.h"
#include "card/card_lock.h"
#include "card/flash_erase.h"

void TMainForm::EnableEraseButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  AllowFlashErase(card);
  CardData[card].bEraseEnabled = true;
  ui.SaveCardButton->setEnabled(true);
  AppendLog(card, QStringLiteral("Enabled card flash erase. You can now save to card flash."));
}

void TMainForm::SaveCardButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  TCardData& record = CardData[card];
  AppendLog(card, QStringLiteral("Saving flash to card\u2026"));
  if (!record.bImageFilled) {
    const QString refused = NeverFilledText(QStringLiteral("Saving flash to card"));
    AppendLog(card, refused);
    throw UserError(refused.toStdString());
  }
  FlashVerifyReport verify;
  uint32_t code = 0;
  {
    BusyCursor busy;
    // Held for the whole save, so no other program reaches the card between
    // the read of its upper half and the read-back.
    const CardLock lock(card);
    if (lock.Result() == CardLock::Outcome::Busy || lock.Result() == CardLock::Outcome::Failed) {
      const QString failure = QStringLiteral("Saving flash to card failed: %1; nothing was written to the card")
                                  .arg(QString::fromLocal8Bit(lock.Problem().c_str()));
      AppendLog(card, failure);
      throw UserError(failure.toStdString());
    }
    // A card that does not answer fails as the erase would fail it, untouched.
    code = lock.Held() ? WriteFlashImage(card, record.FlashCache, &verify) : lock.IdentityError();
  }
  if (verify.upperHalfFromJournal) {
    AppendLog(card, QStringLiteral("The upper half written back came from the journal of an earlier save to this "
                                   "card that did not finish."));
  }
  if (code == 0) {
    record.bEraseEnabled = false;
    ui.SaveCardButton->setEnabled(record.bEraseEnabled);
    SetUnsaved(card, false);
    AppendLog(card, QStringLiteral("Saved flash to card."));
    if (!verify.journalProblem.empty()) AppendLog(card, QString::fromStdString(verify.journalProblem));
    return;
  }
  if (verify.flashTouched) {
    // The erase went ahead, so the permission is spent, and the card does not
    // hold the image in memory, or cannot show that it does.
    record.bEraseEnabled = false;
    ui.SaveCardButton->setEnabled(record.bEraseEnabled);
    SetUnsaved(card, true);
  }
  // Otherwise nothing reached the card and it stays armed for another try.
  const QString failure = QString::fromStdString(SaveFailureText(code, verify));
  AppendLog(card, failure);
  throw UserError(failure.toStdString());
}
