// The window and the journal of a save that did not finish, when the card in
// the slot may not be the unit the journal was taken from, or when the save
// may still be running in another program; and an image that a failed first
// read left to the user.
#include <QFile>
#include <QPushButton>
#include <unistd.h>

#include "card/card_lock.h"
#include "card/flash_protocol.h"
#include "hw/card_registers.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/case_name.h"
#include "tests/support/window_fixture.h"

namespace {

TWholeFlash Flash(SimEnvironment& world, int32_t card) {
  TWholeFlash flash;
  std::copy_n(world.GetCard(card).sim->Flash(), FlashSize, flash.begin());
  return flash;
}

bool Exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

// What is in the slot after a save was cut short in its erase.
enum class Slot { SameUnitHalfRestored, OtherUnit, BlankUpperHalf };

class JournalUnit : public WindowTest {
 protected:
  // Card 0's journal of a save of a new image, and the card as a crash in its
  // erase left it. `upperHalf` then says what is in the slot.
  std::string CutShortSave(Slot slot) {
    world_.AddCard("A", 0x2A);
    const TWholeFlash before = Flash(world_, 0);
    FlashJournal journal;
    journal.card.name = "A";
    journal.card.deviceId = 0x2A;
    journal.savedAt = 1'765'800'000;
    journal.flash = before;
    for (uint32_t a = 0; a < FlashHalfSize; ++a) journal.flash[a] = static_cast<uint8_t>(a * 7 + 3);
    intended_ = journal.flash;
    std::string path, problem;
    EXPECT_EQ(WriteFlashJournal(journal, path, problem), 0u) << problem;
    world_.WriteRegister32(0, AuxBar, FlashEraseRegister, EraseGuardFirstWord(0x2A));
    world_.WriteRegister32(0, AuxBar, FlashEraseRegister, EraseGuardConfirm);
    switch (slot) {
      case Slot::SameUnitHalfRestored:
        for (uint32_t a = 0xFFFF; a >= 0xA000; --a) FlashWriteByte(0, a, before[a]);
        break;
      case Slot::OtherUnit:
        // Another unit's upper half: every byte 0x00 contradicts the journal
        // wherever the journal has a bit set.
        for (uint32_t a = 0xFFFF; a >= 0x8000; --a) FlashWriteByte(0, a, 0x00);
        break;
      case Slot::BlankUpperHalf:
        break;
    }
    onCard_ = Flash(world_, 0);
    world_.Calls().clear();
    return path;
  }
  static bool UpperHalfIs(const TWholeFlash& flash, const TWholeFlash& expected) {
    return std::equal(flash.begin() + FlashHalfSize, flash.end(), expected.begin() + FlashHalfSize);
  }
  size_t GuardWords() {
    size_t n = 0;
    for (const SimEnvironment::Call& call : world_.Calls()) n += call.offset == FlashEraseRegister;
    return n;
  }

  TWholeFlash intended_{};
  TWholeFlash onCard_{};
};

// At start-up: the same unit is offered the finish; another unit's journal is
// set aside without a question and never written; a blank upper half is
// asked about as such.
struct StartUpSlot {
  const char* what;
  Slot slot;
  size_t questions;
  const char* asks;  // what the question says
  bool finished;
};
const StartUpSlot StartUpSlots[] = {
    {"same unit, half restored", Slot::SameUnitHalfRestored, 1, "Finish the save now?", true},
    {"another unit", Slot::OtherUnit, 0, nullptr, false},
    {"blank upper half", Slot::BlankUpperHalf, 1, "upper half (0x8000-0xFFFF) is now blank", true},
};

class JournalAtStartUp : public JournalUnit, public ::testing::WithParamInterface<StartUpSlot> {};

TEST_P(JournalAtStartUp, AtStartUpTheJournalIsOfferedOnlyToTheUnitItWasTakenFrom) {
  const StartUpSlot& c = GetParam();
  SCOPED_TRACE(c.what);
  const std::string path = CutShortSave(c.slot);
  scripted_prompts::AnswerNextQuestion(true);
  errorsExpected_ = true;
  Open();
  ASSERT_EQ(scripted_prompts::Questions().size(), c.questions);
  if (c.asks) {
    EXPECT_TRUE(scripted_prompts::Questions()[0].contains(c.asks)) << scripted_prompts::Questions()[0];
  }
  EXPECT_FALSE(Exists(path)) << "finished (removed) or set aside (renamed)";
  if (c.finished) {
    EXPECT_TRUE(Flash(world_, 0) == intended_);
    EXPECT_TRUE(scripted_prompts::Errors().empty());
  } else {
    EXPECT_EQ(GuardWords(), 0u) << "never erased";
    EXPECT_TRUE(UpperHalfIs(Flash(world_, 0), onCard_)) << "the other unit's upper half is its own";
    ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
    EXPECT_TRUE(scripted_prompts::Errors()[0].contains("another unit is in the slot")) << scripted_prompts::Errors()[0];
    EXPECT_TRUE(scripted_prompts::Errors()[0].contains("is set aside as " + QString::fromStdString(path) +
                                                        ".set-aside-"))
        << scripted_prompts::Errors()[0];
  }
  window_.reset();
}

INSTANTIATE_TEST_SUITE_P(StartUpSlots, JournalAtStartUp, ::testing::ValuesIn(StartUpSlots),
                         [](const ::testing::TestParamInfo<StartUpSlot>& row) { return CaseName(row.param.what); });

// Save To Card on a card with such a journal: the same unit gets the
// journal's upper half back, another unit keeps its own, and a blank upper
// half is the user's to decide.
struct SaveSlot {
  const char* what;
  Slot slot;
  std::optional<bool> answer;  // to the question, when one is asked
  bool upperFromJournal;
};
const SaveSlot SaveSlots[] = {
    {"same unit", Slot::SameUnitHalfRestored, std::nullopt, true},
    {"another unit", Slot::OtherUnit, std::nullopt, false},
    {"blank, the user says it is the same unit", Slot::BlankUpperHalf, true, true},
    {"blank, the user says it is a new unit", Slot::BlankUpperHalf, false, false},
};

class JournalAtSave : public JournalUnit, public ::testing::WithParamInterface<SaveSlot> {};

TEST_P(JournalAtSave, SaveToCardWritesTheJournalsUpperHalfOnlyToItsOwnUnit) {
  const SaveSlot& c = GetParam();
  SCOPED_TRACE(c.what);
  const std::string path = CutShortSave(c.slot);
  scripted_prompts::AnswerNextQuestion(false);  // not finished at start-up
  Open();
  const size_t asked = scripted_prompts::Questions().size();
  if (c.slot != Slot::OtherUnit) {
    ASSERT_TRUE(Exists(path)) << "kept for the next start";
  }
  // The window reads the card as it is; the user loads and saves an image.
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a ^ 0x5A);
  CardData[0].FlashCache = image;
  CardData[0].bImageFilled = true;
  ui().EnableEraseButton->click();
  if (c.answer) scripted_prompts::AnswerNextQuestion(*c.answer);
  ui().SaveCardButton->click();
  EXPECT_EQ(scripted_prompts::Questions().size(), asked + (c.answer ? 1 : 0));
  if (c.answer) {
    EXPECT_TRUE(scripted_prompts::Questions().back().contains("Write the upper half back from the journal?"));
  }
  EXPECT_TRUE(CardData[0].Log.endsWith("Saved flash to card.\r\n")) << CardData[0].Log;
  const TWholeFlash after = Flash(world_, 0);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
  EXPECT_TRUE(UpperHalfIs(after, c.upperFromJournal ? intended_ : onCard_));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(CardData[0].Log.contains("is set aside as"), !c.upperFromJournal) << CardData[0].Log;
  // Another unit's journal is set aside at start-up, and an error box says so.
  errorsExpected_ = c.slot == Slot::OtherUnit;
  if (errorsExpected_) {
    ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
    EXPECT_TRUE(scripted_prompts::Errors()[0].contains("is set aside as")) << scripted_prompts::Errors()[0];
  }
  window_.reset();
}

