// Load From File and Save To File through the window, with the dialogs
// answered by the test and real files in a temporary folder.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

#include "tests/support/window_fixture.h"

namespace {

// Checks what the two file buttons do to a card's cached image, its log, its unsaved flag and the
// label, and to the files on disk. Each test runs with the temporary folder as current directory,
// because the dialogs start there and the log names files relative to it. An answer is queued
// first, then a button is clicked, and the results are read from CardData, the window and the
// lists that scripted_prompts records.
class FileCommands : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(folder_.isValid());
    startDir_ = QDir::currentPath();
    QDir::setCurrent(folder_.path());
    world_.AddCard("A");
    world_.AddCard("B");
    Open();
  }
  // The current directory belongs to the whole process, so it is put back before the temporary
  // folder goes away; otherwise the next test would start in a deleted folder.
  void TearDown() override {
    QDir::setCurrent(startDir_);
    WindowTest::TearDown();
  }

  // Paths hang off the temporary folder, not the current directory, so a name means the same file
  // even after a dialog has moved the current directory.
  QString Path(const QString& name) { return QDir(folder_.path()).filePath(name); }
  // A failed assertion here ends only this helper; the calling test runs on, already marked as
  // failed.
  void WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(Path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  // A file that cannot be opened reads as empty, so a missing file and an empty one look alike to
  // the caller.
  QByteArray ReadFile(const QString& name) {
    QFile file(Path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Byte i is i * 13 + seed, cut to eight bits: seed 1 gives 1, 14, 27 and, at index 20, 261 - 256
  // = 5. Two seeds less than 256 apart differ at every position.
  static QByteArray Pattern(qsizetype size, int seed) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + seed);
    return bytes;
  }
  // Copies the first 32768 bytes, so the result stays as it was when the cache changes later.
  static QByteArray Image(int card) {
    return QByteArray(reinterpret_cast<const char*>(CardData[card].FlashCache.data()), 0x8000);
  }
  // The answer has to be queued before the click, since the click itself runs the dialog.
  void LoadFile(const QString& name) {
    scripted_prompts::AnswerNextDialog(Path(name));
    QTest::mouseClick(ui().LoadFileButton, Qt::LeftButton);
  }
  void SaveFile(const QString& name) {
    scripted_prompts::AnswerNextDialog(Path(name));
    QTest::mouseClick(ui().SaveFileButton, Qt::LeftButton);
  }

  QTemporaryDir folder_;
  QString startDir_;
};

TEST_F(FileCommands, LoadTakesTheFirst32768BytesAndMarksTheCardUnsaved) {
  for (qsizetype size : {0x8000, 0x10000}) {
    const QString name = QStringLiteral("image%1.bin").arg(size);
    WriteFile(name, Pattern(size, 1));
    // Taken anew in each round, as each load adds a line; the check below then demands exactly one
    // more.
    const QString logBefore = CardData[0].Log;
    LoadFile(name);
    EXPECT_EQ(Image(0), Pattern(size, 1).left(0x8000)) << size;
    EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
    EXPECT_TRUE(CardData[0].bUnsaved);
    EXPECT_EQ(CardData[0].Log, logBefore + "Loaded flash from " + name + ".\r\n");
  }
  EXPECT_TRUE(scripted_prompts::Errors().empty());
}

TEST_F(FileCommands, ABadFileChangesNothing) {
  struct Case {
    const char* what;
    // A function rather than a path, so that a case's file or folder is made only when its turn
    // comes.
    std::function<QString()> make;  // the path chosen in the dialog
    QString error;
  };
  const std::vector<Case> cases = {
      {"one byte short", [&] { WriteFile("short.bin", Pattern(0x7FFF, 2)); return Path("short.bin"); },
       "Stream read error."},
      {"empty", [&] { WriteFile("empty.bin", {}); return Path("empty.bin"); }, "Stream read error."},
      {"vanished", [&] { return Path("gone.bin"); },
       "Cannot open file \"" + Path("gone.bin") + "\". No such file or directory."},
      {"a folder", [&] { QDir(folder_.path()).mkdir("sub.bin"); return Path("sub.bin"); },
       "Cannot open file \"" + Path("sub.bin") + "\". Is a directory."},
  };
  errorsExpected_ = true;
  // One snapshot serves all cases, because none of them may change the image or the log.
  const TFlashBuf before = CardData[0].FlashCache;
  const QString logBefore = CardData[0].Log;
  for (const Case& c : cases) {
    // Emptied for each case so that the count of one below belongs to this load alone.
    scripted_prompts::Errors().clear();
    scripted_prompts::AnswerNextDialog(c.make());
    ui().LoadFileButton->click();
    ASSERT_EQ(scripted_prompts::Errors().size(), 1u) << c.what;
    EXPECT_EQ(scripted_prompts::Errors()[0], c.error) << c.what;
    EXPECT_EQ(CardData[0].FlashCache, before) << c.what;
    EXPECT_EQ(CardData[0].Log, logBefore) << c.what;
    EXPECT_FALSE(CardData[0].bUnsaved) << c.what;
    EXPECT_EQ(ui().UnsavedLabel->text(), "") << c.what;
  }
}

