// Several cards' transfers on one thread, against the recording driver and a
// scripted clock: each card sees exactly the traffic it sees alone, never an
// access sooner after its own previous one than its wait, and the waits (the
// erase's pause above all) are shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "card/card_transfer.h"
#include "card/flash_erase.h"
#include "card/flash_journal.h"
#include "card/flash_protocol.h"
#include "card/transfer_stop.h"
#include "tests/support/fake_driver.h"
#include "tests/support/scripted_platform.h"

namespace {

using fake_driver::Call;

constexpr int Cards = 3;

TFlashBuf ImageFor(int32_t card) {
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 37 + (a >> 8) + 1 + card * 11);
  return image;
}

class CardDriving : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_driver::Reset();
    scripted_platform::Reset();
    // Fine steps, so that the other cards' accesses alone never fill a wait.
    scripted_platform::SetReadings({}, 50);
    ClearStopRequest();
    std::error_code ignored;
    std::filesystem::remove_all(JournalFolder(), ignored);
    const char* const names[Cards] = {"C0", "C1", "C2"};
    for (int card = 0; card < Cards; ++card) fake_driver::AddCard(names[card], 0x2A + card);
    EraseAllowed.assign(Cards, false);
    fake_driver::RecordTimes = true;
  }
  void TearDown() override {
    fake_driver::Reset();
    EraseAllowed.clear();
    ClearStopRequest();
  }

  // The transfers of `cards`, run together, of kind `kind`.
  std::vector<CardTransfer> Run(const std::vector<int32_t>& cards, TransferKind kind) {
    std::vector<CardTransfer> transfers(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
      transfers[i].card = cards[i];
      transfers[i].kind = kind;
      transfers[i].image = ImageFor(cards[i]);
      if (kind == TransferKind::Save) AllowFlashErase(cards[i]);
    }
    RunTransfers(transfers, TransferSettings{});
    return transfers;
  }

  // Each card's own calls, in order, with their times.
  struct Traffic {
    std::vector<Call> calls;
    std::vector<int64_t> times;
  };
  static std::map<int32_t, Traffic> PerCard() {
    std::map<int32_t, Traffic> traffic;
    const auto& calls = fake_driver::Calls();
    const auto& times = fake_driver::CallTimes();
    for (size_t i = 0; i < calls.size(); ++i) {
      traffic[calls[i].card].calls.push_back(calls[i]);
      traffic[calls[i].card].times.push_back(times[i]);
    }
    return traffic;
  }
};

// The wait a card is owed after `call` before its next access, in nanoseconds.
int64_t WaitAfter(const Call& call) {
  if (call.kind != Call::Write) return 0;
  if (call.offset == FlashAddressRegister) {
    return (call.value & FlashWriteStrobe) ? 1'000'000'000 / FlashWriteRate : 1'000'000'000 / FlashReadRate;
  }
  if (call.offset == FlashEraseRegister && call.value == EraseGuardConfirm) return 2'000'000'000;
  return 0;
}

TEST_F(CardDriving, EachCardSeesItsOwnTrafficAndItsWaitsWhileTheOthersAreServed) {
  for (const TransferKind kind : {TransferKind::Read, TransferKind::Save}) {
    SCOPED_TRACE(kind == TransferKind::Read ? "read" : "save");
    // Each card alone first, on cards in the same state as the others below.
    std::map<int32_t, std::vector<Call>> alone;
    for (int32_t card = 0; card < Cards; ++card) {
      SetUp();
      const auto transfers = Run({card}, kind);
      ASSERT_EQ(transfers[0].outcome, TransferOutcome::Done);
      alone[card] = PerCard()[card].calls;
    }
    SetUp();
    const auto transfers = Run({0, 1, 2}, kind);
    for (const CardTransfer& transfer : transfers) {
      EXPECT_EQ(transfer.outcome, TransferOutcome::Done) << transfer.card;
      if (kind == TransferKind::Read) {
        EXPECT_TRUE(std::equal(transfer.image.begin(), transfer.image.end(),
                               fake_driver::GetCard(transfer.card).sim->Flash()));
      }
    }
    if (kind == TransferKind::Save) {
      EXPECT_EQ(scripted_platform::Sleeps(), std::vector<uint32_t>{2000}) << "one pause for the three erases";
    }

    // The cards' accesses are interleaved, not one card after the other.
    const auto& calls = fake_driver::Calls();
    size_t switches = 0;
    for (size_t i = 1; i < calls.size(); ++i) switches += calls[i].card != calls[i - 1].card;
    EXPECT_GT(switches, calls.size() / 4);

    for (const auto& [card, traffic] : PerCard()) {
      SCOPED_TRACE(card);
      EXPECT_TRUE(traffic.calls == alone[card]) << "the same accesses in the same order as alone";
      size_t early = 0;
      for (size_t i = 1; i < traffic.calls.size(); ++i) {
        early += traffic.times[i] - traffic.times[i - 1] <= WaitAfter(traffic.calls[i - 1]);
      }
      EXPECT_EQ(early, 0u) << "accesses sooner after the card's previous one than its wait";
    }
  }
}

// A request to stop (a signal) before the erase leaves every card as it was
// and keeps its permission; after the erase it lets every card finish.
TEST_F(CardDriving, AStopBeforeTheEraseWritesNothingAndAStopAfterItFinishesEveryCard) {
  std::vector<std::vector<uint8_t>> before;
  for (int card = 0; card < Cards; ++card) {
    const uint8_t* flash = fake_driver::GetCard(card).sim->Flash();
    before.emplace_back(flash, flash + FlashSize);
  }
  // Stopped during the reads of the upper half.
  fake_driver::ReadOverride = [reads = 0](int32_t card, uint32_t offset) mutable {
    if (++reads == 5000) RequestStop(15);
    return fake_driver::GetCard(card).sim->Read32(offset);
  };
  auto transfers = Run({0, 1, 2}, TransferKind::Save);
  for (const CardTransfer& transfer : transfers) {
    EXPECT_EQ(transfer.outcome, TransferOutcome::Stopped) << transfer.card;
    EXPECT_FALSE(transfer.report.flashTouched);
    const uint8_t* flash = fake_driver::GetCard(transfer.card).sim->Flash();
    EXPECT_TRUE(std::equal(flash, flash + FlashSize, before[static_cast<size_t>(transfer.card)].begin()));
    EXPECT_TRUE(EraseAllowed[static_cast<size_t>(transfer.card)]) << "still armed";
  }
  std::error_code missing;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(JournalFolder(), missing),
                          std::filesystem::directory_iterator()),
            0)
      << "no journal of a save that never began";

  // Stopped in the pause after the erases.
  SetUp();
  ClearStopRequest();
  fake_driver::ReadOverride = [](int32_t card, uint32_t offset) {
    if (!scripted_platform::Sleeps().empty()) RequestStop(15);
    return fake_driver::GetCard(card).sim->Read32(offset);
  };
  transfers = Run({0, 1, 2}, TransferKind::Save);
  EXPECT_TRUE(StopRequested());
  for (const CardTransfer& transfer : transfers) {
    EXPECT_EQ(transfer.outcome, TransferOutcome::Done) << transfer.card;
    const TFlashBuf image = ImageFor(transfer.card);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), fake_driver::GetCard(transfer.card).sim->Flash()));
  }
}

}  // namespace
