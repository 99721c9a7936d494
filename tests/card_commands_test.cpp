// Enable Erase and Save To Card through the window, against the recording
// driver's simulated cards: arming, the log, and what the card holds after.
#include <algorithm>
#include <QPushButton>

#include <csignal>

#include "app/stop_signals.h"
#include "card/transfer_stop.h"
#include "hw/card_registers.h"
#include "tests/support/case_name.h"
#include "tests/support/window_fixture.h"

namespace {

// Arms and saves a card through the window's buttons, then compares the card's log, its flags and
// the simulated flash with what the save should have left. OpenTwoCards sets the common start:
// card 0 read, a known image in memory and a copy of the flash's upper half. The failure tests
// change the simulated card only after the window has opened, mostly through ReadOverride, which
// counts the save's reads to fail or raise a signal at a chosen point. These log texts are
// compared whole, line ends included.
const QString Enabled = QStringLiteral("Enabled card flash erase. You can now save to card flash.\r\n");
const QString Saving = QStringLiteral("Saving flash to card\u2026\r\n");
const QString Saved = QStringLiteral("Saved flash to card.\r\n");

class CardCommands : public WindowTest {
 protected:
  // Two cards, card 0 read, its image in memory changed to a known pattern.
  void OpenTwoCards() {
    world_.AddCard("A", 0x2A);
    world_.AddCard("B", 0x12345);
    Open();
    // Address 0 gets 0x03, address 1 gets 0x0A, and the pattern repeats every 256 bytes with each
    // byte value once per round.
    for (uint32_t a = 0; a < image_.size(); ++a) image_[a] = static_cast<uint8_t>(a * 7 + 3);
    // Goes straight into memory, past the window, so neither bUnsaved nor the label changes; tests
    // that need them set do it by hand.
    CardData[0].FlashCache = image_;
    // The image covers only the lower 0x8000 bytes, but the erase takes the upper half too, so a
    // save has to write that half back. This copy is what it must match.
    upperBefore_.assign(Flash(0) + 0x8000, Flash(0) + 0x10000);
  }
  const uint8_t* Flash(int32_t card) { return world_.GetCard(card).sim->Flash(); }
  bool CardHoldsImageAndOldUpperHalf() {
    return std::equal(image_.begin(), image_.end(), Flash(0)) &&
           std::equal(upperBefore_.begin(), upperBefore_.end(), Flash(0) + 0x8000);
  }
  QString LogTail(int card, qsizetype chars) { return CardData[card].Log.right(chars); }

  TFlashBuf image_;
  std::vector<uint8_t> upperBefore_;
};

TEST_F(CardCommands, SaveToCardNeedsEnableEraseAndWritesTheImage) {
  OpenTwoCards();
  CardData[0].bUnsaved = true;
  ui().UnsavedLabel->setText("Changes not saved to card.");
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());

  QTest::mouseClick(ui().EnableEraseButton, Qt::LeftButton);
  EXPECT_TRUE(ui().SaveCardButton->isEnabled());
  EXPECT_TRUE(CardData[0].Log.endsWith(Enabled));

  const QString logBefore = CardData[0].Log;
  QTest::mouseClick(ui().SaveCardButton, Qt::LeftButton);
  EXPECT_EQ(CardData[0].Log, logBefore + Saving + Saved) << "exactly two lines";
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());
  EXPECT_FALSE(CardData[0].bEraseEnabled);
  EXPECT_FALSE(CardData[0].bUnsaved);
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
  EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
  // One erase pause; before it the save may have given its history row a few
  // short pauses (the history's writer runs in real time, this clock does not).
  const std::vector<uint32_t> sleeps = world_.Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 1);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](uint32_t ms) { return ms == 2000 || ms <= 5; }));

  ui().LoadCardButton->click();
  EXPECT_EQ(CardData[0].FlashCache, image_) << "Load From Card reads back the image";
}

TEST_F(CardCommands, ArmingBelongsToTheCardAndEachClickIsLogged) {
  OpenTwoCards();
  ui().EnableEraseButton->click();
  ui().EnableEraseButton->click();
  EXPECT_TRUE(CardData[0].Log.endsWith(Enabled + Enabled));

  Select(1);
  EXPECT_FALSE(ui().SaveCardButton->isEnabled()) << "card B is not armed";
  EXPECT_FALSE(EraseAllowed[1]);
  Select(0);
  EXPECT_TRUE(ui().SaveCardButton->isEnabled());

  ui().SaveCardButton->click();  // two grants, one save
  EXPECT_TRUE(CardData[0].Log.endsWith(Saving + Saved));
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());
  EXPECT_FALSE(EraseAllowed[0]);
}

