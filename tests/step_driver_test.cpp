// Several cards' transfers on one thread, and spread over several when one
// cannot keep them on time, against the recording driver and a scripted
// clock: each card sees exactly the traffic it sees alone, never an access
// sooner after its own previous one than its wait, and the waits (the erase's
// pause above all) are shared.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "card/card_history.h"
#include "card/step_driver.h"
#include "card/card_lock.h"
#include "card/transfer.h"
#include "tests/support/card_lock_of.h"
#include "card/save.h"
#include "card/journal.h"
#include "card/flash_protocol.h"
#include "card/transfer_stop.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_environment.h"

namespace {

using Call = SimEnvironment::Call;

constexpr int Cards = 4;

// A register read over a real bus keeps the thread waiting for the card's
// answer: 2 us of the scripted clock here, so that one thread serving four
// cards serves each of them late after its 4 us wait.
constexpr int64_t BusReadNanoseconds = 2000;

TFlashBuf ImageFor(int32_t card) {
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 37 + (a >> 8) + 1 + card * 11);
  return image;
}

class CardDriving : public ::testing::Test {
 protected:
  SimEnvironment world_;
  void SetUp() override {
    // A test that runs the cards more than once starts each run afresh.
    world_.ForgetCards();
    world_.clock.Reset();
    // Fine steps, so that the other cards' accesses alone never fill a wait.
    world_.SetReadings({}, 50);
    ClearStopRequest();
    const char* const names[Cards] = {"C0", "C1", "C2", "C3"};
    for (int card = 0; card < Cards; ++card) world_.AddCard(names[card], 0x2A + card);
    permissions_.reset();  // before the new one: one lives at a time
    permissions_.emplace(Cards);
    world_.RecordTimes = true;
    // The cards' own waits only: a save otherwise gives its history row a
    // moment before the erase, however long the database takes.
    setenv(HistoryVariable, "off", 1);
  }
  void TearDown() override {
    unsetenv(HistoryVariable);
    ClearStopRequest();
  }
  std::optional<ErasePermissionsScope> permissions_;

  // The transfers of `cards`, run together, of kind `kind`.
  static std::vector<CardTransfer> Transfers(const std::vector<int32_t>& cards, TransferKind kind) {
    std::vector<CardTransfer> transfers(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
      transfers[i].card = cards[i];
      transfers[i].kind = kind;
      transfers[i].image = ImageFor(cards[i]);
      if (kind == TransferKind::Save) AllowFlashErase(cards[i]);
    }
    return transfers;
  }
  std::vector<CardTransfer> Run(const std::vector<int32_t>& cards, TransferKind kind,
                                const TransferSettings& settings = {}) {
    std::vector<CardTransfer> transfers = Transfers(cards, kind);
    RunTransfers(transfers, settings);
    return transfers;
  }

  // Every register read takes BusReadNanoseconds; `also` runs first with
  // the card and how many reads of it there were.
  void SlowBusReads(std::function<void(int32_t, uint64_t)> also = {}) {
    world_.ReadOverride = [this, also, reads = std::array<uint64_t, Cards>{}](int32_t card, uint32_t offset) mutable {
      // A card's reads come from one thread at a time, each card's count its own.
      if (also) also(card, ++reads.at(static_cast<size_t>(card)));
      world_.Advance(BusReadNanoseconds);
      return world_.GetCard(card).sim->Read32(offset);
    };
  }

  // How many threads made the recorded calls.
  size_t CallingThreads() {
    const auto& threads = world_.CallThreads();
    return std::set<std::thread::id>(threads.begin(), threads.end()).size();
  }

