// Saves that did not finish, as the window meets them at start-up, and
// images that were never filled, which are never written anywhere.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/error_display.h"
#include "hw/card_registers.h"
#include "card/save_finish.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/case_name.h"
#include "tests/support/window_fixture.h"

namespace {

// Plants the journal of an unfinished save, opens the window on simulated cards, and checks what
// start-up asks, programs, logs and keeps. The helper of the fixture writes the journal first and
// erases the simulated card next, then empties the call record. Cards must be added before that,
// and scripted answers queued before the window opens, because the question comes up while it
// opens. The expected text is compared with the card logs, and the flash with a copy of what the
// journal holds. The last test leaves no journal: its card never answers, so there is no image to
// save.
const QString Loading = QStringLiteral("Loading flash from card\u2026\r\n");
const QString Loaded = QStringLiteral("Loaded flash from card.\r\n");
constexpr int64_t SavedAt = 1'765'800'000;

// Formats in the machine's local time zone, so the expected text is computed here; a literal would
// match in one zone only.
QString When() { return QDateTime::fromSecsSinceEpoch(SavedAt).toString("yyyy-MM-dd HH:mm:ss"); }

// Takes a copy of all of the simulated flash, both halves, so a snapshot stays as it was when the
// card is erased or programmed later.
TWholeFlash Flash(SimEnvironment& world, int32_t card) {
  TWholeFlash flash;
  std::copy_n(world.GetCard(card).sim->Flash(), FlashSize, flash.begin());
  return flash;
}

// Each call of the helper below replaces `intended_`, so with two journals only the flash of the
// later one can be compared.
class InterruptedSaves : public WindowTest {
 protected:
  // What a save killed after its erase leaves behind: the journal, and a card
  // whose flash is erased.
  std::string LeaveInterruptedSave(int32_t card, const std::string& name, uint32_t deviceId) {
    FlashJournal journal;
    journal.card.name = name;
    journal.card.deviceId = deviceId;
    journal.savedAt = SavedAt;
    // Must run before the erase below: the upper half of the journal is what the card holds now,
    // and only the lower half gets the new pattern.
    journal.flash = Flash(world_, card);
    // The pattern wraps at 256: address 0x0100 gives 256 * 7 + 3 = 1795, which is stored as 0x03.
    // The stuck-bit test relies on that value.
    for (uint32_t a = 0; a < FlashHalfSize; ++a) journal.flash[a] = static_cast<uint8_t>(a * 7 + 3);
    intended_ = journal.flash;
    std::string path, problem;
    EXPECT_EQ(WriteFlashJournal(journal, path, problem), 0u) << problem;
    // The guard word comes from the card's own device ID, not from the `deviceId` argument, so the
    // erase also goes through when the journal names a different card.
    world_.WriteRegister32(card, AuxBar, FlashEraseRegister, EraseGuardFirstWord(world_.GetCard(card).deviceId));
    world_.WriteRegister32(card, AuxBar, FlashEraseRegister, EraseGuardConfirm);
    // Drops the two erase writes above, so that later checks on the calls see only what the window
    // does.
    world_.Calls().clear();
    return path;
  }
  static bool Exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }
  // Only the lower half: that is the part the window keeps in `FlashCache`, while the journal and
  // the card hold both halves.
  TFlashBuf IntendedImage() const {
    TFlashBuf image;
    std::copy_n(intended_.begin(), FlashHalfSize, image.begin());
    return image;
  }

  TWholeFlash intended_{};
};

struct JournalOwner {
  const char* what;
  int32_t card;  // the card the journal belongs to
};
// The two rows differ in when the card is read: card 0 is loaded as the window opens, card 1 not
// until it is selected.
const JournalOwner JournalOwners[] = {{"the first card", 0}, {"another card", 1}};

class InterruptedSaveYes : public InterruptedSaves, public ::testing::WithParamInterface<JournalOwner> {};