TEST_F(FileCommands, SaveWritesExactlyTheImageAndKeepsTheUnsavedState) {
  // Twice the image's size: a save that overwrote without truncating would leave 32768 old bytes
  // behind.
  WriteFile("long.bin", Pattern(0x10000, 5));
  // Flag and label are set by hand to stand for an edited card. Saving to a file does not put the
  // image on the card, so both must survive.
  CardData[0].bUnsaved = true;
  ui().UnsavedLabel->setText("Changes not saved to card.");
  const QString logBefore = CardData[0].Log;
  SaveFile("long.bin");
  EXPECT_EQ(ReadFile("long.bin"), Image(0)) << "exactly 32768 bytes, the old tail gone";
  EXPECT_EQ(CardData[0].Log, logBefore + "Saved flash to long.bin.\r\n");
  EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
  EXPECT_TRUE(CardData[0].bUnsaved);
}

TEST_F(FileCommands, SaveThenLoadGivesTheSameImageMarkedUnsaved) {
  CardData[0].FlashCache[0x1234] ^= 0xFF;
  const TFlashBuf image = CardData[0].FlashCache;
  SaveFile("round.bin");
  // Wiped so that the match below can only come from the file.
  CardData[0].FlashCache.fill(0);
  LoadFile("round.bin");
  EXPECT_EQ(CardData[0].FlashCache, image);
  EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
}

TEST_F(FileCommands, AFailedSaveLeavesTheOldFileAndTheLogAlone) {
  WriteFile("keep.bin", Pattern(100, 9));
  errorsExpected_ = true;
  const QString logBefore = CardData[0].Log;
  // The parent folder does not exist, so the file cannot be created. keep.bin is a neighbour here,
  // not the target.
  SaveFile("no-such-folder/new.bin");
  ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
  EXPECT_TRUE(scripted_prompts::Errors()[0].startsWith("Cannot create file \"")) << scripted_prompts::Errors()[0];
  EXPECT_EQ(CardData[0].Log, logBefore);
  EXPECT_EQ(ReadFile("keep.bin"), Pattern(100, 9));
}

TEST_F(FileCommands, CancellingChangesNothing) {
  const TFlashBuf before = CardData[0].FlashCache;
  const QString logBefore = CardData[0].Log;
  const QString cwd = QDir::currentPath();
  // No path means the dialog is cancelled, here after its filter was switched.
  scripted_prompts::AnswerNextDialog(std::nullopt, "All Files(*.*)");
  ui().LoadFileButton->click();
  scripted_prompts::AnswerNextDialog(std::nullopt);
  ui().SaveFileButton->click();
  EXPECT_EQ(CardData[0].FlashCache, before);
  EXPECT_EQ(CardData[0].Log, logBefore);
  EXPECT_EQ(QDir::currentPath(), cwd);
  EXPECT_EQ(window_->OpenEm->selectedNameFilter(), "Binary Raw Files(*.bin)")
      << "a filter picked in a cancelled run is not kept";
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
}