  // Each card's own calls, in order, with their times.
  struct Traffic {
    std::vector<Call> calls;
    std::vector<int64_t> times;
  };
  std::map<int32_t, Traffic> PerCard() {
    std::map<int32_t, Traffic> traffic;
    const auto& calls = world_.Calls();
    const auto& times = world_.CallTimes();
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

struct SharedTransfer {
  const char* name;
  std::vector<int32_t> cards;
  // Register reads that keep the thread waiting: one thread cannot keep
  // the cards on time and spreads them over the cores it may use.
  bool slowBus;
  TransferKind kind;
};
const SharedTransfer SharedTransfers[] = {
    {"cards kept on time", {0, 1, 2}, false, TransferKind::Read},
    {"cards kept on time", {0, 1, 2}, false, TransferKind::Save},
    {"slow bus reads", {0, 1, 2, 3}, true, TransferKind::Read},
    {"slow bus reads", {0, 1, 2, 3}, true, TransferKind::Save},
};

class CardsDrivenTogether : public CardDriving, public ::testing::WithParamInterface<SharedTransfer> {};

TEST_P(CardsDrivenTogether, EachCardSeesItsOwnTrafficAndItsWaitsWhileTheOthersAreServed) {
  const SharedTransfer& c = GetParam();
  const TransferKind kind = c.kind;
  const bool severalCores = UsableCores() > 1;
  SCOPED_TRACE(std::string(c.name) + (kind == TransferKind::Read ? ", read" : ", save"));
  // Each card alone first, on cards in the same state as the others below.
  std::map<int32_t, std::vector<Call>> alone;
  for (const int32_t card : c.cards) {
    SetUp();
    if (c.slowBus) SlowBusReads();
    const auto transfers = Run({card}, kind);
    ASSERT_EQ(transfers.size(), 1u);
    ASSERT_EQ(transfers[0].outcome, TransferOutcome::Done);
    alone[card] = PerCard()[card].calls;
    EXPECT_EQ(CallingThreads(), 1u) << "one card alone stays on the calling thread";
  }
  SetUp();
  if (c.slowBus) SlowBusReads();
  const auto transfers = Run(c.cards, kind);
  ASSERT_EQ(transfers.size(), c.cards.size());
  for (const CardTransfer& transfer : transfers) {
    EXPECT_EQ(transfer.outcome, TransferOutcome::Done) << transfer.card;
    const TFlashBuf image = ImageFor(transfer.card);
    const TFlashBuf& expected = kind == TransferKind::Read ? transfer.image : image;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), world_.GetCard(transfer.card).sim->Flash()));
  }
  if (!c.slowBus) {
    EXPECT_EQ(CallingThreads(), 1u) << "a thread that keeps every card on time drives them alone";
    if (kind == TransferKind::Save) {
      EXPECT_EQ(world_.Sleeps(), std::vector<uint32_t>{2000}) << "one pause for the three erases";
    }
  } else if (severalCores) {
    EXPECT_GE(CallingThreads(), 2u) << "cards served late are spread over the cores";
  }

  // The cards' accesses are interleaved, not one card after the other: one
  // card after the other switches once a card. Cards on threads of their own
  // switch only as often as the threads take turns on the cores, which a
  // loaded machine makes rarer, so the bound leaves room for that.
  const auto& calls = world_.Calls();
  size_t switches = 0;
  for (size_t i = 1; i < calls.size(); ++i) switches += calls[i].card != calls[i - 1].card;
  EXPECT_GT(switches, calls.size() / 64);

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

INSTANTIATE_TEST_SUITE_P(SharedTransfers, CardsDrivenTogether, ::testing::ValuesIn(SharedTransfers),
                         [](const ::testing::TestParamInfo<SharedTransfer>& row) {
                           return CaseName(row.param.name) + (row.param.kind == TransferKind::Read ? "Read" : "Save");
                         });

// With someone to ask about a journal (a window, a terminal), every card
// stays on the calling thread, however late its cards are served: the
// question is asked where the caller can show it, one at a time.
TEST_F(CardDriving, CardsWithSomeoneToAskStayOnTheCallingThread) {
  SlowBusReads();
  TransferSettings settings;
  settings.ask = [](const JournalQuestion&) { return JournalAnswer::No; };
  const auto transfers = Run({0, 1, 2, 3}, TransferKind::Save, settings);
  for (const CardTransfer& transfer : transfers) EXPECT_EQ(transfer.outcome, TransferOutcome::Done) << transfer.card;
  const auto& threads = world_.CallThreads();
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()),
            static_cast<std::ptrdiff_t>(threads.size()));
}

