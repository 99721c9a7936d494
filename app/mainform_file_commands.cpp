// Load From File and Save To File: the selected card's image in memory to and
// from a raw image file. Neither touches the card.
#include <QFileDialog>

#include "app/card_records.h"
#include "app/error_display.h"
#include "app/image_dialog.h"
#include "frontend/image_file.h"
#include "app/mainform.h"
#include "app/path_for_log.h"
#include "frontend/user_error.h"

void TMainForm::LoadFileButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  const std::optional<QString> path = ChooseImageFile(*OpenEm);
  if (!path) return;
  LoadImageFile(*path, CardData[card].FlashCache);
  CardData[card].bImageFilled = true;
  SetUnsaved(card, true);
  AppendLog(card, QStringLiteral("Loaded flash from ") + PathForLog(*path) + QLatin1Char('.'));
}

// Writing a file does not change whether the card holds the image, so the
// unsaved state stays as it is.
void TMainForm::SaveFileButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  if (!CardData[card].bImageFilled) {
    throw UserError(NeverFilledText(QStringLiteral("Saving flash to file")).toStdString());
  }
  const std::optional<QString> path = ChooseImageFile(*SaveEm);
  if (!path) return;
  SaveImageFile(*path, CardData[card].FlashCache);
  AppendLog(card, QStringLiteral("Saved flash to ") + PathForLog(*path) + QLatin1Char('.'));
}
