// A fixture for tests of the real window: simulated cards that the test sets
// up, every driver call recorded, a scripted clock, answered prompts, and a
// fresh window per test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/card_records.h"
#include "app/mainform.h"
#include "card/save.h"
#include "card/journal.h"
#include "tests/support/sim_environment.h"
#include "tests/support/locking_child.h"
#include "tests/support/scripted_prompts.h"

// Lets GoogleTest print texts in failure messages.
inline std::ostream& operator<<(std::ostream& os, const QString& text) { return os << '"' << text.toStdString() << '"'; }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { CardData.clear(); }
  void TearDown() override {
    window_.reset();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor was left on";
    EXPECT_TRUE(scripted_prompts::Errors().empty() || errorsExpected_)
        << "unexpected error box: " << scripted_prompts::Errors().front().toStdString();
  }

  // Creates the window, which lists the cards and reads card 0.
  TMainForm& Open() {
    window_ = std::make_unique<TMainForm>();
    return *window_;
  }
  Ui::TMainForm& ui() { return window_->ui; }

  // Picks a list entry the way a user does: with the keyboard on the closed list.
  void Select(int entry) {
    QComboBox* combo = ui().CardCombo;
    while (combo->currentIndex() < entry) QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > entry) QTest::keyClick(combo, Qt::Key_Up);
  }

  // Register accesses (not identity queries) made to `card` since the last Clear.
  size_t RegisterCalls(int32_t card) {
    size_t n = 0;
    for (const SimEnvironment::Call& call : world_.Calls()) {
      n += call.card == card && call.kind != SimEnvironment::Call::Identity;
    }
    return n;
  }

  QString MemoText() { return ui().LogMemo->toPlainText(); }
  static QString Lines(std::initializer_list<const char*> lines) {
    QString text;
    for (const char* line : lines) text += QString::fromUtf8(line) + QStringLiteral("\r\n");
    return text;
  }

  // Each test has its own cards and state folders, so no journal of an
  // earlier test is offered at start-up, and its own answers.
  SimEnvironment world_;
  scripted_prompts::ScriptedPrompts prompts_;
  bool errorsExpected_ = false;
  std::unique_ptr<TMainForm> window_;
};
