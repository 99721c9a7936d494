// A failing card, driven through the window as a user would: whatever the
// card does, the log and the error box say what happened, "Saved flash to
// card." appears only when the card holds the image and its old upper half,
// and the image in memory survives. The faults are the simulated card's own,
// as NUVRAX_CARDS can switch them on.
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/error_display.h"
#include "hw/card_registers.h"
#include "tests/support/case_name.h"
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
    world_.AddCard("Worn", 0x2A, faults);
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
  const uint8_t* Flash() { return world_.GetCard(0).sim->Flash(); }
  bool CardHoldsImageAndOldUpperHalf() {
    return std::equal(image_.begin(), image_.end(), Flash()) &&
           std::equal(flashBefore_.begin() + FlashHalfSize, flashBefore_.end(), Flash() + FlashHalfSize);
  }
  bool CardUnchanged() { return std::equal(flashBefore_.begin(), flashBefore_.end(), Flash()); }

  void ArmAndSave() {
    QTest::mouseClick(ui().EnableEraseButton, Qt::LeftButton);
    QTest::mouseClick(ui().SaveCardButton, Qt::LeftButton);
  }
  // The one error box since the last command, taken away.
  QString TakeErrorAlone() {
    EXPECT_EQ(scripted_prompts::Errors().size(), 1u);
    const QString error = scripted_prompts::Errors().empty() ? QString() : scripted_prompts::Errors().back();
    scripted_prompts::Errors().clear();
    return error;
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
  // Every fourth query fails: the listing's, the first read's two (the card's
  // lock, then the check that it still answers) answer; the save's first (for
  // its lock) fails; the retry's three answer.
  faults.flakyIdentityEvery = 4;
  OpenFaultyCard(faults);
  ArmAndSave();
  EXPECT_EQ(TakeError(),
            "Saving flash to card failed: the card does not answer its identity query (Input/output error); nothing "
            "was written to the card.");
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

// Register accesses of the save: the upper half read twice (2 per byte each
// time), two guard words, the upper half written back and the image
// programmed (2 per byte each), then the read-back of the whole flash.
constexpr uint32_t UpperRead = 2 * FlashHalfSize;
constexpr uint32_t Restore = 2 * FlashHalfSize;
constexpr uint32_t Erased = 2 * UpperRead + 2;
struct DyingCard {
  const char* what;
  uint32_t accessesIntoTheSave;  // answered before the card goes silent
  bool blankImage;               // the image in memory is all 0xFF
  bool touched;                  // the card was erased before it went silent
  const char* says;
};
// The driver says when a card no longer answers: what it read from then on
// is nothing, not erased bytes.
const char* const stoppedEarly =
    "Saving flash to card failed: the card stopped answering before the erase (No such device); "
    "nothing was written to the card";
const char* const lostAfterTheErase =
    "the card stopped answering during the save and may have lost its content (No such device). The flash the "
    "card must hold is kept in ";
const DyingCard DyingCards[] = {
    {"while reading the upper half", 1000, false, false, stoppedEarly},
    {"during the second read of the upper half", UpperRead + 1000, false, false, stoppedEarly},
    // A silent card reads 0xFF like a blank one; its identity query tells.
    {"at the start, with a blank image", 1, true, false, stoppedEarly},
    {"right after the erase, before anything is written back", Erased, false, true, lostAfterTheErase},
    {"while programming the image", Erased + Restore + 5000, false, true, lostAfterTheErase},
};

class CardDyingInASave : public CardFaults, public ::testing::WithParamInterface<DyingCard> {};

TEST_P(CardDyingInASave, ACardThatDiesPartWayThroughASaveIsNeverReportedSaved) {
  const DyingCard& c = GetParam();
  SCOPED_TRACE(c.what);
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
  if (c.touched) {
    ExpectFailedSaveThatTouchedTheCard(c.what);
    EXPECT_FALSE(CardHoldsImageAndOldUpperHalf()) << "the card really does not hold the image";
  } else {
    EXPECT_TRUE(CardUnchanged());
    EXPECT_TRUE(ui().SaveCardButton->isEnabled()) << "still armed";
    EXPECT_EQ(ui().UnsavedLabel->text(), Unsaved);
    EXPECT_EQ(CardData[0].FlashCache, image_);
  }

  // Trying again finds a card that is gone, and says nothing was written.
  ArmAndSave();
  EXPECT_EQ(TakeError(),
          "Saving flash to card failed: the card does not answer its identity query (No such device); nothing was "
          "written to the card.");
  EXPECT_FALSE(CardData[0].Log.contains(Saved));
  EXPECT_EQ(CardData[0].FlashCache, image_);
  window_.reset();
}

INSTANTIATE_TEST_SUITE_P(DyingCards, CardDyingInASave, ::testing::ValuesIn(DyingCards),
                         [](const ::testing::TestParamInfo<DyingCard>& row) { return CaseName(row.param.what); });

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
  EXPECT_EQ(TakeError().toStdString(),
            "Saving flash to card failed: the card does not take every byte: 2 bytes differ, the first at address "
            "1234; address 1234: bits 0x01 cannot be programmed (they stay 1). The flash the card must hold is kept "
            "in " +
                JournalFolder() + "/" + JournalFileName({"Worn", 0x2A}) + " until the card holds it.");
  ExpectFailedSaveThatTouchedTheCard("stuck bits");
  EXPECT_EQ(Flash()[0x1234], 0xFF);
}

