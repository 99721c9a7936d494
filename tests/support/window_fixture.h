// A fixture for tests of the real window: the recording driver with cards the
// test sets up, answered prompts, and a fresh window per test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/card_records.h"
#include "app/mainform.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "card/card_lock.h"
#include "card/flash_erase.h"
#include "card/flash_journal.h"
#include "tests/support/fake_driver.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/scripted_prompts.h"

// Lets GoogleTest print texts in failure messages.
inline std::ostream& operator<<(std::ostream& os, const QString& text) { return os << '"' << text.toStdString() << '"'; }

// Another program holding a card's lock: a child process that takes it and
// keeps it until this object is destroyed.
class CardHeldElsewhere {
 public:
  explicit CardHeldElsewhere(int32_t card) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const CardLock lock(card);
      const char held = lock.Held() ? 'y' : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char held = 'n';
    held_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
  }
  ~CardHeldElsewhere() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CardHeldElsewhere(const CardHeldElsewhere&) = delete;
  CardHeldElsewhere& operator=(const CardHeldElsewhere&) = delete;
  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_driver::Reset();
    scripted_platform::Reset();
    scripted_prompts::Reset();
    CardData.clear();
    EraseAllowed.clear();
    // Journals of saves left by an earlier test would be offered at start-up.
    std::error_code ignored;
    std::filesystem::remove_all(JournalFolder(), ignored);
  }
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
  static size_t RegisterCalls(int32_t card) {
    size_t n = 0;
    for (const fake_driver::Call& call : fake_driver::Calls()) {
      n += call.card == card && call.kind != fake_driver::Call::Identity;
    }
    return n;
  }

  QString MemoText() { return ui().LogMemo->toPlainText(); }
  static QString Lines(std::initializer_list<const char*> lines) {
    QString text;
    for (const char* line : lines) text += QString::fromUtf8(line) + QStringLiteral("\r\n");
    return text;
  }

  bool errorsExpected_ = false;
  std::unique_ptr<TMainForm> window_;
};
