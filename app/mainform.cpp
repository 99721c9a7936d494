#include "app/mainform.h"

#include <QStringList>
#include <QTextCursor>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/busy_cursor.h"
#include "app/card_records.h"
#include "app/error_display.h"
#include "app/image_dialog.h"
#include "app/interrupted_saves.h"
#include "frontend/library_messages.h"
#include "app/stop_signals.h"
#include "card/card_listing.h"
#include "card/transfer.h"
#include "card/save.h"
#include "frontend/card_entry.h"
#include "frontend/local_text.h"
#include "frontend/transfer_result.h"
#include "frontend/user_error.h"

std::vector<TCardData> CardData;

namespace {

const QString NoCardText = QStringLiteral(
    "No cards found. The cards may not be installed, or they may be installed using a driver other than "
    "NUVRAX.sys.");
const QString UnsavedText = QStringLiteral("Changes not saved to card.");
// As TCardData::Log ends each line.
const QString LogLineEnd = QStringLiteral("\r\n");

}  // namespace

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent), OpenEm(NewImageDialog(this, ImageDialog::Open)), SaveEm(NewImageDialog(this, ImageDialog::Save)) {
  ui.setupUi(this);
  Bind(ui.CardCombo, &QComboBox::activated, &TMainForm::CardComboChange);
  Bind(ui.LoadCardButton, &QPushButton::clicked, &TMainForm::LoadCardButtonClick);
  Bind(ui.EnableEraseButton, &QPushButton::clicked, &TMainForm::EnableEraseButtonClick);
  Bind(ui.SaveCardButton, &QPushButton::clicked, &TMainForm::SaveCardButtonClick);
  Bind(ui.LoadFileButton, &QPushButton::clicked, &TMainForm::LoadFileButtonClick);
  Bind(ui.SaveFileButton, &QPushButton::clicked, &TMainForm::SaveFileButtonClick);
  Bind(ui.OffsetEdit, &QLineEdit::textChanged, &TMainForm::OffsetEditChange);
  Bind(ui.ReadButton, &QPushButton::clicked, &TMainForm::ReadButtonClick);
  Bind(ui.WriteButton, &QPushButton::clicked, &TMainForm::WriteButtonClick);
  CloseOnStopSignal(this, [this] {
    // Without a card there is no card log: the line goes below the no-card text.
    const int card = ui.CardCombo->currentIndex();
    if (card < 0) {
      ui.LogMemo->appendPlainText(StopSignalNotice());
    } else {
      AppendLog(card, StopSignalNotice());
    }
  });
  RunGuarded(this, [this] { FormCreate(); });
}

// Every handler is entered through RunGuarded, so an error ends the command
// with a message instead of unwinding through Qt.
template <typename Signal>
void TMainForm::Bind(const typename QtPrivate::FunctionPointer<Signal>::Object* sender, Signal signal,
                     void (TMainForm::*handler)()) {
  connect(sender, signal, this, [this, handler] { RunGuarded(this, [this, handler] { (this->*handler)(); }); });
}

void TMainForm::FormCreate() {
  ui.CardCombo->clear();
  CollectLibraryMessages();  // before the card list is read, with the first call into the library
  const std::vector<ListedCard> cards = ListCards();
  erasePermissions_.emplace(cards.size());
  if (cards.empty()) {
    for (QObject* group : ui.ControlPanel->children()) {
      for (QObject* control : group->children()) {
        if (control->isWidgetType()) static_cast<QWidget*>(control)->setEnabled(false);
      }
    }
    ui.LogMemo->setPlainText(NoCardText);
    ShowLibraryMessages();
    return;
  }
  CardData.assign(cards.size(), TCardData{});
  for (const ListedCard& card : cards) {
    ui.CardCombo->addItem(CardListEntry(card));
    if (!card.Answers()) continue;
    TCardData& record = CardData[card.number];
    record.DeviceID = static_cast<uint16_t>(card.identity.deviceId & 0xFFFF);
    record.bEraseEnabled = false;
    record.bCachedFlash = false;
    record.bUnsaved = false;
  }
  // Until FormCreate returns, however it returns, the window is not shown yet.
  starting_ = true;
  const std::unique_ptr<bool, void (*)(bool*)> started(&starting_, [](bool* flag) { *flag = false; });
  // Before card 0 is read, so that its first read shows a finished save.
  QStringList entries;
  for (int card = 0; card < ui.CardCombo->count(); ++card) entries << ui.CardCombo->itemText(card);
  OfferToFinishInterruptedSaves(this, entries, [this](int card, const QString& line) { AppendLog(card, line); });
  ui.CardCombo->setCurrentIndex(0);
  CardComboChange();
}

