// The real window over the real driver library: what the library says about
// its card list and about real cards (on a PCI bus laid out in a temporary
// folder like sysfs) reaches the window's logs.
//
// The library reads its card list once, on the first call of a process, so
// each test opens the window in a fresh process of this program (a death
// test's child), which passes only when every check in it passed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/card_records.h"
#include "frontend/library_messages.h"
#include "app/mainform.h"
#include "card/card_lock.h"
#include "nuvrax/card_list.h"
#include "nuvrax/pci_bus.h"
#include "tests/support/fake_pci_bus.h"
#include "tests/support/scripted_prompts.h"

namespace {

namespace fs = std::filesystem;

const QString NoCardText = QStringLiteral(
    "No cards found. The cards may not be installed, or they may be installed using a driver other than "
    "NUVRAX.sys.");
const QString Loading = QString::fromUtf8("Loading flash from card\u2026");
const QString Loaded = QStringLiteral("Loaded flash from card.");

class WindowOverLibrary : public fake_pci_bus::FakeBus {
 protected:
  void SetUp() override {
    FakeBus::SetUp();
    // This process's journals and card locks, inside the test's folder.
    fs::create_directories(root_ / "locks");
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv(CardLockFolderVariable, (root_ / "locks").c_str(), 1);
    setenv(nuvrax::SysfsRootVariable, Root().c_str(), 1);
  }
  scripted_prompts::ScriptedPrompts prompts_;

  // Runs `test` in a fresh process of this program. What fails there is
  // written to its standard error, which the failure here shows.
  void InFreshProcess(const std::function<void()>& test) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunAndExit(test), ::testing::ExitedWithCode(0), "");
  }

  // The window over the library with this card list.
  TMainForm& Open(const std::string& cards) {
    setenv(nuvrax::CardListVariable, cards.c_str(), 1);
    window_ = std::make_unique<TMainForm>();
    return *window_;
  }
  std::string SimCard(const char* name) const {
    return std::string("sim,") + name + ",0x2A," + (root_ / (std::string(name) + ".flash")).string() + ",untimed";
  }
  Ui::TMainForm& ui() { return window_->ui; }
  QStringList MemoLines() { return ui().LogMemo->toPlainText().split(QLatin1Char('\n')); }
  static QStringList LogLines(int card) {
    QStringList lines = CardData[static_cast<size_t>(card)].Log.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines.takeLast(), QString()) << "the log ends with a line break";
    return lines;
  }
  void Select(int entry) {
    while (ui().CardCombo->currentIndex() < entry) QTest::keyClick(ui().CardCombo, Qt::Key_Down);
  }

  std::unique_ptr<TMainForm> window_;

 private:
  [[noreturn]] void RunAndExit(const std::function<void()>& test) {
    test();
    window_.reset();
    fs::remove_all(root_);
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
    }
    std::fflush(nullptr);
    _exit(HasFailure() ? 1 : 0);
  }
};

