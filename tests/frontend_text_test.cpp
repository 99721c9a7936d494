// What a finished transfer comes to for a person (DescribeTransfer): each
// outcome of each kind of transfer, and a failed save for each main reason it
// stops, gives the status word, the exit class, whether it is a success, and a
// sentence that says what became of the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "card/outcome_words.h"
#include "card/transfer_stop.h"
#include "cli/exit_codes.h"
#include "frontend/transfer_result.h"

namespace {

struct Row {
  const char* name;
  TransferKind kind;
  TransferOutcome outcome;
  SaveStop stop;
  CardOutcome end;  // what became of the card
  const char* word;
  ExitClass exitClass;
  bool success;
  bool reached;                   // false: the result says why the card was never reached
  std::vector<const char*> says;  // what the message must say of the card
  // The history's result for it, where a row tells of it; "" where no row
  // could (the card was never held, or nothing of it changed hands).
  const char* history = nullptr;
};

// Fills a CardTransfer as the row's transfer would leave it. Texts that only one situation has,
// such as a lock problem or a set-aside path, are filled in for that situation alone, so a message
// that shows them must have taken them from the right field.
CardTransfer TransferFor(const Row& row) {
  CardTransfer transfer;
  transfer.card = 1;
  transfer.kind = row.kind;
  transfer.outcome = row.outcome;
  // NoJournal gets EIO here as well, yet its row expects a success: a code other than 0 must not
  // by itself turn an outcome into a failure.
  transfer.code = row.outcome == TransferOutcome::Done || row.outcome == TransferOutcome::Unchanged ? 0 : EIO;
  transfer.journal = "/state/card-1.journal";
  // The result has to pass this text on; the row looks for the process number in the message.
  if (row.outcome == TransferOutcome::InUse) {
    transfer.problem = "the card is in use by process 1234 (quillferflash-cli)";
  }
  if (row.outcome == TransferOutcome::LockFailed) transfer.problem = "the card's lock file cannot be made";
  FlashVerifyReport& report = transfer.report;
  report.stoppedBefore = row.stop;
  report.finishingInterruptedSave = row.kind == TransferKind::FinishInterrupted;
  report.earlierJournal = "/state/card-1.journal";
  report.journalPath = "/state/card-1.journal";
  // Only a journal set aside has a new path; the "set aside done" row expects to find it in the
  // message.
  report.journalSetAside = row.kind == TransferKind::SetAsideJournal ? "/state/card-1.journal.set-aside-1" : "";
  report.journalProblem = row.stop == SaveStop::JournalNotWritten ? "the folder /state is full" : "";
  // The near match row expects this count in its sentence, "2 bytes contradict".
  report.readDifferences = row.stop == SaveStop::ReadsDiffer || row.stop == SaveStop::JournalNearMatch ? 2 : 0;
  return transfer;
}

const std::vector<Row>& Rows() {
  using K = TransferKind;
  using O = TransferOutcome;
  using C = CardOutcome;
  using X = ExitClass;
  static const std::vector<Row> rows = {
      {"read done", K::Read, O::Done, SaveStop::None, C::Read, "ok", X::Success, true, true, {"read"}, ""},
      {"save done", K::Save, O::Done, SaveStop::None, C::Verified, "ok", X::Success, true, true, {"written", "verified"}, "verified"},
      {"finish done", K::FinishInterrupted, O::Done, SaveStop::None, C::Verified, "ok", X::Success, true, true,
       {"finished", "verified", "journal is removed"}, "verified"},
      {"set aside done", K::SetAsideJournal, O::Done, SaveStop::None, C::SetAside, "ok", X::Success, true, true,
       {"set aside as /state/card-1.journal.set-aside-1", "the card was not touched"}, "set-aside"},
      {"save unchanged", K::Save, O::Unchanged, SaveStop::None, C::Unchanged, "unchanged", X::Success, true, true,
       {"already holds", "nothing was written"}, "unchanged"},
      {"finish without journal", K::FinishInterrupted, O::NoJournal, SaveStop::None, C::NoJournal, "ok", X::Success,
       true, true, {"no save to this card is waiting"}, ""},
      {"read unidentified", K::Read, O::Unidentified, SaveStop::None, C::NotReached, "card-error", X::CardError, false,
       false, {"identity query", "nothing was read"}, ""},
      {"save in use", K::Save, O::InUse, SaveStop::None, C::NotReached, "card-error", X::CardError, false, false,
       {"in use by process 1234", "nothing was written"}, ""},
      {"finish lock failed", K::FinishInterrupted, O::LockFailed, SaveStop::None, C::NotReached, "card-error",
       X::CardError, false, false, {"lock file", "nothing was written, and any journal is kept"}, ""},
      {"save stopped", K::Save, O::Stopped, SaveStop::Stopped, C::Stopped, "stopped", X::Stopped, false, false,
       {"asked to stop (SIGTERM)", "nothing was written"}, "stopped"},
      {"finish declined", K::FinishInterrupted, O::Declined, SaveStop::Declined, C::Declined, "card-error",
       X::NotConfirmed, false, true, {"not confirmed", "nothing was written", "/state/card-1.journal is kept"}, "declined"},
      {"read card quiet", K::Read, O::CardQuiet, SaveStop::None, C::ReadFailed, "card-error", X::CardError, false, true,
       {"stopped answering during the read"}, ""},
      {"save card quiet", K::Save, O::CardQuiet, SaveStop::CardQuiet, C::Refused, "card-error", X::CardError, false,
       true, {"stopped answering", "nothing was written to the card"}, "refused"},
      {"save reads differ", K::Save, O::Failed, SaveStop::ReadsDiffer, C::Refused, "card-error", X::CardError, false,
       true, {"do not agree", "nothing was written to the card"}, "refused"},
      {"save journal not written", K::Save, O::Failed, SaveStop::JournalNotWritten, C::Refused, "card-error",
       X::CardError, false, true, {"the folder /state is full", "nothing was written to the card"}, "refused"},
      {"save card lost", K::Save, O::Failed, SaveStop::CardLost, C::Refused, "card-error", X::CardError, false, true,
       {"before the erase", "nothing was written to the card"}, "refused"},
      {"save near match", K::Save, O::Failed, SaveStop::JournalNearMatch, C::Refused, "card-error", X::CardError, false,
       true, {"2 bytes contradict", "Nothing was written to the card, and the journal is kept"}, "refused"},
      {"finish journal unusable", K::FinishInterrupted, O::Failed, SaveStop::JournalUnusable, C::Refused, "card-error",
       X::CardError, false, true, {"cannot be used", "nothing was written to the card, and the journal is kept"}, "refused"},
      {"save stopped before the erase", K::Save, O::Failed, SaveStop::Stopped, C::Stopped, "stopped", X::Stopped,
       false, true, {"asked to stop (SIGTERM) before the erase", "nothing was written to the card"}, "stopped"},
      {"set aside failed", K::SetAsideJournal, O::Failed, SaveStop::None, C::Refused, "card-error", X::CardError, false,
       true, {"could not be set aside", "the card was not touched"}, "refused"},
  };
  return rows;
}

// A stop signal for the rows that tell of one; forgotten afterwards.
class TransferResultTest : public ::testing::Test {
 protected:
  // The messages name the signal, "asked to stop (SIGTERM)", and the exit status is worked out
  // from it, so a request must be pending. It is pending for the other rows too, which shows that
  // a stop request alone does not change the result of a transfer that was done.
  void SetUp() override { RequestStop(SIGTERM); }
  // The request is not part of the fixture and would otherwise reach the tests that run after this
  // one.
  void TearDown() override { ClearStopRequest(); }
};

TEST_F(TransferResultTest, EveryOutcomeTellsWhatBecameOfTheCard) {
  ASSERT_FALSE(Rows().empty());
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const TransferResult told = DescribeTransfer(TransferFor(row));
    EXPECT_EQ(told.outcome, row.end);
    EXPECT_EQ(OutcomeOf(TransferFor(row)), row.end);
    EXPECT_EQ(told.word, row.word);
    EXPECT_STREQ(WordsOf(told.outcome).history, row.history);
    EXPECT_EQ(told.exitClass, row.exitClass);
    EXPECT_EQ(told.success, row.success);
    EXPECT_EQ(told.reason.empty(), row.reached);
    ASSERT_FALSE(told.message.empty());
    for (const char* phrase : row.says) EXPECT_NE(told.message.find(phrase), std::string::npos) << told.message;
    // A sentence that goes on after the card's name, never a line of its own.
    EXPECT_EQ(told.message.find('\n'), std::string::npos) << told.message;
  }
}

