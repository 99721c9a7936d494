// The window with a driver library that has no message entry point, as the
// recording driver has none: it finds none, shows none and works as before.
// And how a message becomes a line of the log.
#include "frontend/library_messages.h"
#include "tests/support/window_fixture.h"

namespace {

const char* const NoCardText =
    "No cards found. The cards may not be installed, or they may be installed using a driver other than "
    "NUVRAX.sys.";

using WindowWithoutLibraryMessages = WindowTest;

TEST_F(WindowWithoutLibraryMessages, FindsNoEntryPointAndWorksAsBefore) {
  EXPECT_FALSE(CollectLibraryMessages()) << "the recording driver offers no messages";
  Open();
  EXPECT_EQ(MemoText(), NoCardText);
}

TEST_F(WindowWithoutLibraryMessages, ReadsItsCardsAsBefore) {
  EXPECT_FALSE(CollectLibraryMessages()) << "the recording driver offers no messages";
  world_.AddCard("A", 0x11);
  world_.AddCard("B", 0x22).identityFails = true;
  Open();
  EXPECT_EQ(CardData[0].Log, Lines({"Loading flash from card\u2026", "Loaded flash from card."}));
  EXPECT_EQ(CardData[1].Log, "");
  EXPECT_TRUE(TakeLibraryMessages().empty());
}

TEST(LibraryMessageLine, IsTheTextAsOneLineOfPlainText) {
  const QString replaced(QChar::ReplacementCharacter);
  struct Case {
    QString text;
    QString line;
  };
  const Case cases[] = {
      {"entry 2 \"zebra,Q,0x5\": skipped", "nuvrax: entry 2 \"zebra,Q,0x5\": skipped"},
      {"<b>bold</b> &amp; tags stay as written", "nuvrax: <b>bold</b> &amp; tags stay as written"},
      {"a\nb\rc\td", "nuvrax: a" + replaced + "b" + replaced + "c" + replaced + "d"},
      {QString::fromUtf8("x\u2028y\u2029z\u0085!"), "nuvrax: x" + replaced + "y" + replaced + "z" + replaced + "!"},
      {"\x1B[31mred", "nuvrax: " + replaced + "[31mred"},
      {QString::fromUtf8("Caf\u00e9 \u30ab\u30fc\u30c9"), QString::fromUtf8("nuvrax: Caf\u00e9 \u30ab\u30fc\u30c9")},
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryMessageLine(c.text), c.line) << c.text;
}

}  // namespace
