// The window's layout: where each control sits, what follows a change of
// width, the tab order and the label accelerators.
#include <QLabel>

#include "app/eliding_combo.h"

#include "tests/support/window_fixture.h"

namespace {

using WindowLayout = WindowTest;

TEST_F(WindowLayout, ControlsSitWhereTheFormPutsThem) {
  world_.AddCard("A");
  Open();
  window_->show();
  // The layout gives the controls their final places when the window is shown, so the geometry is
  // checked only after that. The ASSERT ends the test here if the window never appears.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  EXPECT_EQ(window_->objectName(), "MainForm");
  EXPECT_EQ(window_->windowTitle(), "Quillfer Flash Utility (Aux BAR)");
  EXPECT_EQ(window_->size(), QSize(592, 404));

  // Each rectangle is relative to the widget's own parent, not to the window, which is why
  // ReadButton and LoadCardButton can both stand at 8, 80. The outer ones fill the window exactly:
  // the memo ends at 392 + 200 = 592 across and 40 + 364 = 404 down.
  const std::vector<std::pair<QWidget*, QRect>> placed = {
      {ui().Panel2, {0, 0, 592, 40}},           {ui().ControlPanel, {0, 40, 185, 364}},
      {ui().LogMemo, {392, 40, 200, 364}},      {ui().RegisterGroup, {8, 0, 168, 121}},
      {ui().Label1, {8, 16, 48, 21}},           {ui().Label2, {8, 48, 48, 21}},
      {ui().OffsetEdit, {64, 16, 96, 21}},      {ui().DataEdit, {64, 48, 96, 21}},
      {ui().ReadButton, {8, 80, 72, 24}},       {ui().WriteButton, {88, 80, 72, 24}},
      {ui().SaveLoadGroup, {8, 128, 168, 208}}, {ui().LoadFileButton, {8, 16, 152, 24}},
      {ui().SaveFileButton, {8, 48, 152, 24}},  {ui().LoadCardButton, {8, 80, 152, 24}},
      {ui().SaveCardButton, {8, 112, 152, 24}}, {ui().EnableEraseButton, {8, 144, 152, 24}},
      {ui().UnsavedLabel, {2, 174, 164, 32}},
  };
  for (auto [widget, rect] : placed) EXPECT_EQ(widget->geometry(), rect) << widget->objectName().toStdString();
  // The list is checked for place and width but not height. It starts at 8 and reaches the
  // window's right edge, 8 + 584 = 592.
  EXPECT_EQ(ui().CardCombo->x(), 8);
  EXPECT_EQ(ui().CardCombo->y(), 8);
  EXPECT_EQ(ui().CardCombo->width(), 584);

  // At 800 by 500 the height below the top panel is 500 - 40 = 460, the memo's left edge moves to
  // 800 - 200 = 600, and the list takes 800 - 8 = 792.
  window_->resize(800, 500);
  EXPECT_EQ(ui().ControlPanel->geometry(), QRect(0, 40, 185, 460)) << "the control panel keeps its width";
  EXPECT_EQ(ui().LogMemo->geometry(), QRect(600, 40, 200, 460)) << "the memo stays at the right edge";
  EXPECT_EQ(ui().CardCombo->width(), 792) << "the card list widens with the window";
  // The group keeps its size although the panel around it has grown taller.
  EXPECT_EQ(ui().SaveLoadGroup->geometry(), QRect(8, 128, 168, 208));
}

TEST_F(WindowLayout, TabOrderAndAccelerators) {
  world_.AddCard("A");
  Open();
  // The focus chain holds disabled widgets too, so SaveCardButton belongs in this list although it
  // is disabled at this point. The window need not be shown to walk the chain.
  const std::vector<QWidget*> order = {ui().LogMemo,        ui().CardCombo,      ui().OffsetEdit,
                                       ui().DataEdit,       ui().ReadButton,     ui().WriteButton,
                                       ui().LoadFileButton, ui().SaveFileButton, ui().LoadCardButton,
                                       ui().SaveCardButton, ui().EnableEraseButton};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    // The chain also links widgets that take no focus, such as labels, and these are passed over.
    // It is circular, so the search ends at order[i] at the latest, provided that widget accepts
    // focus.
    QWidget* next = order[i]->nextInFocusChain();
    while (next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
    EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
  }
  EXPECT_EQ(ui().Label1->text(), "&Offset:");
  // The ampersand makes Alt+O the label's shortcut, and the buddy is the control that then gets
  // the focus. Without a buddy the shortcut would lead nowhere.
  EXPECT_EQ(ui().Label1->buddy(), ui().OffsetEdit);
  EXPECT_EQ(ui().Label2->text(), "&Data:");
  EXPECT_EQ(ui().Label2->buddy(), ui().DataEdit);
  EXPECT_EQ(ui().Label1->alignment(), Qt::AlignRight | Qt::AlignVCenter);
  EXPECT_FALSE(ui().CardCombo->isEditable());
  EXPECT_EQ(ui().OffsetEdit->text(), "0");
  EXPECT_EQ(ui().DataEdit->text(), "FF");
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());
  EXPECT_TRUE(ui().EnableEraseButton->isEnabled());
  EXPECT_TRUE(ui().UnsavedLabel->wordWrap());
  EXPECT_EQ(ui().LogMemo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(ui().LogMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(ui().LogMemo->isReadOnly());
}

// The log takes no Tab as text: a keyboard user gets out of it, and round the
// window in the tab order, passing over the disabled Save To Card.
TEST_F(WindowLayout, TabAndShiftTabMoveTheFocusFromTheLogRoundTheWindow) {
  world_.AddCard("A");
  Open();
  window_->show();
  // Qt gives a widget the keyboard focus only in the active window, so being exposed is not enough
  // here.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  const std::vector<QWidget*> order = {ui().LogMemo,        ui().CardCombo,      ui().OffsetEdit,
                                       ui().DataEdit,       ui().ReadButton,     ui().WriteButton,
                                       ui().LoadFileButton, ui().SaveFileButton, ui().LoadCardButton,
                                       ui().EnableEraseButton};
  // Opening the window has already read card 0, so the log is compared with its text at this
  // point, not with an empty one.
  const QString log = MemoText();
  ui().LogMemo->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), ui().LogMemo);
  // The index runs up to order.size() so that the last step wraps: with ten controls, i = 10
  // expects order[0], the log again.
  for (size_t i = 1; i <= order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), order[i % order.size()]) << "Tab from " << order[i - 1]->objectName();
  }
  // Starting from the log, i = 10 expects order[9], EnableEraseButton, and i = 1 ends on order[0].
  for (size_t i = order.size(); i > 0; --i) {
    // Qt reports Shift+Tab as the key Backtab, not as Tab with a modifier.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), order[i - 1]) << "Shift+Tab from " << order[i % order.size()]->objectName();
  }
  EXPECT_EQ(MemoText(), log) << "no tab typed into the log";
}

