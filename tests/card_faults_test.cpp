// A failing card, driven through the window as a user would: whatever the
// card does, the log and the error box say what happened, "Saved flash to
// card." appears only when the card holds the image and its old upper half,
// and the image in memory survives. The faults are the simulated card's own,
// as NUVRAX_CARDS can switch them on.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/error_display.h"
#include "hw/card_registers.h"
#include "tests/support/window_fixture.h"

namespace {

const QString Saving = QStringLiteral("Saving flash to card\u2026\r\n");
const QString Saved = QStringLiteral("Saved flash to card.\r\n");
const QString Unsaved = QStringLiteral("Changes not saved to card.");

// Register accesses of one full image read, as the window makes at start-up.
constexpr uint32_t ImageReadAccesses = 2 * FlashHalfSize;

class CardFaults : public WindowTest {
 protected:
  // One card with the given faults, read at start-up; its image in memory is
  // then changed to a pattern that needs bits only an erase can set.
  void OpenFaultyCard(const nuvrax::SimCardOptions& faults) {
    fake_driver::AddCard("Worn", 0x2A, faults);
    Open();
    for (uint32_t a = 0; a < image_.size(); ++a) image_[a] = static_cast<uint8_t>(a * 7 + 3);
    TypeImage(image_);
    flashBefore_.assign(Flash(), Flash() + FlashSize);
    errorsExpected_ = true;
  }
  // Puts an image into memory the way the byte editor leaves it: changed and unsaved.
  void TypeImage(const TFlashBuf& image) {
    CardData[0].FlashCache = image;
    image_ = image;
    CardData[0].bUnsaved = true;
    ui().UnsavedLabel->setText(Unsaved);
  }
  static const uint8_t* Flash() { return fake_driver::GetCard(0).sim->Flash(); }
  bool CardHoldsImageAndOldUpperHalf() const {
    return std::equal(image_.begin(), image_.end(), Flash()) &&
           std::equal(flashBefore_.begin() + FlashHalfSize, flashBefore_.end(), Flash() + FlashHalfSize);
  }
  bool CardUnchanged() const { return std::equal(flashBefore_.begin(), flashBefore_.end(), Flash()); }

  void ArmAndSave() {
    QTest::mouseClick(ui().EnableEraseButton, Qt::LeftButton);
    QTest::mouseClick(ui().SaveCardButton, Qt::LeftButton);
  }
  // The one error box since the last save, which says what the log's last line says.
  QString TakeError() {
    EXPECT_EQ(scripted_prompts::Errors().size(), 1u);
    const QString error = scripted_prompts::Errors().empty() ? QString() : scripted_prompts::Errors().back();
    scripted_prompts::Errors().clear();
    const QStringList lines = CardData[0].Log.split(QStringLiteral("\r\n"));
    EXPECT_TRUE(lines.size() >= 3 && lines[lines.size() - 3] + "\r\n" == Saving &&
                WithFullStop(lines[lines.size() - 2]) == error)
        << CardData[0].Log.right(300);
    return error;
  }
  // After a save that touched the card and failed: the user is told, the card
  // is no longer armed, and the image in memory is kept and shown unsaved.
  void ExpectFailedSaveThatTouchedTheCard(const char* what) {
    EXPECT_FALSE(CardData[0].Log.contains(Saved)) << what;
    EXPECT_FALSE(ui().SaveCardButton->isEnabled()) << what << ": the permission is spent";
    EXPECT_FALSE(CardData[0].bEraseEnabled) << what;
    EXPECT_TRUE(CardData[0].bUnsaved) << what;
    EXPECT_EQ(ui().UnsavedLabel->text(), Unsaved) << what;
    EXPECT_EQ(CardData[0].FlashCache, image_) << what << ": the image in memory is kept";
  }

