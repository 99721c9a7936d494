// The byte editor: Read and Write show and change one byte of the selected
// card's image in memory. Despite the group's caption, no card register is
// touched; a changed image reaches the card only through Save To Card.
#include "app/card_records.h"
#include "app/hex_text.h"
#include "app/mainform.h"

void TMainForm::OffsetEditChange() {
  const bool valid = IsValidOffset(ui.OffsetEdit->text());
  ui.ReadButton->setEnabled(valid);
  ui.WriteButton->setEnabled(valid);
}

void TMainForm::ReadButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  const uint32_t offset = HexToUInt(ui.OffsetEdit->text());
  ui.DataEdit->setText(ByteToHex(CardData[card].FlashCache.at(offset)));
}

// A value wider than a byte keeps its low 8 bits, without a message.
void TMainForm::WriteButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  const uint32_t offset = HexToUInt(ui.OffsetEdit->text());
  const auto byte = static_cast<uint8_t>(HexToUInt(ui.DataEdit->text()));
  ui.DataEdit->setText(ByteToHex(byte));
  CardData[card].FlashCache.at(offset) = byte;
  SetUnsaved(card, true);
}