INSTANTIATE_TEST_SUITE_P(SaveSlots, JournalAtSave, ::testing::ValuesIn(SaveSlots),
                         [](const ::testing::TestParamInfo<SaveSlot>& row) { return CaseName(row.param.what); });

// A save still running in another program holds the card: the window's
// start-up passes over it, says who holds it, and touches nothing.
TEST_F(JournalUnit, AtStartUpACardInUseIsPassedOverAndItsJournalKept) {
  const std::string path = CutShortSave(Slot::SameUnitHalfRestored);
  pid_t holder = 0;
  {
    const LockingChild other(0);
    ASSERT_TRUE(other.Held());
    holder = other.Pid();
    errorsExpected_ = true;
    Open();
  }
  EXPECT_TRUE(scripted_prompts::Questions().empty()) << "nothing asked about a save that may be running";
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(CardData[0].Log.contains(QStringLiteral("The save was not finished: the card is in use by process %1")
                                           .arg(holder)))
      << CardData[0].Log;
  EXPECT_EQ(GuardWords(), 0u);
  window_.reset();

  // Once the other program is gone, the next start offers it.
  scripted_prompts::AnswerNextQuestion(true);
  Open();
  EXPECT_EQ(scripted_prompts::Questions().size(), 1u);
  EXPECT_TRUE(Flash(world_, 0) == intended_);
  EXPECT_FALSE(Exists(path));
}

// A card whose first read failed: the user loads a file and edits it; going
// to another card and back keeps both, and says they are not on the card.
TEST_F(JournalUnit, AnImageLoadedAfterAFailedReadIsNotReplacedBySelectingTheCardAgain) {
  world_.AddCard("A", 0x2A);
  world_.AddCard("B", 0x2B);
  world_.GetCard(0).identityFails = true;
  Open();  // card 0's read fails: in the log only
  EXPECT_FALSE(CardData[0].bImageFilled);
  world_.GetCard(0).identityFails = false;

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile file(folder.filePath("image.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  QByteArray bytes(0x8000, '\x11');
  file.write(bytes);
  file.close();
  scripted_prompts::AnswerNextDialog(file.fileName());
  ui().LoadFileButton->click();
  ui().OffsetEdit->setText("10");
  ui().DataEdit->setText("AB");
  ui().WriteButton->click();
  TFlashBuf expected;
  expected.fill(0x11);
  expected[0x10] = 0xAB;
  ASSERT_EQ(CardData[0].FlashCache, expected);

  for (int pass = 0; pass < 2; ++pass) {
    world_.Calls().clear();
    if (pass == 0) {
      Select(1);
      Select(0);
    } else {
      // Picking the same entry again, as a mouse user can.
      emit ui().CardCombo->activated(0);
    }
    EXPECT_EQ(RegisterCalls(0), 0u) << "not read again";
    EXPECT_EQ(CardData[0].FlashCache, expected) << "the loaded image and the edit are kept";
    EXPECT_TRUE(CardData[0].bUnsaved);
    EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
  }
}

}  // namespace