  TFlashBuf image_{};
  std::vector<uint8_t> flashBefore_;
};

TEST_F(CardFaults, AnIdentityQueryThatFailsNowAndThenLeavesTheCardArmedForARetry) {
  nuvrax::SimCardOptions faults;
  faults.flakyIdentityEvery = 2;  // the start-up query answers, the save's fails, the retry's answers
  OpenFaultyCard(faults);
  ArmAndSave();
  EXPECT_EQ(TakeError(), "Saving flash to card failed: nothing was written to the card (Input/output error)");
  EXPECT_FALSE(CardData[0].Log.contains(Saved));
  EXPECT_TRUE(CardUnchanged());
  EXPECT_TRUE(ui().SaveCardButton->isEnabled()) << "still armed";
  EXPECT_TRUE(CardData[0].bEraseEnabled);
  EXPECT_EQ(ui().UnsavedLabel->text(), Unsaved);

  QTest::mouseClick(ui().SaveCardButton, Qt::LeftButton);  // no new Enable Erase
  EXPECT_TRUE(CardData[0].Log.endsWith(Saving + Saved));
  EXPECT_TRUE(scripted_prompts::Errors().empty());
  EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
}

TEST_F(CardFaults, ACardThatDiesPartWayThroughASaveIsNeverReportedSaved) {
  // Register accesses of the save: the upper half read (2 per byte), two guard
  // words, the upper half written back and the image programmed (2 per byte
  // each), then the read-back of the whole flash (2 per byte).
  constexpr uint32_t UpperRead = 2 * FlashHalfSize;
  constexpr uint32_t Restore = 2 * FlashHalfSize;
  struct Case {
    const char* what;
    uint32_t accessesIntoTheSave;  // answered before the card goes silent
    bool blankImage;               // the image in memory is all 0xFF
    const char* says;
  };
  const Case cases[] = {
      {"while reading the upper half", 1000, false, "the card does not hold the image (Input/output error). "},
      {"right after the erase, before anything is written back", UpperRead + 2, false,
       "bytes differ, the first at address FFFF."},
      {"while programming the image", UpperRead + 2 + Restore + 5000, false,
       "the card does not hold the image (Input/output error). "},
      // A silent card reads 0xFF, so the read-back of a blank image agrees with
      // it; the card's old content is still there, and not the image.
      {"at the start, with a blank image", 1, true,
       "Saving flash to card failed: the card stopped answering during the save and may have lost its content "
       "(No such device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    nuvrax::SimCardOptions faults;
    faults.diesAfter = ImageReadAccesses + c.accessesIntoTheSave;
    OpenFaultyCard(faults);
    if (c.blankImage) {
      TFlashBuf blank;
      blank.fill(0xFF);
      TypeImage(blank);
    }
    ArmAndSave();
    const QString error = TakeError();
    EXPECT_TRUE(error.contains(c.says)) << error;
    ExpectFailedSaveThatTouchedTheCard(c.what);
    EXPECT_FALSE(CardHoldsImageAndOldUpperHalf()) << "the card really does not hold the image";

    // Trying again finds a card that is gone, and says nothing was written.
    ArmAndSave();
    EXPECT_EQ(TakeError(), "Saving flash to card failed: nothing was written to the card (No such device)");
    EXPECT_FALSE(CardData[0].Log.contains(Saved));
    EXPECT_EQ(CardData[0].FlashCache, image_);
    window_.reset();
    fake_driver::Reset();
  }
}

TEST_F(CardFaults, StuckBitsFailTheSaveWithTheirCountAndTheFirstAddress) {
  // 0x9080 holds a byte with bit 7 clear, which the erase sets and the stuck
  // bit keeps set when the upper half is written back.
  ASSERT_EQ(nuvrax::SimFlashPattern(0x9080) & 0x80, 0);
  nuvrax::SimCardOptions faults;
  faults.stuck = {{0x1234, 0x01}, {0x9080, 0x80}};
  OpenFaultyCard(faults);
  image_[0x1234] = 0xFE;
  TypeImage(image_);
  ArmAndSave();
  EXPECT_EQ(TakeError(),
            "Saving flash to card failed: the card does not hold the image (Input/output error). 2 bytes differ, the "
            "first at address 9080.");
  ExpectFailedSaveThatTouchedTheCard("stuck bits");
  EXPECT_EQ(Flash()[0x1234], 0xFF);
}

TEST_F(CardFaults, AnEraseThatDoesNotHappenFailsTheSaveUnlessTheCardAlreadyHeldTheImage) {
  nuvrax::SimCardOptions faults;
  faults.noErase = true;
  OpenFaultyCard(faults);
  ArmAndSave();
  const QString error = TakeError();
  EXPECT_TRUE(error.startsWith("Saving flash to card failed: the card does not hold the image (Input/output "
                               "error). "))
      << error;
  EXPECT_TRUE(error.endsWith("bytes differ, the first at address 7FFF.")) << error;
  ExpectFailedSaveThatTouchedTheCard("no erase");

  // Programming over what the card holds changes nothing when it is the same
  // image, so that save is true, erase or not.
  QTest::mouseClick(ui().LoadCardButton, Qt::LeftButton);
  image_ = CardData[0].FlashCache;
  flashBefore_.assign(Flash(), Flash() + FlashSize);
  ArmAndSave();
  EXPECT_TRUE(scripted_prompts::Errors().empty());
  EXPECT_TRUE(CardData[0].Log.endsWith(Saving + Saved));
  EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
}

// Load From Card examines nothing the card returns: a card that dies part-way
// through it gives an image that is 0xFF from that point on, logged as loaded.
TEST_F(CardFaults, ACardThatDiesDuringLoadFromCardGivesWhatItReturned) {
  constexpr uint32_t BytesRead = 1000;
  nuvrax::SimCardOptions faults;
  faults.diesAfter = ImageReadAccesses + 2 * BytesRead;
  OpenFaultyCard(faults);
  errorsExpected_ = false;
  const QString logBefore = CardData[0].Log;

  QTest::mouseClick(ui().LoadCardButton, Qt::LeftButton);
  EXPECT_EQ(CardData[0].Log, logBefore + "Loading flash from card\u2026\r\nLoaded flash from card.\r\n");
  EXPECT_TRUE(scripted_prompts::Errors().empty());
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
  const uint32_t firstSilent = FlashHalfSize - BytesRead - 1;  // read from 0x7FFF down
  for (uint32_t a = 0; a < FlashHalfSize; ++a) {
    const uint8_t expected = a > firstSilent ? Flash()[a] : 0xFF;
    ASSERT_EQ(CardData[0].FlashCache[a], expected) << std::hex << a;
  }
  EXPECT_TRUE(CardUnchanged());

  // What was read goes to a file whole, like any other image.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString file = folder.filePath("read.bin");
  scripted_prompts::AnswerNextDialog(file);
  QTest::mouseClick(ui().SaveFileButton, Qt::LeftButton);
  EXPECT_TRUE(scripted_prompts::Errors().empty());
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(),
            QByteArray(reinterpret_cast<const char*>(CardData[0].FlashCache.data()), FlashHalfSize));
  EXPECT_TRUE(CardData[0].Log.endsWith(".bin.\r\n"));

  // Saving that image back is refused before anything is written.
  errorsExpected_ = true;
  image_ = CardData[0].FlashCache;
  ArmAndSave();
  EXPECT_EQ(TakeError(), "Saving flash to card failed: nothing was written to the card (No such device)");
  EXPECT_TRUE(CardUnchanged());
  EXPECT_TRUE(ui().SaveCardButton->isEnabled());
}

}  // namespace
