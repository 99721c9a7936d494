// The byte editor: which offsets enable Read and Write, and what Write stores
// and shows for each data text.
#include "tests/support/window_fixture.h"

namespace {

// Types into the offset and data fields and clicks Read and Write as a user would, with two
// simulated cards added before the window opens. Bytes are planted in and checked against
// CardData's FlashCache, the image in memory, so the tests show what the buttons do to that copy
// and to the selected card's alone.
class ByteEditor : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    world_.AddCard("A");
    world_.AddCard("B");
    Open();
  }
  // Delete empties the field first, so an empty text works as a case too. The last check catches a
  // field that drops or shortens keys; it ends only this helper, not the calling test.
  void Type(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
    ASSERT_EQ(edit->text(), text);
  }
};

TEST_F(ByteEditor, ReadAndWriteAreEnabledExactlyForOffsetsInTheImage) {
  // 7FFF and 8000 are the two sides of the limit. 10000 and 17FFF would pass if the value were cut
  // to 16 bits, giving 0 and 7FFF.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},      {"7FFF", true},   {"7fff", true}, {"00007FFF", true}, {"1a", true},
      {"8000", false},  {"10000", false}, {"17FFF", false}, {"FFFFFFFF", false}, {"", false},
      {" 10", false},   {"10 ", false},   {"-1", false},  {"+1", false},      {"0x10", false},
      {"$10", false},   {"1G", false},    {"123456789", false},
  };
  for (auto [text, enabled] : cases) {
    Type(ui().OffsetEdit, text);
    EXPECT_EQ(ui().ReadButton->isEnabled(), enabled) << '"' << text << '"';
    EXPECT_EQ(ui().WriteButton->isEnabled(), enabled) << '"' << text << '"';
  }
}

TEST_F(ByteEditor, WriteStoresTheLowByteAndShowsItInTwoDigits) {
  const std::tuple<const char*, const char*, uint8_t> cases[] = {
      {"5", "05", 0x05}, {"1ff", "FF", 0xFF}, {"100", "00", 0x00}, {"ab", "AB", 0xAB}, {"FFFFFFFF", "FF", 0xFF},
  };
  Type(ui().OffsetEdit, "7ffe");
  for (auto [text, shown, stored] : cases) {
    // No case stores 0x77, so a Write that does nothing cannot pass on the byte left by the case
    // before.
    CardData[0].FlashCache[0x7FFE] = 0x77;
    Type(ui().DataEdit, text);
    QTest::mouseClick(ui().WriteButton, Qt::LeftButton);
    EXPECT_EQ(ui().DataEdit->text(), shown) << text;
    EXPECT_EQ(CardData[0].FlashCache[0x7FFE], stored) << text;
    EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");
  }
  // This 0 is typed but not written, so the FF can only come from memory, where the last case left
  // it.
  Type(ui().DataEdit, "0");
  ui().ReadButton->click();
  EXPECT_EQ(ui().DataEdit->text(), "FF") << "Read after Write shows the byte written";
}

TEST_F(ByteEditor, ABadDataTextIsRefusedAndChangesNothing) {
  errorsExpected_ = true;
  const TFlashBuf before = CardData[0].FlashCache;
  const QString logBefore = CardData[0].Log;
  for (const char* text : {"", "-1", " 5", "123456789", "0x5", "G"}) {
    scripted_prompts::Errors().clear();
    Type(ui().DataEdit, text);
    // No offset is typed here: the field's initial text must enable Write, as click() does nothing
    // on a disabled button.
    ui().WriteButton->click();
    ASSERT_EQ(scripted_prompts::Errors().size(), 1u) << text;
    EXPECT_EQ(scripted_prompts::Errors()[0], QString("'$%1' is not a valid integer value.").arg(text));
    EXPECT_EQ(ui().DataEdit->text(), text);
  }
  EXPECT_EQ(CardData[0].FlashCache, before);
  EXPECT_EQ(CardData[0].Log, logBefore);
  EXPECT_EQ(ui().UnsavedLabel->text(), "");
  EXPECT_FALSE(CardData[0].bUnsaved);
}

TEST_F(ByteEditor, ReadShowsTheSelectedCardsByteAndAddsNoLine) {
  CardData[0].FlashCache[0x10] = 0x0A;
  Type(ui().OffsetEdit, "10");
  ui().ReadButton->click();
  EXPECT_EQ(ui().DataEdit->text(), "0A");
  EXPECT_EQ(ui().UnsavedLabel->text(), "");

  ui().WriteButton->click();  // the same byte back: still a change in memory
  EXPECT_EQ(ui().UnsavedLabel->text(), "Changes not saved to card.");

  Select(1);
  // Differs from card A's 0x0A, so a Read from the wrong card would show.
  CardData[1].FlashCache[0x10] = 0xC3;
  EXPECT_EQ(ui().OffsetEdit->text(), "10") << "the fields are not kept per card";
  EXPECT_EQ(ui().DataEdit->text(), "0A");
  ui().ReadButton->click();
  EXPECT_EQ(ui().DataEdit->text(), "C3");
  EXPECT_EQ(CardData[1].Log.count("\r\n"), 2) << "no log line for Read or Write";
}

}  // namespace
