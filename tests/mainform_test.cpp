// The window's card list, card records and logs, driven like a user would.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <csignal>

#include "app/error_display.h"
#include "app/stop_signals.h"
#include "card/transfer_stop.h"
#include "tests/support/case_name.h"
#include "tests/support/window_fixture.h"

namespace {

// Adds simulated cards, opens the window and then clicks, types and selects like a user. Each step
// is checked in up to three places: the widgets, the card's record in CardData, and the calls that
// reached the simulated cards. Cards have to be added before Open(), which lists them all but
// reads only card 0; another card is read when it is first selected. A test that provokes an error
// sets errorsExpected_ before the step that causes it.
const char* const Loading = "Loading flash from card\u2026";
// Follows Loading when the read went through; after a failed one the reason stands in its place.
const char* const Loaded = "Loaded flash from card.";
// A card that fails its identity query cannot be locked, so it is not read at all.
const char* const NotIdentifiedENXIO =
    "Loading flash from card failed: the card does not answer its identity query (No such device or address); "
    "nothing was read, and the image in memory is kept";
// The text for a card number that has no card behind it. The ENXIO text above is for a card that
// exists but fails its query.
const char* const NotIdentifiedENODEV =
    "Loading flash from card failed: the card does not answer its identity query (No such device); nothing was "
    "read, and the image in memory is kept";

// Built from the simulator's own pattern function, so a loaded image is equal only if each byte
// came from its own address.
TFlashBuf SimPattern() {
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = nuvrax::SimFlashPattern(a);
  return image;
}

using MainWindow = WindowTest;

TEST_F(MainWindow, NoCardDisablesTheTwelveControlsAndSaysSo) {
  Open();
  EXPECT_EQ(ui().CardCombo->count(), 0);
  EXPECT_EQ(ui().CardCombo->currentIndex(), -1);
  EXPECT_EQ(MemoText(),
            "No cards found. The cards may not be installed, or they may be installed using a driver other than "
            "NUVRAX.sys.");
  const std::vector<QWidget*> disabled = {ui().Label1,         ui().Label2,         ui().OffsetEdit,
                                          ui().DataEdit,       ui().ReadButton,     ui().WriteButton,
                                          ui().UnsavedLabel,   ui().LoadFileButton, ui().SaveFileButton,
                                          ui().LoadCardButton, ui().SaveCardButton, ui().EnableEraseButton};
  for (QWidget* w : disabled) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // Qt also reports a widget as disabled when its parent is, so the groups and panels are checked
  // separately: they stay enabled, and so do the card list and the log.
  for (QWidget* w : std::vector<QWidget*>{ui().RegisterGroup, ui().SaveLoadGroup, ui().ControlPanel, ui().Panel2,
                                          ui().CardCombo, ui().LogMemo}) {
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
  EXPECT_TRUE(world_.Calls().empty()) << "no identity query, no card read";
  EXPECT_TRUE(CardData.empty());
  EXPECT_TRUE(EraseAllowed.empty());
}

// A stop signal ends a window without cards too: there is no card log, so
// the line goes below the no-card text, and the window closes.
TEST_F(MainWindow, AStopSignalClosesAWindowWithoutCards) {
  // Has to come before raise(), since SIGTERM would otherwise end the test program. The next line
  // drops a request an earlier test may have left.
  CatchStopSignals();
  ClearStopRequest();
  Open();
  // Shown first, because Open() leaves the window hidden and the check that it closed would pass
  // without any stop.
  window_->show();
  raise(SIGTERM);
  // Runs the event loop for 300 ms, which gives the window time to see the request, write its line
  // and close.
  QTest::qWait(300);
  EXPECT_TRUE(MemoText().startsWith("No cards found.")) << MemoText();
  EXPECT_TRUE(MemoText().contains("The program was asked to stop (SIGTERM)")) << MemoText();
  EXPECT_FALSE(window_->isVisible()) << "the window closes";
  // The request belongs to the whole program, and a later test's window would be asked to stop as
  // well.
  ClearStopRequest();
}

TEST_F(MainWindow, OneCardIsReadBeforeTheWindowIsShown) {
  world_.AddCard("ABC", 0x2A);
  Open();
  ASSERT_EQ(ui().CardCombo->count(), 1);
  EXPECT_EQ(ui().CardCombo->currentIndex(), 0);
  EXPECT_FALSE(window_->isVisible());
  ASSERT_EQ(CardData.size(), 1u);
  EXPECT_EQ(EraseAllowed.size(), 1u);
  EXPECT_EQ(CardData[0].Log, Lines({Loading, Loaded}));
  EXPECT_EQ(MemoText(), QString::fromUtf8("Loading flash from card\u2026\nLoaded flash from card.\n"));
  EXPECT_EQ(ui().LogMemo->textCursor().position(), MemoText().size()) << "caret after the last line break";
  EXPECT_FALSE(ui().LogMemo->textCursor().hasSelection());
  EXPECT_TRUE(CardData[0].bCachedFlash);
  EXPECT_EQ(CardData[0].FlashCache, SimPattern());
  // One whole read of a card costs 2 * 0x8000 = 65536 register calls, the unit for the counts in
  // the later tests.
  EXPECT_EQ(RegisterCalls(0), 2u * 0x8000);
}

// The expected entry is the name followed by the ID in brackets, in hex with at least four digits.
// The record keeps only the low 16 bits: 0x12345 is listed as 12345 and kept as 0x2345.
struct ListedCard {
  const char* what;
  std::string name;
  uint32_t deviceId;
  // Empty where the case does not interfere with the size. A reported size of -3 gives no name,
  // 300 is held to 256, and 2 cuts "ABCDEF" to "AB".
  std::optional<int32_t> reportedSize;
  QString entry;
  uint16_t kept;
};
// Stays above the table, which copies it: objects in one source file are initialised in the order
// they are written.
const std::string longName(300, 'L');
const std::vector<ListedCard> ListedCards = {
    {"short ID padded to four digits", "ABC", 0x2A, {}, "ABC[002A]", 0x2A},
    {"wide ID shown in full, low half kept", "ABC", 0x12345, {}, "ABC[12345]", 0x2345},
    {"widest ID", "ABC", 0xFFFFFFFF, {}, "ABC[FFFFFFFF]", 0xFFFF},
    {"empty name", "", 0xBEEF, {}, "[BEEF]", 0xBEEF},
    {"negative name size", "ABC", 0x2A, -3, "[002A]", 0x2A},
    {"name size above the buffer keeps 256", longName, 0x2A, 300, QString(256, 'L') + "[002A]", 0x2A},
    {"size shorter than the name", "ABCDEF", 0x2A, 2, "AB[002A]", 0x2A},
};

// gtest allows one fixture class for each suite, so the cases with a parameter get their own, with
// everything the window fixture has.
class CardListEntry : public MainWindow, public ::testing::WithParamInterface<ListedCard> {};

TEST_P(CardListEntry, ListsEachCardByNameAndDeviceId) {
  const ListedCard& c = GetParam();
  SimEnvironment::Card& card = world_.AddCard(c.name, c.deviceId);
  // Set before Open(), which builds the list from it.
  card.reportedNameSize = c.reportedSize;
  Open();
  EXPECT_EQ(ui().CardCombo->itemText(0), c.entry) << c.what;
  EXPECT_EQ(CardData[0].DeviceID, c.kept) << c.what;
}

INSTANTIATE_TEST_SUITE_P(ListedCards, CardListEntry, ::testing::ValuesIn(ListedCards),
                         [](const ::testing::TestParamInfo<ListedCard>& row) { return CaseName(row.param.what); });

TEST_F(MainWindow, AFailedIdentityQueryKeepsItsPlaceAndIsReadWhenSelected) {
  world_.AddCard("A", 0x11);
  world_.AddCard("B", 0x22).identityFails = true;
  world_.AddCard("C", 0x33);
  Open();
  ASSERT_EQ(ui().CardCombo->count(), 3);
  EXPECT_EQ(ui().CardCombo->itemText(0), "A[0011]");
  EXPECT_EQ(ui().CardCombo->itemText(1), "Error Getting Data [????]");
  EXPECT_EQ(ui().CardCombo->itemText(2), "C[0033]");
  // With no answer there is no ID to keep, so the record has 0 and the entry shows question marks.
  EXPECT_EQ(CardData[1].DeviceID, 0);
  EXPECT_EQ(RegisterCalls(1), 0u);
  EXPECT_EQ(RegisterCalls(2), 0u) << "only card 0 is read at start-up";

  // The entry stands for card number 1, which does not answer: without its
  // lock no transfer touches it, so the load fails, says why, and the card
  // stays not read.
  errorsExpected_ = true;
  Select(1);
  EXPECT_EQ(RegisterCalls(1), 0u) << "not one register access to a card that cannot be locked";
  EXPECT_EQ(CardData[1].Log, Lines({Loading, NotIdentifiedENXIO}));
  // The dialog shows the same text as the log, with a full stop added that the log line does not
  // have.
  EXPECT_EQ(scripted_prompts::Errors(), std::vector<QString>{WithFullStop(QString::fromUtf8(NotIdentifiedENXIO))});
  EXPECT_FALSE(CardData[1].bCachedFlash);
  EXPECT_EQ(RegisterCalls(2), 0u);
}

TEST_F(MainWindow, ACountOfMoreCardsThanAnswerStillListsEveryNumber) {
  world_.AddCard("A", 0x11);
  // The count is the highest card number, not a total: 2 gives the three entries 0, 1 and 2.
  world_.SetCount(2);  // cards 1 and 2 do not exist
  Open();
  ASSERT_EQ(ui().CardCombo->count(), 3);
  EXPECT_EQ(ui().CardCombo->itemText(2), "Error Getting Data [????]");
  errorsExpected_ = true;
  Select(2);
  EXPECT_EQ(CardData[2].Log, Lines({Loading, NotIdentifiedENODEV}));
  EXPECT_EQ(CardData[2].FlashCache, TFlashBuf{}) << "what an absent card reads (all ones) is not taken as its image";
  EXPECT_FALSE(CardData[2].bCachedFlash);
}

TEST_F(MainWindow, ArrowKeysReadEveryCardPassedOverAndEachKeepsItsOwnLog) {
  for (const char* name : {"A", "B", "C"}) world_.AddCard(name);
  Open();
  // Each key press moves the selection by one entry, so card 1 is selected, and read, on the way
  // to card 2.
  QTest::keyClick(ui().CardCombo, Qt::Key_Down);
  QTest::keyClick(ui().CardCombo, Qt::Key_Down);
  for (const TCardData& record : CardData) {
    EXPECT_TRUE(record.bCachedFlash);
    EXPECT_EQ(record.Log, Lines({Loading, Loaded}));
  }
  // Counting starts anew, so that anything read by going back to card 0 would come on top of the
  // calls of this one load.
  world_.Calls().clear();
  ui().LoadCardButton->click();
  EXPECT_EQ(CardData[2].Log, Lines({Loading, Loaded, Loading, Loaded}));

  Select(0);
  // Going back reads nothing: the calls are the load's, one read and two
  // identity queries (the one that finds the card's lock, and the one that
  // checks the card still answers).
  EXPECT_TRUE(world_.Calls().size() == 2u * 0x8000 + 2) << "going back reads nothing";
  EXPECT_EQ(RegisterCalls(2), 2u * 0x8000);
  // The record ends its lines with \r\n and the log window with \n, so the text is converted
  // before the comparison.
  EXPECT_EQ(MemoText(), QString(CardData[0].Log).replace("\r\n", "\n")) << "card 0's lines only";
  EXPECT_EQ(ui().LogMemo->textCursor().position(), MemoText().size());
}

TEST_F(MainWindow, SelectionShowsTheSelectedCardsArmingAndUnsavedState) {
  world_.AddCard("A");
  world_.AddCard("B");
  Open();
  // Changes only the record. The label and the button follow when the card is selected again.
  CardData[0].bUnsaved = true;  // as a file load or a byte write would leave it
  CardData[0].bEraseEnabled = true;

  Select(1);  // first selection of card 1
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());

  world_.Calls().clear();
  Select(0);
  EXPECT_TRUE(world_.Calls().empty());
  EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
  EXPECT_TRUE(ui().SaveCardButton->isEnabled());

  // Card 1 has been read by now, so no load resets the label and the button here; the selection
  // itself has to take them from the record.
  Select(1);
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());
}