void TMainForm::CardComboChange() {
  const int card = ui.CardCombo->currentIndex();
  const TCardData& record = CardData[card];
  ui.SaveCardButton->setEnabled(record.bEraseEnabled);
  ui.UnsavedLabel->setText(record.bUnsaved ? UnsavedText : QString());
  // Only an image that holds nothing yet is read: one loaded from a file or
  // edited after a failed read is replaced only by Load From Card.
  if (record.bCachedFlash || record.bImageFilled) {
    ShowLog(card);
  } else {
    LoadCardButtonClick();
  }
}

void TMainForm::LoadCardButtonClick() {
  const int card = ui.CardCombo->currentIndex();
  TCardData& record = CardData[card];
  AppendLog(card, QStringLiteral("Loading flash from card\u2026"));
  CardTransfer read;
  read.card = card;
  read.kind = TransferKind::Read;
  {
    BusyCursor busy;
    RunTransfer(read, TransferSettings{});
  }
  const TransferResult told = DescribeTransfer(read);
  if (!told.success) {
    const QString failure = LocalText(told.windowLine);
    AppendLog(card, failure);
    // Before the window is shown the log says it alone.
    if (!starting_) throw UserError(failure.toStdString());
    return;
  }
  record.FlashCache = read.image;
  record.bCachedFlash = true;
  record.bImageFilled = true;
  SetUnsaved(card, false);
  AppendLog(card, LocalText(told.windowLine));
}

// The memo always shows the whole log of the card. When it still shows this
// card's log as it was put there, only the new line is added, so a line costs
// the same however long the log has grown; anything else (another card's log,
// or text the user typed) is replaced by the whole log.
void TMainForm::AppendLog(int card, const QString& text) {
  ShowLibraryMessages();  // what the library said since the last line comes first
  TCardData& record = CardData[card];
  const QString line = text + LogLineEnd;
  record.Log += line;
  QTextDocument* document = ui.LogMemo->document();
  if (shownLog_ == card && !document->isModified()) {
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    end.insertText(line);
    document->setModified(false);
    ui.LogMemo->moveCursor(QTextCursor::End);
    ui.LogMemo->ensureCursorVisible();
  } else {
    ShowLog(card);
  }
}

void TMainForm::ShowLog(int card) {
  QTextDocument* document = ui.LogMemo->document();
  if (shownLog_ != card || document->isModified()) {
    ui.LogMemo->setPlainText(CardData[card].Log);
    shownLog_ = card;
  }
  ui.LogMemo->moveCursor(QTextCursor::End);
  ui.LogMemo->ensureCursorVisible();
}

void TMainForm::SetUnsaved(int card, bool value) {
  CardData[card].bUnsaved = value;
  ui.UnsavedLabel->setText(value ? UnsavedText : QString());
}

// A message about a card goes to that card's log; one about no card (the
// card list, read at start-up) to the log shown, or the first card's before
// any is shown. Only the log shown is redrawn; another card's log shows the
// message when that card is selected. A message that the card's log ends with
// already (each identity query of a card that cannot be used says the same)
// is not repeated. Without a card the messages go below the no-card text.
void TMainForm::ShowLibraryMessages() {
  for (const LibraryMessage& message : TakeLibraryMessages()) {
    const QString line = LibraryMessageLine(message.text);
    if (CardData.empty()) {
      ui.LogMemo->appendPlainText(line);
      continue;
    }
    const bool listed = message.card >= 0 && static_cast<size_t>(message.card) < CardData.size();
    const int card = listed ? message.card : std::max(shownLog_, 0);
    QString& log = CardData[card].Log;
    if (log == line + LogLineEnd || log.endsWith(LogLineEnd + line + LogLineEnd)) continue;
    if (card == shownLog_) {
      AppendLog(card, line);
    } else {
      log += line + LogLineEnd;
    }
  }
}
