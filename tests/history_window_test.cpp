// The window's Save To Card and the machine's history: the save adds its rows
// with no card traffic of its own (the window's save reads nothing more than
// it did), and a history that cannot be written is one line in the card's log
// while the save goes on as ever.
#include <QPushButton>
#include <filesystem>

#include "card/card_history.h"
#include "hw/card_registers.h"
#include "history/image_store.h"
#include "history/sha256.h"
#include "tests/support/window_fixture.h"

namespace {

class HistoryWindow : public WindowTest {
 protected:
  void OpenArmedCard() {
    world_.AddCard("A", 0x2A);
    Open();
    before_ = CardData[0].FlashCache;
    for (uint32_t a = 0; a < image_.size(); ++a) image_[a] = static_cast<uint8_t>(a * 5 + 1);
    CardData[0].FlashCache = image_;
    ui().EnableEraseButton->click();
  }
  bool CardHolds(const TFlashBuf& image) {
    return std::equal(image.begin(), image.end(), world_.GetCard(0).sim->Flash());
  }
  static std::string Hash(const TFlashBuf& image) { return Sha256Hex(image.data(), image.size()); }

  TFlashBuf before_{}, image_{};
};

TEST_F(HistoryWindow, SaveToCardAddsItsRowsAndNoCardTraffic) {
  OpenArmedCard();
  world_.Calls().clear();
  const QString logBefore = CardData[0].Log;
  ui().SaveCardButton->click();
  EXPECT_EQ(CardData[0].Log,
            logBefore + QStringLiteral("Saving flash to card\u2026\r\nSaved flash to card.\r\n"));
  EXPECT_TRUE(CardHolds(image_));
  // Before the erase the save reads the upper half twice and nothing more.
  size_t readsBeforeErase = 0;
  bool erased = false;
  for (const SimEnvironment::Call& call : world_.Calls()) {
    erased = erased || call.offset == FlashEraseRegister;
    readsBeforeErase += !erased && call.kind == SimEnvironment::Call::Read && call.offset == FlashDataRegister;
  }
  EXPECT_TRUE(erased);
  EXPECT_EQ(readsBeforeErase, 2u * FlashHalfSize);

  std::vector<HistoryEvent> events;
  ASSERT_EQ(ReadCardHistory("", events), "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, HistoryKind::SaveStarted);
  EXPECT_EQ(events[1].kind, HistoryKind::SaveFinished);
  EXPECT_EQ(events[1].result, "verified");
  for (const HistoryEvent& event : events) {
    EXPECT_EQ(event.cardName, "A");
    EXPECT_EQ(event.deviceId, 0x2Au);
    EXPECT_EQ(event.imageBefore, "") << "the window's save does not read the image first";
    EXPECT_EQ(event.imageAfter, Hash(image_));
    EXPECT_FALSE(event.upperAfter.empty());
  }
  EXPECT_TRUE(events[1].durationMs.has_value());
}

TEST_F(HistoryWindow, AHistoryThatCannotBeWrittenIsOneLineInTheLog) {
  OpenArmedCard();
  std::filesystem::create_directories(HistoryDatabasePath());
  const QString logBefore = CardData[0].Log;
  ui().SaveCardButton->click();
  EXPECT_TRUE(CardHolds(image_));
  const QString added = CardData[0].Log.mid(logBefore.size());
  const QStringList lines = added.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << added;
  EXPECT_EQ(lines[0], QStringLiteral("Saving flash to card\u2026"));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("The history was not written: cannot write the history ") +
                                  QString::fromStdString(HistoryDatabasePath())))
      << lines[1];
  EXPECT_EQ(lines[2], QStringLiteral("Saved flash to card."));
  EXPECT_FALSE(ui().SaveCardButton->isEnabled());
}

}  // namespace