TEST_F(MainWindow, LoadFromCardReplacesAnImageWithUnsavedChanges) {
  world_.AddCard("A");
  Open();
  // Zeros differ from the simulator's pattern, so the image below can only come from a new read.
  CardData[0].FlashCache.fill(0x00);
  CardData[0].bUnsaved = true;
  // Set by hand, because changing the record does not update the label, and the test needs a text
  // that the load has to clear.
  ui().UnsavedLabel->setText("Changes not saved to card.");

  QTest::mouseClick(ui().LoadCardButton, Qt::LeftButton);
  EXPECT_EQ(CardData[0].FlashCache, SimPattern());
  EXPECT_FALSE(CardData[0].bUnsaved);
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
  EXPECT_EQ(CardData[0].Log, Lines({Loading, Loaded, Loading, Loaded}));
}

TEST_F(MainWindow, TextTypedIntoTheLogDisappearsAtTheNextLine) {
  world_.AddCard("A");
  world_.AddCard("B");
  Open();
  // The log accepts typing, but what is typed never enters the card's record, from which the next
  // line rebuilds the text.
  QTest::keyClicks(ui().LogMemo, "typed by hand");
  ASSERT_TRUE(MemoText().contains("typed by hand"));
  ui().LoadCardButton->click();
  EXPECT_EQ(MemoText(), QString(CardData[0].Log).replace("\r\n", "\n"));

  Select(1);
  QTest::keyClicks(ui().LogMemo, "again");
  Select(0);
  EXPECT_EQ(MemoText(), QString(CardData[0].Log).replace("\r\n", "\n")) << "showing a log replaces it too";
}