// The window holds its cards' permissions from its creation to its end: an
// armed card is not left armed for whatever comes after the window.
TEST_F(CardCommands, TheWindowsEndTakesItsCardsPermissionsAway) {
  OpenTwoCards();
  EXPECT_EQ(EraseAllowed, (ErasePermissions{false, false})) << "every listed card, none armed";
  ui().EnableEraseButton->click();
  EXPECT_EQ(EraseAllowed, (ErasePermissions{true, false}));
  window_.reset();
  EXPECT_TRUE(EraseAllowed.empty()) << "the armed card's permission went with the window";
  Open();
  EXPECT_EQ(EraseAllowed, (ErasePermissions{false, false})) << "a new window starts with no card armed";
}

TEST_F(CardCommands, ASaveWithoutChangesStillErasesAndPrograms) {
  OpenTwoCards();
  CardData[0].FlashCache = image_;
  ui().EnableEraseButton->click();
  // Cleared after arming, so that only the save's own register accesses are counted.
  world_.Calls().clear();
  ui().SaveCardButton->click();
  size_t guardWords = 0;
  for (const SimEnvironment::Call& call : world_.Calls()) guardWords += call.offset == FlashEraseRegister;
  // One erase takes two guard words; 0 would mean the erase was skipped, 4 that it ran twice.
  EXPECT_EQ(guardWords, 2u);
  EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
}

TEST_F(CardCommands, AFailedIdentityQueryWritesNothingAndLeavesTheCardArmed) {
  OpenTwoCards();
  CardData[0].bUnsaved = true;
  ui().UnsavedLabel->setText("Changes not saved to card.");
  ui().EnableEraseButton->click();
  // Set only now, because opening the window and reading card 0 need the identity query to answer.
  world_.GetCard(0).identityFails = true;
  errorsExpected_ = true;

  world_.Calls().clear();
  ui().SaveCardButton->click();
  EXPECT_EQ(RegisterCalls(0), 0u) << "a card that cannot be locked is not touched";
  EXPECT_FALSE(CardData[0].Log.contains(Saved));
  const QString failure =
      "Saving flash to card failed: the card does not answer its identity query (No such device or address); "
      "nothing was written to the card";
  EXPECT_TRUE(CardData[0].Log.endsWith(Saving + failure + "\r\n")) << CardData[0].Log.toStdString();
  ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
  // The box shows the log's line with a full stop added.
  EXPECT_EQ(scripted_prompts::Errors()[0], failure + ".");
  EXPECT_TRUE(ui().SaveCardButton->isEnabled());
  // Nothing was written, so the permission is not spent and the retry below needs no second Enable
  // Erase.
  EXPECT_TRUE(CardData[0].bEraseEnabled);
  EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
  EXPECT_TRUE(std::equal(upperBefore_.begin(), upperBefore_.end(), Flash(0) + 0x8000));

  world_.GetCard(0).identityFails = false;
  ui().SaveCardButton->click();  // no new Enable Erase needed
  EXPECT_TRUE(CardData[0].Log.endsWith(Saving + Saved));
  EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
}

struct BrokenCard {
  const char* what;
  // Run after the window has read the card and the card is armed, so the fault meets only the
  // save.
  std::function<void(SimEnvironment&)> breakCard;
  const char* says;
};
const std::vector<BrokenCard> BrokenCards = {
    {"ignores the erase (its guard expects another device ID)",
     [](SimEnvironment& world_) { world_.GetCard(0).deviceId = 0x2B; },
     "the card does not take every byte: 29405 bytes differ, the first at address 0000; address 0000: bits 0x"},
    {"stops answering once its upper half was read twice",
     [](SimEnvironment& world_) {
       world_.ReadOverride = [&world_, reads = 0](int32_t card, uint32_t offset) mutable {
         if (++reads <= 2 * 0x8000) return world_.GetCard(card).sim->Read32(offset);
         world_.DropWrites = true;
         return 0xFFFFFFFFu;
       };
     },
     // Every differing byte reads as all ones: that tells nothing of its bits.
     "the card does not hold the image (Input/output error). 65280 bytes differ, the first at address 0000"},
};

class CardNotTakingTheImage : public CardCommands, public ::testing::WithParamInterface<BrokenCard> {};