// The list's width follows the window, never its longest entry; a long entry
// is cut short with an ellipsis in the closed list, the entry itself whole.
TEST_F(WindowLayout, ALongCardNameKeepsTheWindowSize) {
  world_.AddCard(std::string(300, 'W'));
  world_.AddCard("B");
  Open();
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  // Of the 300 letters the entry keeps 256, followed by the device ID in brackets.
  EXPECT_EQ(ui().CardCombo->itemText(0), QString(256, 'W') + "[002A]") << "the entry itself is whole";
  EXPECT_EQ(window_->size(), QSize(592, 404));
  EXPECT_EQ(ui().CardCombo->width(), 584);
  // A minimum width that grew with the entry would force the window wider than 592.
  EXPECT_LE(window_->minimumSizeHint().width(), 592);
  const ElidingComboBox* combo = ui().CardCombo;
  const QString shown = combo->ShownText();
  EXPECT_TRUE(shown.startsWith("WWW")) << shown;
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown;
  // The shortened text has to be narrower than the whole control, measured in the control's own
  // font.
  EXPECT_LT(combo->fontMetrics().horizontalAdvance(shown), combo->width());
  Select(1);
  EXPECT_EQ(combo->ShownText(), "B[002A]") << "a short entry is shown whole";
  // Card 0's long entry is still in the list, so a minimum width taken from it would stop the
  // window short of 400.
  window_->resize(400, 404);
  EXPECT_EQ(window_->width(), 400) << "the window can still be made narrower";
}

}  // namespace