TEST_F(MainWindow, TheBusyCursorShowsDuringAReadAndGoesAwayAfterAnError) {
  world_.AddCard("A");
  Open();
  int busyReads = 0;
  // Put in place after Open(), so the read at start-up is not counted.
  world_.ReadOverride = [&](int32_t, uint32_t) -> uint32_t {
    const QCursor* cursor = QApplication::overrideCursor();
    // Adds 1 for a read made under the wait cursor and 0 for any other; without an override cursor
    // the pointer is null and is not followed.
    busyReads += cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    if (busyReads == 100) throw std::runtime_error("The card went away");
    return 0;
  };
  errorsExpected_ = true;
  ui().LoadCardButton->click();
  // The throw at the hundredth read ended the load: a further read under the wait cursor would
  // have made it 101.
  EXPECT_EQ(busyReads, 100);
  // Qt keeps override cursors on a stack, so a null pointer means that each one set was also taken
  // back, even though an exception ended the read.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  ASSERT_EQ(scripted_prompts::Errors().size(), 1u);
  EXPECT_EQ(scripted_prompts::Errors()[0], "The card went away.");
  EXPECT_TRUE(window_->isEnabled()) << "the window carries on";
}

TEST(ErrorDisplay, AddsAFullStopUnlessTheTextEndsInOneOrBelowIt) {
  // The last character decides: one that sorts above '.' gets a full stop, '.' itself or a lower
  // one does not. That is why '/' (0x2F) gets one after '.' (0x2E), while ')' (0x29) and the space
  // (0x20) do not. An empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Stream read error", "Stream read error."},
      {"Done.", "Done."},
      {"'$' is not a valid integer value", "'$' is not a valid integer value."},
      {"Ends in a bracket)", "Ends in a bracket)"},  // ')' sorts below '.'
      {"Ends in a space ", "Ends in a space "},
      {"Ends in a slash/", "Ends in a slash/."},
      {"Ends in \u00e9", "Ends in \u00e9."},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(WithFullStop(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(ErrorDisplay, AnErrorEndsTheHandlerAndIsShownOnce) {
  // There is no window fixture here, so the test sets up the prompts itself before the first error
  // is shown.
  scripted_prompts::ScriptedPrompts prompts;
  bool after = false;
  RunGuarded(nullptr, [&] {
    throw std::runtime_error("Cannot open file \"/x\". No such file or directory");
    after = true;
  });
  EXPECT_FALSE(after);
  EXPECT_EQ(scripted_prompts::Errors(), std::vector<QString>{"Cannot open file \"/x\". No such file or directory."});
  // A handler that ends normally must add nothing, so the list stays at the one error from before.
  RunGuarded(nullptr, [] {});
  EXPECT_EQ(scripted_prompts::Errors().size(), 1u);
}

}  // namespace