TEST_F(CardFaults, AnEraseThatDoesNotHappenFailsTheSaveUnlessTheCardAlreadyHeldTheImage) {
  nuvrax::SimCardOptions faults;
  faults.noErase = true;
  OpenFaultyCard(faults);
  ArmAndSave();
  const QString error = TakeError();
  EXPECT_TRUE(error.startsWith("Saving flash to card failed: the card does not take every byte: ")) << error;
  EXPECT_TRUE(error.contains(QRegularExpression(
      "bytes differ, the first at address 0000; address 0000: bits 0x[0-9A-F]{2} cannot be erased \\(they stay "
      "0\\)\\. The flash the card must hold is kept in ")))
      << error;
  ExpectFailedSaveThatTouchedTheCard("no erase");

  // Programming over what the card holds changes nothing when it is the same
  // image, so that save is true, erase or not. The failed save left its
  // journal, whose upper half is the one written back.
  QTest::mouseClick(ui().LoadCardButton, Qt::LeftButton);
  image_ = CardData[0].FlashCache;
  flashBefore_.assign(Flash(), Flash() + FlashSize);
  ArmAndSave();
  EXPECT_TRUE(scripted_prompts::Errors().empty());
  EXPECT_TRUE(CardData[0].Log.endsWith(Saving +
                                       "The upper half written back came from the journal of an earlier save to "
                                       "this card that did not finish.\r\n" +
                                       Saved));
  EXPECT_TRUE(CardHoldsImageAndOldUpperHalf());
}

// A card that dies part-way through Load From Card: the load fails, and the
// image in memory, edits included, stays as it was, with its flags.
TEST_F(CardFaults, ACardThatDiesDuringLoadFromCardKeepsTheImageAndItsEdits) {
  constexpr uint32_t BytesRead = 1000;
  nuvrax::SimCardOptions faults;
  faults.diesAfter = ImageReadAccesses + 2 * BytesRead;
  OpenFaultyCard(faults);  // the image is edited: unsaved
  const QString logBefore = CardData[0].Log;

  QTest::mouseClick(ui().LoadCardButton, Qt::LeftButton);
  const QString failure = QStringLiteral(
      "Loading flash from card failed: the card does not answer (No such device); the image in memory is kept");
  EXPECT_EQ(CardData[0].Log, logBefore + "Loading flash from card\u2026\r\n" + failure + "\r\n");
  EXPECT_EQ(TakeErrorAlone(), failure + ".");
  EXPECT_EQ(CardData[0].FlashCache, image_) << "the edits are kept";
  EXPECT_TRUE(CardData[0].bCachedFlash);
  EXPECT_TRUE(CardData[0].bUnsaved);
  EXPECT_EQ(ui().UnsavedLabel->text(), Unsaved);
  EXPECT_TRUE(CardUnchanged());

  // The kept image goes to a file whole.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString file = folder.filePath("kept.bin");
  scripted_prompts::AnswerNextDialog(file);
  QTest::mouseClick(ui().SaveFileButton, Qt::LeftButton);
  EXPECT_TRUE(scripted_prompts::Errors().empty());
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray(reinterpret_cast<const char*>(image_.data()), FlashHalfSize));

  // Saving it to the card that is gone is refused before anything is written.
  ArmAndSave();
  EXPECT_EQ(TakeError(),
            "Saving flash to card failed: the card does not answer its identity query (No such device); nothing was "
            "written to the card.");
  EXPECT_TRUE(CardUnchanged());
  EXPECT_TRUE(ui().SaveCardButton->isEnabled());
}

}  // namespace