TEST_F(FileCommands, DialogsOpenWhereTheLastFileWasChosen) {
  QDir(folder_.path()).mkdir("sub");
  WriteFile("sub/a.bin", Pattern(0x8000, 3));
  scripted_prompts::AnswerNextDialog(Path("sub/a.bin"), "All Files(*.*)");
  ui().LoadFileButton->click();
  // The bare name shows that the current directory had already moved to sub when the log line was
  // written; from the old one it would be sub/a.bin.
  EXPECT_TRUE(CardData[0].Log.endsWith("Loaded flash from a.bin.\r\n")) << "named relative to the new folder";
  EXPECT_EQ(QDir::currentPath(), QDir(Path("sub")).canonicalPath());

  SaveFile("b.bin");  // the save dialog opens in sub/ too
  LoadFile("b.bin");
  // Runs are listed in order: load a.bin, save b.bin, load b.bin.
  const std::vector<scripted_prompts::DialogRun>& runs = scripted_prompts::DialogRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].title, "Open Flash Binary\u2026");
  EXPECT_EQ(runs[0].directory, QDir(folder_.path()).canonicalPath());
  EXPECT_EQ(runs[0].nameFilter, "Binary Raw Files(*.bin)");
  EXPECT_EQ(runs[1].title, "Save Flash Binary\u2026");
  EXPECT_EQ(runs[1].directory, QDir(Path("sub")).canonicalPath());
  EXPECT_EQ(runs[1].nameFilter, "Binary Raw Files(*.bin)") << "each dialog keeps its own filter";
  EXPECT_EQ(runs[2].nameFilter, "All Files(*.*)") << "the open dialog remembers the confirmed choice";
  for (const auto& run : runs) EXPECT_EQ(run.fileName, "") << "the name field starts empty";
}

// A folder reached through a symbolic link keeps the name it was chosen by:
// the log names the file relative to it, and the next dialog opens there.
TEST_F(FileCommands, AFolderChosenThroughALinkKeepsItsName) {
  QDir(folder_.path()).mkdir("real");
  ASSERT_TRUE(QFile::link(Path("real"), Path("link")));
  WriteFile("real/a.bin", Pattern(0x8000, 6));
  LoadFile("link/a.bin");
  EXPECT_EQ(Image(0), Pattern(0x8000, 6));
  EXPECT_TRUE(CardData[0].Log.endsWith("Loaded flash from a.bin.\r\n")) << CardData[0].Log;
  SaveFile("link/b.bin");
  EXPECT_TRUE(CardData[0].Log.endsWith("Saved flash to b.bin.\r\n")) << CardData[0].Log;
  EXPECT_EQ(ReadFile("real/b.bin"), Image(0));
  ASSERT_EQ(scripted_prompts::DialogRuns().size(), 2u);
  // Compared with the link's own path, unresolved. Had the current directory become real,
  // link/a.bin would have been logged as ../link/a.bin.
  EXPECT_EQ(scripted_prompts::DialogRuns()[1].directory, Path("link"));
}

TEST_F(FileCommands, DialogSettings) {
  for (QFileDialog* dialog : {window_->OpenEm, window_->SaveEm}) {
    EXPECT_EQ(dialog->defaultSuffix(), "bin");
    EXPECT_EQ(dialog->nameFilters(), (QStringList{"Binary Raw Files(*.bin)", "All Files(*.*)"}));
    EXPECT_EQ(dialog->parentWidget(), window_.get());
  }
  EXPECT_EQ(window_->OpenEm->acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_EQ(window_->OpenEm->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(window_->SaveEm->acceptMode(), QFileDialog::AcceptSave);
  // With this option off, Qt asks before an existing file is replaced.
  EXPECT_FALSE(window_->SaveEm->testOption(QFileDialog::DontConfirmOverwrite));
}

TEST_F(FileCommands, EachCardKeepsItsOwnImageAndLog) {
  WriteFile("one.bin", Pattern(0x8000, 4));
  // Card 1 is selected once before its state is copied, so anything that selecting it changes is
  // already in the copy.
  Select(1);
  const TFlashBuf card1 = CardData[1].FlashCache;
  const QString log1 = CardData[1].Log;
  Select(0);
  LoadFile("one.bin");
  SaveFile("two.bin");
  EXPECT_EQ(CardData[1].FlashCache, card1);
  EXPECT_EQ(CardData[1].Log, log1);
  Select(1);
  // The label is shared by the cards: card 0 is unsaved after its load, and switching must clear
  // the text for card 1.
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
}

}  // namespace