TEST_P(CardNotTakingTheImage, ACardThatDoesNotTakeTheImageIsNeverReportedSaved) {
  const BrokenCard& c = GetParam();
  OpenTwoCards();
  ui().EnableEraseButton->click();
  c.breakCard(world_);
  errorsExpected_ = true;

  ui().SaveCardButton->click();
  EXPECT_FALSE(CardData[0].Log.contains(Saved)) << c.what;
  EXPECT_TRUE(CardData[0].Log.contains(QStringLiteral("Saving flash to card failed: ") + c.says))
      << c.what;
  ASSERT_EQ(scripted_prompts::Errors().size(), 1u) << c.what;
  EXPECT_TRUE(scripted_prompts::Errors()[0].contains(c.says)) << scripted_prompts::Errors()[0].toStdString();
  EXPECT_FALSE(ui().SaveCardButton->isEnabled()) << c.what << ": the permission is spent";
  EXPECT_FALSE(CardData[0].bEraseEnabled);
  EXPECT_TRUE(CardData[0].bUnsaved) << c.what;
  EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
  EXPECT_EQ(CardData[0].FlashCache, image_) << "the image in memory is kept";
}

INSTANTIATE_TEST_SUITE_P(BrokenCards, CardNotTakingTheImage, ::testing::ValuesIn(BrokenCards),
                         [](const ::testing::TestParamInfo<BrokenCard>& row) { return CaseName(row.param.what); });

// SIGTERM at logout, SIGHUP, SIGINT: a save not yet at its erase stops with
// nothing written, a save past it finishes and is read back; the log says so,
// and the window closes once the save is over.
struct StopSignal {
  const char* what;
  int signal;
  uint32_t atRead;  // the signal comes with this read of the card
  // Whether the signal comes too late to stop the save, which then has to finish.
  bool saved;
};
// Reads 1 to 65536 are the two passes over the upper half, before the erase. Read 100 falls in the
// first pass; read 65636 is the 100th after both.
const StopSignal StopSignals[] = {
    {"SIGTERM while the upper half is read", SIGTERM, 100, false},
    {"SIGHUP in the read-back, past the erase", SIGHUP, 2 * 0x8000 + 100, true},
};

class SaveStoppedBySignal : public CardCommands, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(SaveStoppedBySignal, AStopSignalEndsTheSaveWhereItIsSafeAndThenClosesTheWindow) {
  const StopSignal& c = GetParam();
  // Has to come before any raise(): by default these signals would end the test program.
  CatchStopSignals();
  SCOPED_TRACE(c.what);
  // A request left from an earlier test would stop this save before its chosen read.
  ClearStopRequest();
  OpenTwoCards();
  // Shown so that the check at the end proves the window closed, not that it was never visible.
  window_->show();
  ui().EnableEraseButton->click();
  world_.ReadOverride = [this, reads = 0u, &c](int32_t card, uint32_t offset) mutable {
    // raise() returns only after the handler has run, so the request is in place before this read
    // is answered. The equality makes it happen once.
    if (++reads == c.atRead) raise(c.signal);
    return world_.GetCard(card).sim->Read32(offset);
  };
  errorsExpected_ = !c.saved;
  ui().SaveCardButton->click();
  EXPECT_EQ(CardData[0].Log.contains(Saved), c.saved) << CardData[0].Log.toStdString();
  if (c.saved) {
    EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
  } else {
    // SIGTERM is written out because the only row that stops before the erase uses it; a new row
    // of that kind with another signal needs its own name here.
    EXPECT_TRUE(CardData[0].Log.contains("the program was asked to stop (SIGTERM); nothing was written to the card"))
        << CardData[0].Log.toStdString();
    EXPECT_TRUE(std::equal(upperBefore_.begin(), upperBefore_.end(), Flash(0) + 0x8000));
    EXPECT_NE(Flash(0)[0], image_[0]) << "nothing was programmed";
  }
  // Runs the event loop, in which the window gets to log the request and close after the click has
  // returned.
  QTest::qWait(300);
  EXPECT_TRUE(CardData[0].Log.contains("The program was asked to stop")) << CardData[0].Log.toStdString();
  EXPECT_FALSE(window_->isVisible()) << "the window closes once the save is over";
  // The override refers to this test's parameter and keeps counting, so it is taken out before the
  // fixture is torn down.
  world_.ReadOverride = nullptr;
  ClearStopRequest();
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SaveStoppedBySignal, ::testing::ValuesIn(StopSignals),
                         [](const ::testing::TestParamInfo<StopSignal>& row) { return CaseName(row.param.what); });

}  // namespace