TEST_F(TransferResultTest, TheTableHoldsEveryOutcome) {
  // The list is written by hand, as C++ cannot walk an enum: a new outcome has to be added here as
  // well as to the table, or this test will not miss its row.
  const std::vector<TransferOutcome> outcomes = {
      TransferOutcome::Done,     TransferOutcome::NoJournal, TransferOutcome::Unidentified, TransferOutcome::InUse,
      TransferOutcome::LockFailed, TransferOutcome::Stopped, TransferOutcome::Declined,   TransferOutcome::CardQuiet,
      TransferOutcome::Failed,   TransferOutcome::Unchanged};
  for (const TransferOutcome outcome : outcomes) {
    EXPECT_TRUE(std::any_of(Rows().begin(), Rows().end(), [&](const Row& row) { return row.outcome == outcome; }))
        << static_cast<int>(outcome);
  }
}

TEST_F(TransferResultTest, AFailedSaveSaysWhereItsJournalIsKept) {
  Row row{"save not verified", TransferKind::Save, TransferOutcome::Failed, SaveStop::None, CardOutcome::Failed,
          "card-error", ExitClass::CardError, false, true, {}};
  CardTransfer transfer = TransferFor(row);
  transfer.report.flashTouched = true;
  transfer.report.mismatches = 3;
  transfer.report.firstAddress = 0x42;
  transfer.report.journalKept = true;
  const TransferResult told = DescribeTransfer(transfer);
  EXPECT_EQ(told.exitClass, ExitClass::CardError);
  EXPECT_NE(told.message.find("3 bytes differ, the first at address 0042"), std::string::npos) << told.message;
  EXPECT_NE(told.message.find("kept in /state/card-1.journal"), std::string::npos) << told.message;
}

