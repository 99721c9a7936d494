// The window and a card that another program is using: Load From Card and
// Save To Card wait for it a while, then say who holds it and change nothing.
#include <unistd.h>

#include <QPushButton>

#include "card/card_lock.h"
#include "tests/support/window_fixture.h"

namespace {

// Opens the window on one simulated card, then clicks each button while a LockingChild holds that
// card, and compares flash, cached image, flags and log with the state set up before the click.
// Each pass edits the image and arms the erase again. The child's scope ends before the checks, so
// the last save finds the card free.
class HeldCard : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    world_.AddCard("A", 0x2A);
    Open();
    errorsExpected_ = true;
  }
  const uint8_t* Flash() { return world_.GetCard(0).sim->Flash(); }
};

TEST_F(HeldCard, LoadAndSaveSayWhoHoldsTheCardAndChangeNothing) {
  struct Case {
    const char* what;
    QPushButton* Ui::TMainForm::*button;
    const char* failure;
  };
  const Case cases[] = {
      {"Load From Card", &Ui::TMainForm::LoadCardButton, "Loading flash from card failed: the card is in use by process "},
      {"Save To Card", &Ui::TMainForm::SaveCardButton, "Saving flash to card failed: the card is in use by process "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFlashBuf edited = CardData[0].FlashCache;
    // Flipping all bits changes the byte whatever it held, 0x00 to 0xFF for example.
    edited[0x10] ^= 0xFF;
    CardData[0].FlashCache = edited;
    CardData[0].bUnsaved = true;
    ui().EnableEraseButton->click();
    const std::vector<uint8_t> flashBefore(Flash(), Flash() + 0x10000);
    const QString logBefore = CardData[0].Log;
    scripted_prompts::Errors().clear();
    std::string holder;
    {
      const LockingChild other(0);
      ASSERT_TRUE(other.Held());
      holder = std::to_string(other.Pid());
      // Cleared once the child has the lock, so the count checked below covers the click alone.
      world_.Calls().clear();
      (ui().*c.button)->click();
    }
    ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
    const QString error = scripted_prompts::Errors().front();
    // The " (" ends the number: holder 123 cannot match a message naming 1234.
    EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.failure) + QString::fromStdString(holder) + " (")) << error;
    // The log line is the box's text less its last character.
    EXPECT_TRUE(CardData[0].Log.endsWith(QString(error).chopped(1) + "\r\n")) << "the log says it too";
    EXPECT_EQ(RegisterCalls(0), 0u) << "not one register access";
    EXPECT_EQ(std::vector<uint8_t>(Flash(), Flash() + 0x10000), flashBefore);
    EXPECT_EQ(CardData[0].FlashCache, edited) << "the image in memory is kept, edits included";
    EXPECT_TRUE(CardData[0].bUnsaved);
    // The save after the loop relies on this, as it clicks without arming again.
    EXPECT_TRUE(CardData[0].bEraseEnabled) << "still armed";
    EXPECT_TRUE(EraseAllowed[0]);
    EXPECT_TRUE(ui().SaveCardButton->isEnabled());
  }
  // Once the other program is done, the card is the window's again.
  ui().SaveCardButton->click();
  EXPECT_TRUE(CardData[0].Log.endsWith("Saved flash to card.\r\n"));
}

}  // namespace