// A card whose transfer throws (the driver library failed) in a rack spread
// over threads ends alone: its lock is given back, the others are saved and
// verified, and the error reaches the caller once they have all ended.
TEST_F(CardDriving, ACardThatFailsInARackSpreadOverThreadsLeavesTheOthersVerified) {
  constexpr int32_t Failing = 3;
  // Past the two reads of the upper half and the erase: in the read-back.
  constexpr uint64_t FailingRead = 100'000;
  SlowBusReads([](int32_t card, uint64_t reads) {
    if (card == Failing && reads == FailingRead) throw std::runtime_error("the bus failed");
  });
  std::vector<CardTransfer> transfers = Transfers({0, 1, 2, 3}, TransferKind::Save);
  EXPECT_THROW(RunTransfers(transfers, TransferSettings{}), std::runtime_error);
  if (UsableCores() > 1) {
    EXPECT_GE(CallingThreads(), 2u);
  }
  ASSERT_EQ(transfers.size(), 4u);
  for (const CardTransfer& transfer : transfers) {
    if (transfer.card == Failing) continue;
    SCOPED_TRACE(transfer.card);
    EXPECT_EQ(transfer.outcome, TransferOutcome::Done);
    EXPECT_EQ(transfer.report.mismatches, 0u);
    const TFlashBuf image = ImageFor(transfer.card);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), world_.GetCard(transfer.card).sim->Flash()));
  }
  // The failing card's calls ended at the failing read.
  const auto& calls = world_.Calls();
  const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const Call& call) { return call.card == Failing; });
  ASSERT_NE(last, calls.rend());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Call& call) { return call.card == Failing && call.kind == Call::Read; }),
            static_cast<std::ptrdiff_t>(FailingRead - 1));
  EXPECT_TRUE(LockOfCard(Failing).Held()) << "its lock was given back";
}

// A request to stop (a signal) before the erase leaves every card as it was
// and keeps its permission; after the erase it lets every card finish.
TEST_F(CardDriving, AStopBeforeTheEraseWritesNothingAndKeepsThePermission) {
  std::vector<std::vector<uint8_t>> before;
  for (int card = 0; card < Cards; ++card) {
    const uint8_t* flash = world_.GetCard(card).sim->Flash();
    before.emplace_back(flash, flash + FlashSize);
  }
  // Stopped during the reads of the upper half.
  world_.ReadOverride = [this, reads = 0](int32_t card, uint32_t offset) mutable {
    if (++reads == 5000) RequestStop(15);
    return world_.GetCard(card).sim->Read32(offset);
  };
  const auto transfers = Run({0, 1, 2}, TransferKind::Save);
  for (const CardTransfer& transfer : transfers) {
    EXPECT_EQ(transfer.outcome, TransferOutcome::Stopped) << transfer.card;
    EXPECT_FALSE(transfer.report.flashTouched);
    const uint8_t* flash = world_.GetCard(transfer.card).sim->Flash();
    EXPECT_TRUE(std::equal(flash, flash + FlashSize, before[static_cast<size_t>(transfer.card)].begin()));
    EXPECT_TRUE(EraseAllowed[static_cast<size_t>(transfer.card)]) << "still armed";
  }
  std::error_code missing;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(JournalFolder(), missing),
                          std::filesystem::directory_iterator()),
            0)
      << "no journal of a save that never began";
}

TEST_F(CardDriving, AStopAfterTheEraseFinishesEveryCard) {
  // Stopped in the pause after the erases.
  ClearStopRequest();
  world_.ReadOverride = [this](int32_t card, uint32_t offset) {
    if (!world_.Sleeps().empty()) RequestStop(15);
    return world_.GetCard(card).sim->Read32(offset);
  };
  const auto transfers = Run({0, 1, 2}, TransferKind::Save);
  EXPECT_TRUE(StopRequested());
  for (const CardTransfer& transfer : transfers) {
    EXPECT_EQ(transfer.outcome, TransferOutcome::Done) << transfer.card;
    const TFlashBuf image = ImageFor(transfer.card);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), world_.GetCard(transfer.card).sim->Flash()));
  }
}