TEST_F(TransferResultTest, OnlyASaveOrAFinishHasNotes) {
  Row row{"save done", TransferKind::Save, TransferOutcome::Done, SaveStop::None, CardOutcome::Verified, "ok",
          ExitClass::Success, true, true, {}};
  CardTransfer transfer = TransferFor(row);
  transfer.report.upperHalfFromJournal = true;
  EXPECT_NE(DescribeTransfer(transfer).notes.find("came from the journal"), std::string::npos);
  transfer.kind = TransferKind::Read;
  EXPECT_EQ(DescribeTransfer(transfer).notes, "");
}

// The words as the history stores them and the command line prints them:
// scripts read both, and the history an earlier version wrote must still read
// right. Only a card that does not hold what it should is an error in the
// system journal; a save refused or declined before its erase is not.
TEST(OutcomeWords, EachOutcomeKeepsItsStoredAndPrintedWords) {
  struct Words {
    CardOutcome outcome;
    const char* history;
    const char* status;
    bool error;
  };
  const Words table[] = {
      {CardOutcome::Verified, "verified", "ok", false},
      {CardOutcome::Read, "", "ok", false},
      {CardOutcome::SetAside, "set-aside", "ok", false},
      {CardOutcome::NoJournal, "", "ok", false},
      {CardOutcome::Unchanged, "unchanged", "unchanged", false},
      {CardOutcome::Started, "started", "", false},
      {CardOutcome::Matches, "matches", "ok", false},
      {CardOutcome::Differs, "differs", "differs", true},
      {CardOutcome::NotReached, "", "card-error", false},
      {CardOutcome::Stopped, "stopped", "stopped", false},
      {CardOutcome::Declined, "declined", "card-error", false},
      {CardOutcome::Refused, "refused", "card-error", false},
      {CardOutcome::Failed, "failed", "card-error", true},
      {CardOutcome::ReadFailed, "", "card-error", false},
      {CardOutcome::FileError, "", "file-error", false},
  };
  for (const Words& words : table) {
    SCOPED_TRACE(static_cast<int>(words.outcome));
    EXPECT_EQ(WordsOf(words.outcome).outcome, words.outcome);
    EXPECT_STREQ(WordsOf(words.outcome).history, words.history);
    EXPECT_STREQ(WordsOf(words.outcome).status, words.status);
    EXPECT_EQ(WordsOf(words.outcome).error, words.error);
    if (*words.history != '\0') {
      EXPECT_EQ(HistoryResultIsError(words.history), words.error) << "read back from its word";
    }
  }
  // Words of no row, as a history of another version might hold.
  for (const char* other : {"", "Failed", "failed ", "card-error", "error"}) {
    EXPECT_FALSE(HistoryResultIsError(other)) << '"' << other << '"';
  }
}