TEST_P(InterruptedSaveYes, YesFinishesTheSaveBeforeTheCardIsFirstRead) {
  const JournalOwner& c = GetParam();
  SCOPED_TRACE(c.what);
  world_.AddCard("A", 0x2A);
  world_.AddCard("B", 0x12345);
  const std::string path = LeaveInterruptedSave(c.card, c.card == 0 ? "A" : "B", c.card == 0 ? 0x2A : 0x12345);
  scripted_prompts::AnswerNextQuestion(true);
  Open();
  ASSERT_EQ(scripted_prompts::Questions().size(), 1u);
  const QString question = scripted_prompts::Questions()[0];
  // The device ID is shown in hexadecimal, padded to at least four digits: 0x2A becomes 002A, and
  // 0x12345 keeps its five.
  EXPECT_TRUE(question.contains(c.card == 0 ? "A[002A]" : "B[12345]")) << question;
  EXPECT_TRUE(question.contains(When())) << question;
  EXPECT_TRUE(question.contains("did not finish")) << question;
  EXPECT_TRUE(Flash(world_, c.card) == intended_) << "the card holds the journal's 64 KiB";
  EXPECT_FALSE(Exists(path)) << "the journal is removed";
  EXPECT_FALSE(EraseAllowed[c.card]) << "the answer was the permission; none is left over";
  const QString finished = QStringLiteral(
                               "A save to this card on %1 did not finish; its journal is %2.\r\n"
                               "Finishing the interrupted save to card\u2026\r\n"
                               "Finished the interrupted save: the card holds the saved flash.\r\n")
                               .arg(When(), QString::fromStdString(path));
  if (c.card == 0) {
    EXPECT_EQ(CardData[0].Log, finished + Loading + Loaded);
    EXPECT_EQ(CardData[0].FlashCache, IntendedImage()) << "the first read shows the finished save";
  } else {
    // Compared before `Select(1)`, since selecting the card loads it; until then its log ends with
    // the finish.
    EXPECT_EQ(CardData[1].Log, finished);
    // The window opens on the first card: its log says where the save went.
    EXPECT_EQ(CardData[0].Log, "An interrupted save to card 1 (B[12345]), in that card's log: Finished the interrupted "
                               "save: the card holds the saved flash.\r\n" +
                                   Loading + Loaded);
    Select(1);
    EXPECT_EQ(CardData[1].FlashCache, IntendedImage());
  }
  window_.reset();
}

// GoogleTest takes only letters, digits and underscores in a case name, so the spaces in `what`
// cannot go in as they are.
INSTANTIATE_TEST_SUITE_P(JournalOwners, InterruptedSaveYes, ::testing::ValuesIn(JournalOwners),
                         [](const ::testing::TestParamInfo<JournalOwner>& row) { return CaseName(row.param.what); });

TEST_F(InterruptedSaves, NoKeepsTheJournalAndAsksAgainAtTheNextStart) {
  world_.AddCard("A", 0x2A);
  const std::string path = LeaveInterruptedSave(0, "A", 0x2A);
  const TWholeFlash erased = Flash(world_, 0);
  scripted_prompts::AnswerNextQuestion(false);
  Open();
  EXPECT_EQ(scripted_prompts::Questions().size(), 1u);
  EXPECT_TRUE(Flash(world_, 0) == erased) << "nothing programmed";
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(CardData[0].Log.contains(
      "The save was not finished; its journal is kept and offered again at the next start.\r\n" + Loading + Loaded));
  // Runs before the second start, where the answer is yes and the card is programmed. The helper's
  // own erase is no longer in the record.
  for (size_t i = 0; i < world_.Calls().size(); ++i) {
    ASSERT_NE(world_.Calls()[i].offset, FlashEraseRegister) << i;
  }

  // Destroys the first window, so the next `Open()` stands for a new start that must find the
  // journal again.
  window_.reset();
  scripted_prompts::AnswerNextQuestion(true);
  Open();
  // The list of questions is not emptied between the starts: two means one for each.
  EXPECT_EQ(scripted_prompts::Questions().size(), 2u) << "asked again";
  EXPECT_TRUE(Flash(world_, 0) == intended_);
  EXPECT_FALSE(Exists(path));
}

