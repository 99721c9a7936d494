// Enable Erase and Save To Card: writing the selected card's image in memory
// to the card. Enable Erase arms the card for exactly one erase; Save To Card
// erases it, keeps its upper half, programs the image and checks the result.
// The sequence and the wording of its outcome are the card code's and the
// front ends' shared ones, so that the command-line program does and says the same.
#include "app/busy_cursor.h"
#include "app/card_records.h"
#include "app/error_display.h"
#include "frontend/journal_question_text.h"
#include "app/mainform.h"
#include "app/prompts.h"
#include "card/transfer.h"
#include "card/save.h"
#include "frontend/local_text.h"
#include "frontend/transfer_result.h"
#include "frontend/user_error.h"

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
  CardTransfer save;
  save.card = card;
  save.kind = TransferKind::Save;
  save.image = record.FlashCache;
  TransferSettings settings;
  settings.ask = [this, card](const JournalQuestion& question) {
    const CursorForQuestion asking;
    return AskYesNo(this, JournalQuestionText(question, ui.CardCombo->itemText(card), JournalMoment::Save))
               ? JournalAnswer::Yes
               : JournalAnswer::No;
  };
  {
    BusyCursor busy;
    RunTransfer(save, settings);
  }
  const TransferResult told = DescribeTransfer(save);
  for (const QString& note : LocalText(told.notes).split(QLatin1Char('\n'))) {
    if (!note.isEmpty()) AppendLog(card, note);
  }
  if (!told.historyLine.empty()) AppendLog(card, LocalText(told.historyLine));
  if (told.success) {
    record.bEraseEnabled = false;
    ui.SaveCardButton->setEnabled(record.bEraseEnabled);
    SetUnsaved(card, false);
    AppendLog(card, LocalText(told.windowLine));
    return;
  }
  if (save.report.flashTouched) {
    // The erase went ahead, so the permission is spent, and the card does not
    // hold the image in memory, or cannot show that it does.
    record.bEraseEnabled = false;
    ui.SaveCardButton->setEnabled(record.bEraseEnabled);
    SetUnsaved(card, true);
  }
  // Otherwise nothing reached the card and it stays armed for another try.
  const QString failure = LocalText(told.windowLine);
  AppendLog(card, failure);
  throw UserError(failure.toStdString());
}