// The window's log line of each end of its three transfers: the ones its
// own tests do not reach (a finish whose journal went, a stop), and that a
// failure's line is the sentence both front ends share.
TEST_F(TransferResultTest, TheWindowsLineOfEachEnd) {
  struct Line {
    const char* name;
    TransferKind kind;
    TransferOutcome outcome;
    SaveStop stop;
    const char* line;
  };
  const Line lines[] = {
      {"read done", TransferKind::Read, TransferOutcome::Done, SaveStop::None, "Loaded flash from card."},
      {"read in use", TransferKind::Read, TransferOutcome::InUse, SaveStop::None,
       "Loading flash from card failed: the card is in use by process 1234 (quillferflash-cli); nothing was read, "
       "and the image in memory is kept"},
      {"save done", TransferKind::Save, TransferOutcome::Done, SaveStop::None, "Saved flash to card."},
      {"save stopped", TransferKind::Save, TransferOutcome::Stopped, SaveStop::Stopped,
       "Saving flash to card failed: the program was asked to stop (SIGTERM); nothing was written to the card"},
      {"finish done", TransferKind::FinishInterrupted, TransferOutcome::Done, SaveStop::None,
       "Finished the interrupted save: the card holds the saved flash."},
      {"finish without journal", TransferKind::FinishInterrupted, TransferOutcome::NoJournal, SaveStop::None,
       "Its journal is gone: the save finished meanwhile."},
      {"finish declined", TransferKind::FinishInterrupted, TransferOutcome::Declined, SaveStop::Declined,
       "The save was not finished; its journal is kept and offered again at the next start."},
      {"finish stopped", TransferKind::FinishInterrupted, TransferOutcome::Stopped, SaveStop::Stopped,
       "The save was not finished: the program was asked to stop (SIGTERM). Nothing was written to the card; the "
       "journal is kept and offered again at the next start."},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    Row row{line.name, line.kind, line.outcome, line.stop, CardOutcome::Failed, "", ExitClass::CardError, false, true,
            {}};
    EXPECT_EQ(DescribeTransfer(TransferFor(row)).windowLine, line.line);
  }
  for (const Row& row : Rows()) {
    if (row.kind == TransferKind::Read || (row.end != CardOutcome::Refused && row.end != CardOutcome::Failed)) continue;
    SCOPED_TRACE(row.name);
    const TransferResult told = DescribeTransfer(TransferFor(row));
    EXPECT_EQ(told.windowLine, told.message);
  }
}

// The window's line for a history that was not written, whatever the
// transfer came to; none when it was written.
TEST_F(TransferResultTest, TheWindowsLineOfAHistoryNotWritten) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    CardTransfer transfer = TransferFor(row);
    EXPECT_EQ(DescribeTransfer(transfer).historyLine, "");
    transfer.historyProblem = "cannot write the history: disk full";
    EXPECT_EQ(DescribeTransfer(transfer).historyLine, "The history was not written: cannot write the history: disk full");
  }
}

// The command line's numbers for each exit class: a stop tells the signal.
TEST_F(TransferResultTest, EachExitClassHasItsStatus) {
  EXPECT_EQ(ExitCodeFor(ExitClass::Success), 0);
  EXPECT_EQ(ExitCodeFor(ExitClass::CardError), 3);
  EXPECT_EQ(ExitCodeFor(ExitClass::NotConfirmed), 2);
  // This needs the SIGTERM requested in SetUp. The status follows the shell's custom of 128 plus
  // the signal number: SIGTERM is 15, which gives 143.
  EXPECT_EQ(ExitCodeFor(ExitClass::Stopped), 128 + SIGTERM);
}

}  // namespace