// A thread whose cards have all ended gives its core back: a thread still
// serving its cards late hands half of them on there, so that the threads
// end about together. On two cores, cards 0 and 1 (the half the calling
// thread keeps) go silent early; cards 2 and 3, handed to a second thread at
// first, are then split between that thread and a third.
TEST_F(CardDriving, AThreadThatEndsGivesItsCoreToTheCardsStillServedLate) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two cores";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  world_.ForgetCards();
  nuvrax::SimCardOptions silentEarly;
  silentEarly.diesAfter = 3000;
  world_.AddCard("C0", 0x2A, silentEarly);
  world_.AddCard("C1", 0x2B, silentEarly);
  world_.AddCard("C2", 0x2C);
  world_.AddCard("C3", 0x2D);
  // Slow enough that two cards on one thread are still served late.
  world_.ReadOverride = [this](int32_t card, uint32_t offset) {
    world_.Advance(4 * BusReadNanoseconds);
    return world_.GetCard(card).sim->Read32(offset);
  };
  const auto transfers = Run({0, 1, 2, 3}, TransferKind::Read);
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_NE(transfers[0].outcome, TransferOutcome::Done);
  EXPECT_NE(transfers[1].outcome, TransferOutcome::Done);
  for (const int32_t card : {2, 3}) {
    const CardTransfer& transfer = transfers[static_cast<size_t>(card)];
    EXPECT_EQ(transfer.outcome, TransferOutcome::Done) << card;
    EXPECT_TRUE(std::equal(transfer.image.begin(), transfer.image.end(), world_.GetCard(card).sim->Flash())) << card;
  }
  // Which threads served cards 2 and 3 once cards 0 and 1 had ended.
  const auto& calls = world_.Calls();
  const auto& threads = world_.CallThreads();
  size_t lastOfTheSilent = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].card < 2) lastOfTheSilent = i;
  }
  std::set<std::thread::id> late;
  std::set<std::thread::id> all(threads.begin(), threads.end());
  for (size_t i = lastOfTheSilent + 1; i < calls.size(); ++i) late.insert(threads[i]);
  EXPECT_EQ(all.size(), 3u) << "the calling thread, the one given cards 2 and 3, and the one given half of them";
  EXPECT_EQ(late.size(), 2u) << "cards 2 and 3 end on two threads";
}

// A thread that starts on its starter's core leaves it at once and may run
// on every core it could before; elsewhere, or with nowhere else to go, it
// stays as it is. Run on a thread of its own, whose cores the test sets.
TEST(LeaveStartersCore, LeavesOnlyTheStartersCoreAndKeepsEveryCoreItMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) cores.push_back(cpu);
  }
  if (cores.size() < 2) GTEST_SKIP() << "needs two cores";
  const int a = cores[0], b = cores[1];
  const auto only = [](std::initializer_list<int> list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : list) CPU_SET(cpu, &set);
    return set;
  };
  const auto allowedNow = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return set;
  };
  std::thread([&] {
    // On core a, and allowed on a and b: a widened set does not move a thread.
    cpu_set_t set = only({a});
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    set = only({a, b});
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    ASSERT_EQ(sched_getcpu(), a);

    EXPECT_EQ(LeaveStartersCore(b), -1) << "not on the starter's core: it stays";
    cpu_set_t after = allowedNow();
    EXPECT_TRUE(CPU_EQUAL(&set, &after));
    EXPECT_EQ(sched_getcpu(), a);

    EXPECT_EQ(LeaveStartersCore(a), b) << "it goes to the other core it may use";
    after = allowedNow();
    EXPECT_TRUE(CPU_EQUAL(&set, &after)) << "and may run on both again";

    set = only({a});
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(LeaveStartersCore(a), -1) << "nowhere else to go";
    after = allowedNow();
    EXPECT_TRUE(CPU_EQUAL(&set, &after));
    EXPECT_EQ(sched_getcpu(), a);
  }).join();
}

}  // namespace