TEST_F(InterruptedSaves, AJournalThatIsCorruptOrOfNoListedCardIsReportedNeverProgrammedAndKept) {
  world_.AddCard("A", 0x2A);
  // Each journal misses the listed card by one part: this one has its name with another ID, the
  // next its ID with another name.
  const std::string other = LeaveInterruptedSave(0, "A", 0x2B);  // another device ID
  const std::string corrupt = LeaveInterruptedSave(0, "Z", 0x2A);
  {
    // `ReadWrite` keeps the content, where `WriteOnly` alone would truncate the file, so one byte
    // is replaced and the length stays. The inner scope closes the file, which puts the byte on
    // disk before the window opens.
    QFile file(QString::fromStdString(corrupt));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(1000);
    file.write("\x01", 1);
  }
  const TWholeFlash before = Flash(world_, 0);
  Open();
  EXPECT_TRUE(scripted_prompts::Questions().empty()) << "nothing to ask about";
  EXPECT_TRUE(Flash(world_, 0) == before);
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(corrupt));
  const QString log = CardData[0].Log;
  EXPECT_TRUE(log.contains(QStringLiteral("A save to card A[002B] on %1 did not finish, and no listed card has that "
                                          "name and device ID. Its journal %2 was not programmed and is kept.")
                               .arg(When(), QString::fromStdString(other))))
      << log;
  EXPECT_TRUE(log.contains(QStringLiteral("The save journal %1 cannot be used: its checksum does not match its "
                                          "content. It was not programmed and is kept.")
                               .arg(QString::fromStdString(corrupt))))
      << log;
  // The two reports are looked for anywhere in the log, in no fixed order, but both must come
  // before the load.
  EXPECT_TRUE(log.endsWith(Loading + Loaded));
}

// A state folder that cannot be listed may hide a save that did not finish:
// the first card's log says so, with the folder and the reason, before the
// card is read; nothing is asked, programmed or removed.
TEST_F(InterruptedSaves, AStateFolderThatCannotBeListedIsSaidInTheFirstCardsLog) {
  world_.AddCard("A", 0x2A);
  world_.AddCard("B", 0x12345);
  const std::string path = LeaveInterruptedSave(1, "B", 0x12345);
  const TWholeFlash before = Flash(world_, 1);
  // Set after the journal is written, so a journal really is waiting in the folder that cannot be
  // listed.
  world_.FailListingWith(EACCES);
  Open();
  EXPECT_TRUE(scripted_prompts::Questions().empty()) << "nothing to ask about";
  EXPECT_TRUE(Flash(world_, 1) == before);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(RegisterCalls(1), 0u) << "card 1 is not touched";
  const QString said = QStringLiteral("The state folder %1 cannot be read (Permission denied): the journal of a save "
                                      "that did not finish may be waiting there; nothing in it was programmed or "
                                      "removed.")
                           .arg(QString::fromStdString(JournalFolder()));
  EXPECT_EQ(CardData[0].Log, said + QStringLiteral("\r\n") + Loading + Loaded);
  // The log ends its lines with CR LF, the text shown in the window with LF alone.
  EXPECT_TRUE(MemoText().startsWith(said + QLatin1Char('\n'))) << MemoText() << " is what the window shows";
}