// "nuvrax: " and how it starts.
::testing::AssertionResult SaysFirst(const QString& line, const QString& start) {
  if (line.startsWith(QStringLiteral("nuvrax: ") + start)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << '"' << line.toStdString() << "\" does not start with \"nuvrax: "
                                       << start.toStdString() << '"';
}

TEST_F(WindowOverLibrary, TheLibraryOffersItsMessages) { EXPECT_TRUE(CollectLibraryMessages()); }

TEST_F(WindowOverLibrary, TheFirstLogNamesAnEntryTheLibrarySkipped) {
  InFreshProcess([this] {
    Open(SimCard("Good") + ";zebra,Q,0x5");
    ASSERT_EQ(ui().CardCombo->count(), 1);
    const QStringList lines = LogLines(0);
    ASSERT_EQ(lines.size(), 3) << CardData[0].Log.toStdString();
    EXPECT_TRUE(SaysFirst(lines[0], "NUVRAX_CARDS entry 2 \"zebra,Q,0x5\": unknown kind 'zebra'"));
    EXPECT_EQ(lines[1], Loading);
    EXPECT_EQ(lines[2], Loaded);
    EXPECT_EQ(MemoLines(), lines + QStringList{QString()}) << "the window shows card 0's log";
  });
}

// The no-card text stays the first line; the reasons follow, each on a line
// of its own however odd the entry's characters.
TEST_F(WindowOverLibrary, WithoutACardTheReasonsFollowTheNoCardText) {
  InFreshProcess([this] {
    Open("zebra,Q,0x5;sim,Bad,zz,x\nsim,Odd\u2028name\x1B[31m,zz,x");
    EXPECT_EQ(ui().CardCombo->count(), 0);
    EXPECT_FALSE(ui().LoadCardButton->isEnabled());
    const QStringList lines = MemoLines();
    ASSERT_EQ(lines.size(), 4) << ui().LogMemo->toPlainText().toStdString();
    EXPECT_EQ(lines[0], NoCardText);
    EXPECT_TRUE(SaysFirst(lines[1], "NUVRAX_CARDS entry 1 \"zebra,Q,0x5\": unknown kind 'zebra'"));
    EXPECT_TRUE(SaysFirst(lines[2], "NUVRAX_CARDS entry 2 \"sim,Bad,zz,x\": device ID 'zz'"));
    EXPECT_TRUE(SaysFirst(lines[3], QString::fromUtf8("NUVRAX_CARDS entry 3 \"sim,Odd\uFFFDname\uFFFD[31m,zz,x\"")));
  });
}

// A real card that cannot be used says why when the window lists it, in its
// own log, not in the log shown; and again at each try to read it, once.
TEST_F(WindowOverLibrary, ACardsFaultGoesToItsOwnLog) {
  InFreshProcess([this] {
    Add({.address = "0000:03:00.0", .command = 0x0004});  // memory accesses not enabled
    Open(SimCard("Good") + ";pci,0000:03:00.0");
    ASSERT_EQ(ui().CardCombo->count(), 2);
    EXPECT_EQ(LogLines(0), (QStringList{Loading, Loaded}));
    EXPECT_EQ(MemoLines(), (QStringList{Loading, Loaded, QString()}));
    const QStringList atStart = LogLines(1);
    ASSERT_EQ(atStart.size(), 1);
    EXPECT_TRUE(SaysFirst(atStart[0], "card 0000:03:00.0: the device is not enabled"));
    EXPECT_TRUE(atStart[0].endsWith("/devices/0000:03:00.0/enable")) << atStart[0].toStdString();

    Select(1);  // the read fails: the card does not answer
    EXPECT_EQ(scripted_prompts::Errors().size(), 1u);
    const QStringList lines = LogLines(1);
    ASSERT_EQ(lines.size(), 4) << CardData[1].Log.toStdString();
    EXPECT_EQ(lines[0], atStart[0]);
    EXPECT_EQ(lines[1], Loading) << "the lock's identity query said the same again: not repeated";
    EXPECT_EQ(lines[2], atStart[0]);
    EXPECT_TRUE(lines[3].startsWith("Loading flash from card failed: the card does not answer"))
        << lines[3].toStdString();
    EXPECT_EQ(MemoLines(), lines + QStringList{QString()});
  });
}

// A card that goes away in the middle of a read: what the library says comes
// before the failure that the window reports.
TEST_F(WindowOverLibrary, AFaultDuringAReadComesBeforeTheFailure) {
  InFreshProcess([this] {
    Add({.address = "0000:03:00.0"});
    Open("pci,0000:03:00.0");
    ASSERT_EQ(LogLines(0), (QStringList{Loading, Loaded}));

    // Accessing a shared mapping past the end of its file raises SIGBUS, as
    // an access to a removed card does.
    fs::resize_file(Resource3("0000:03:00.0"), 0);
    ui().LoadCardButton->click();
    EXPECT_EQ(scripted_prompts::Errors().size(), 1u);
    const QStringList lines = LogLines(0);
    ASSERT_EQ(lines.size(), 6) << CardData[0].Log.toStdString();
    EXPECT_EQ(lines[2], Loading);
    EXPECT_TRUE(SaysFirst(lines[3], "card 0000:03:00.0: its registers stopped answering (SIGBUS)"));
    // The identity query that follows the read finds the resource file emptied.
    const QString resource3 = QString::fromStdString(Resource3("0000:03:00.0").string());
    EXPECT_TRUE(SaysFirst(lines[4], "card 0000:03:00.0: " + resource3 + " is shorter than the card's registers"));
    EXPECT_TRUE(lines[5].startsWith("Loading flash from card failed: the card does not answer"))
        << lines[5].toStdString();
    EXPECT_EQ(MemoLines(), lines + QStringList{QString()});
  });
}

// A real card out of D0 reads all ones, which the window must never take for
// a blank card's image: one asleep when the window starts (D3cold under
// runtime power management, its registers all ones) is refused with its
// power state, and one that falls asleep (D3hot) after it was read fails its
// next read, the image in memory kept.
TEST_F(WindowOverLibrary, ACardAsleepIsNeverReadAsBlank) {
  InFreshProcess([this] {
    Add({.address = "0000:03:00.0", .powerState = "D3cold", .powerControl = "auto", .registerFill = 0xFF});
    Add({.address = "0000:04:00.0", .powerState = "D0", .capabilityState = 0});
    Open("pci,0000:03:00.0;pci,0000:04:00.0");
    ASSERT_EQ(ui().CardCombo->count(), 2);
    const QStringList asleep = LogLines(0);
    ASSERT_FALSE(asleep.empty());
    EXPECT_TRUE(SaysFirst(asleep[0], "card 0000:03:00.0: it is in power state D3cold")) << asleep[0].toStdString();
    EXPECT_TRUE(asleep[0].contains("echo on > ")) << asleep[0].toStdString();
    EXPECT_FALSE(CardData[0].bCachedFlash) << "nothing read from it";
    EXPECT_FALSE(CardData[0].Log.contains(Loaded));

    Select(1);
    ASSERT_TRUE(CardData[1].Log.endsWith(Loaded + "\r\n")) << CardData[1].Log.toStdString();
    const TFlashBuf held = CardData[1].FlashCache;
    scripted_prompts::Errors().clear();
    SetPowerState("0000:04:00.0", "D3hot");
    SetCapabilityState("0000:04:00.0", 3);
    FillRegisters("0000:04:00.0", 0xFF);
    ui().LoadCardButton->click();
    EXPECT_EQ(scripted_prompts::Errors().size(), 1u);
    const QStringList lines = LogLines(1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
      return line.startsWith("nuvrax: card 0000:04:00.0: ") && line.contains("it is in power state D3hot");
    })) << CardData[1].Log.toStdString();
    EXPECT_TRUE(lines.last().startsWith("Loading flash from card failed")) << lines.last().toStdString();
    EXPECT_EQ(CardData[1].FlashCache, held) << "the image in memory is kept, not replaced by all ones";
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QStandardPaths::setTestModeEnabled(true);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