TEST_F(InterruptedSaves, AFinishThatFailsIsLoggedShownAndKeepsTheJournal) {
  nuvrax::SimCardOptions stuck;
  // Programming 0x03 has to clear bit 0x04 of an erased 0xFF; with that bit stuck the byte reads
  // 0x07, so exactly one byte differs.
  stuck.stuck = {{0x0100, 0x04}};  // the journal holds 0x03 there
  world_.AddCard("A", 0x2A, stuck);
  const std::string path = LeaveInterruptedSave(0, "A", 0x2A);
  scripted_prompts::AnswerNextQuestion(true);
  errorsExpected_ = true;
  Open();
  ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
  const QString error = scripted_prompts::Errors()[0];
  EXPECT_TRUE(
      error.startsWith("Finishing the interrupted save to card failed: the card does not take every byte: 1 byte "
                       "differs, the first at address 0100; address 0100: bits 0x04 cannot be programmed (they stay "
                       "1). The flash the card must hold is kept in "))
      << error;
  // The log line is the error text without its final full stop. `Loading` right after it shows
  // that the card is still read when the finish fails.
  EXPECT_TRUE(CardData[0].Log.contains(error.chopped(1) + "\r\n" + Loading)) << CardData[0].Log;
  EXPECT_TRUE(Exists(path));
}

// Card 0 does not answer at start-up: its load fails with a log line only (the
// window is not shown yet), and its never-filled image is written nowhere.
TEST_F(InterruptedSaves, AnImageNeverFilledIsWrittenNeitherToAFileNorToACard) {
  world_.AddCard("A", 0x2A).identityFails = true;
  world_.GetCard(0).identityFails = false;  // listed, then silent
  nuvrax::SimCardOptions never;
  // Zero leaves the card silent from the start, so even the identity query of the first load
  // fails.
  never.diesAfter = 0;
  world_.ForgetCards();
  world_.AddCard("A", 0x2A, never);
  const TWholeFlash before = Flash(world_, 0);
  Open();
  EXPECT_EQ(CardData[0].Log, Loading +
                                 "Loading flash from card failed: the card does not answer its identity query (No "
                                 "such device); nothing was read, and the image in memory is kept\r\n");
  EXPECT_TRUE(scripted_prompts::Errors().empty()) << "before the window is shown, the log line alone";
  EXPECT_FALSE(CardData[0].bCachedFlash);
  EXPECT_EQ(CardData[0].FlashCache, TFlashBuf{});

  errorsExpected_ = true;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString start = QDir::currentPath();
  // A file written under a relative name would land in this empty folder, where the listing below
  // finds it. The old folder is set again before the temporary one is deleted.
  QDir::setCurrent(folder.path());
  QTest::mouseClick(ui().SaveFileButton, Qt::LeftButton);
  QDir::setCurrent(start);
  EXPECT_TRUE(scripted_prompts::DialogRuns().empty()) << "no file is asked for";
  EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(scripted_prompts::Errors(),
            std::vector<QString>{"Saving flash to file failed: the image in memory was never read from the card or "
                                 "loaded from a file; nothing was written."});

  // Emptied so that the comparison of the whole list below sees the card refusal alone.
  scripted_prompts::Errors().clear();
  const QString logBefore = CardData[0].Log;
  // Saving to the card has to be armed first; a click on a disabled button would do nothing, and
  // no refusal would be tested.
  QTest::mouseClick(ui().EnableEraseButton, Qt::LeftButton);
  QTest::mouseClick(ui().SaveCardButton, Qt::LeftButton);
  const QString refused = QStringLiteral(
      "Saving flash to card failed: the image in memory was never read from the card or loaded from a file; nothing "
      "was written");
  EXPECT_TRUE(CardData[0].Log.endsWith("Saving flash to card\u2026\r\n" + refused + "\r\n")) << CardData[0].Log;
  EXPECT_EQ(scripted_prompts::Errors(), std::vector<QString>{refused + "."});
  EXPECT_TRUE(Flash(world_, 0) == before);
  // A save that succeeds disables this button; a refused one has used up nothing, so the
  // permission stays.
  EXPECT_TRUE(ui().SaveCardButton->isEnabled()) << "still armed";
}

}  // namespace
