// The simulated card is the oracle every other test trusts, so it is held to
// flash behaviour here: NOR programming, the erase guard, timing, persistence.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include "hw/card_registers.h"
#include "nuvrax/card_list.h"
#include "nuvrax/sim_card.h"
#include "platform/clock.h"
#include "tests/support/scripted_clock.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nuvrax::SimCard;
using nuvrax::SimTiming;

class SimCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Hold(1'000'000);
  }
  // Time passes on the card only when a test says so.
  void Advance(int64_t nanoseconds) { clock_.Advance(nanoseconds); }

  ScriptedClock clock_;
  const UseClock useClock_{clock_};

  std::unique_ptr<SimCard> Open(bool timed = true, uint32_t deviceId = 0x1234A, const char* file = "card.flash") {
    nuvrax::SimCardOptions options;
    options.timed = timed;
    return OpenWith(options, deviceId, file);
  }
  std::unique_ptr<SimCard> OpenWith(const nuvrax::SimCardOptions& options, uint32_t deviceId = 0x1234A,
                                    const char* file = "card.flash") {
    nuvrax::CardSpec spec;
    spec.name = "Sim";
    spec.deviceId = deviceId;
    spec.flashPath = (folder_ / file).string();
    spec.sim = options;
    std::string problem;
    auto card = SimCard::Open(spec, problem);
    EXPECT_TRUE(card) << problem;
    return card;
  }

  // A byte read as the utility does it, with time passing as it would.
  uint8_t ReadByte(SimCard& card, uint32_t address) {
    card.Write32(FlashAddressRegister, address);
    Advance(4'000);
    return static_cast<uint8_t>(card.Read32(FlashDataRegister));
  }
  void WriteByte(SimCard& card, uint32_t address, uint8_t value) {
    card.Write32(FlashDataRegister, value);
    card.Write32(FlashAddressRegister, address | FlashWriteStrobe);
    Advance(8'000);
  }
  static void Erase(SimCard& card, uint32_t deviceId) {
    card.Write32(FlashEraseRegister, EraseGuardFirstWord(deviceId));
    card.Write32(FlashEraseRegister, EraseGuardConfirm);
  }

  const TempFolder temp_{"simcard"};
  const fs::path folder_ = temp_.path();
};

TEST_F(SimCardTest, NewFlashFileHoldsTheRecognisablePattern) {
  auto card = Open();
  EXPECT_EQ(fs::file_size(folder_ / "card.flash"), FlashSize);
  for (uint32_t a : {0x0000u, 0x1234u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
    EXPECT_EQ(ReadByte(*card, a), nuvrax::SimFlashPattern(a)) << std::hex << a;
  }
  EXPECT_NE(nuvrax::SimFlashPattern(0x0010), nuvrax::SimFlashPattern(0x8010));
}

TEST_F(SimCardTest, ProgrammingOnlyClearsBitsAndOnlyAnEraseSetsThem) {
  auto card = Open();
  const uint8_t before = ReadByte(*card, 0x0100);
  WriteByte(*card, 0x0100, 0x0F);
  EXPECT_EQ(ReadByte(*card, 0x0100), before & 0x0F);
  WriteByte(*card, 0x0100, 0xFF);
  EXPECT_EQ(ReadByte(*card, 0x0100), before & 0x0F) << "0xFF cannot set bits back";

  Erase(*card, 0x1234A);
  Advance(SimTiming::EraseNs);
  EXPECT_EQ(ReadByte(*card, 0x0100), 0xFF);
  EXPECT_EQ(ReadByte(*card, 0xFFFF), 0xFF);
  WriteByte(*card, 0x0100, 0xA5);
  EXPECT_EQ(ReadByte(*card, 0x0100), 0xA5);
}

TEST_F(SimCardTest, EraseNeedsBothGuardWordsBackToBack) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset, value
    bool erases;
  };
  const uint32_t first = EraseGuardFirstWord(0x1234A);
  const std::vector<Case> cases = {
      {"right sequence", {{FlashEraseRegister, first}, {FlashEraseRegister, EraseGuardConfirm}}, true},
      {"first word repeated, then confirm",
       {{FlashEraseRegister, first}, {FlashEraseRegister, first}, {FlashEraseRegister, EraseGuardConfirm}},
       true},
      {"other device ID", {{FlashEraseRegister, EraseGuardFirstWord(0x234B)}, {FlashEraseRegister, EraseGuardConfirm}}, false},
      {"wrong tag", {{FlashEraseRegister, 0x1111234A}, {FlashEraseRegister, EraseGuardConfirm}}, false},
      {"confirm alone", {{FlashEraseRegister, EraseGuardConfirm}}, false},
      {"words swapped", {{FlashEraseRegister, EraseGuardConfirm}, {FlashEraseRegister, first}}, false},
      {"interrupted by a data write",
       {{FlashEraseRegister, first}, {FlashDataRegister, 0}, {FlashEraseRegister, EraseGuardConfirm}},
       false},
      {"interrupted by a command",
       {{FlashEraseRegister, first}, {FlashAddressRegister, 0x10}, {FlashEraseRegister, EraseGuardConfirm}},
       false},
      {"wrong second word", {{FlashEraseRegister, first}, {FlashEraseRegister, EraseGuardConfirm ^ 1}}, false},
  };
  for (const Case& c : cases) {
    auto card = Open(true, 0x1234A, "guard.flash");
    for (auto [offset, value] : c.writes) card->Write32(offset, value);
    Advance(SimTiming::EraseNs);
    EXPECT_EQ(ReadByte(*card, 0x0010) == 0xFF, c.erases) << c.what;
    EXPECT_EQ(ReadByte(*card, 0x8010) == 0xFF, c.erases) << c.what;
    card.reset();
    fs::remove(folder_ / "guard.flash");
  }
}

TEST_F(SimCardTest, AGuardWordReadBackBetweenTheWordsCancelsTheErase) {
  auto card = Open();
  card->Write32(FlashEraseRegister, EraseGuardFirstWord(0x1234A));
  card->Read32(FlashDataRegister);
  card->Write32(FlashEraseRegister, EraseGuardConfirm);
  EXPECT_EQ(ReadByte(*card, 0x10), nuvrax::SimFlashPattern(0x10));
}

TEST_F(SimCardTest, CommandsDuringAnEraseAreIgnored) {
  auto card = Open();
  Erase(*card, 0x1234A);
  Advance(SimTiming::EraseNs / 2);
  WriteByte(*card, 0x0200, 0x00);  // lost: the card is busy erasing
  card->Write32(FlashAddressRegister, 0x0300);
  Advance(SimTiming::EraseNs);
  EXPECT_EQ(ReadByte(*card, 0x0200), 0xFF);
  WriteByte(*card, 0x0200, 0x12);
  EXPECT_EQ(ReadByte(*card, 0x0200), 0x12);
}

TEST_F(SimCardTest, DataReadBeforeTheFetchTimeGetsThePreviousValue) {
  auto card = Open();
  const uint8_t first = ReadByte(*card, 0x0001);
  card->Write32(FlashAddressRegister, 0x0002);
  Advance(SimTiming::ReadNs - 1);
  EXPECT_EQ(card->Read32(FlashDataRegister), first);
  Advance(1);
  EXPECT_EQ(card->Read32(FlashDataRegister), nuvrax::SimFlashPattern(0x0002));
}

TEST_F(SimCardTest, ProgramCommandTooSoonAfterThePreviousIsDropped) {
  auto card = Open();
  Erase(*card, 0x1234A);
  Advance(SimTiming::EraseNs);
  card->Write32(FlashDataRegister, 0x00);
  card->Write32(FlashAddressRegister, 0x10 | FlashWriteStrobe);
  Advance(SimTiming::ProgramNs - 1);
  card->Write32(FlashAddressRegister, 0x11 | FlashWriteStrobe);  // dropped
  Advance(1);
  card->Write32(FlashAddressRegister, 0x12 | FlashWriteStrobe);
  Advance(SimTiming::ProgramNs);
  EXPECT_EQ(ReadByte(*card, 0x10), 0x00);
  EXPECT_EQ(ReadByte(*card, 0x11), 0xFF);
  EXPECT_EQ(ReadByte(*card, 0x12), 0x00);
}

TEST_F(SimCardTest, UntimedCardAnswersAtOnce) {
  auto card = Open(false);
  card->Write32(FlashAddressRegister, 0x0005);
  EXPECT_EQ(card->Read32(FlashDataRegister), nuvrax::SimFlashPattern(5));
  Erase(*card, 0x1234A);
  card->Write32(FlashDataRegister, 0x42);
  card->Write32(FlashAddressRegister, 0x0005 | FlashWriteStrobe);
  card->Write32(FlashAddressRegister, 0x0006 | FlashWriteStrobe);
  card->Write32(FlashAddressRegister, 0x0005);
  EXPECT_EQ(card->Read32(FlashDataRegister), 0x42);
  card->Write32(FlashAddressRegister, 0x0006);
  EXPECT_EQ(card->Read32(FlashDataRegister), 0x42);
}

TEST_F(SimCardTest, FlashPersistsInItsFile) {
  {
    auto card = Open();
    WriteByte(*card, 0x4321, 0x00);
  }
  std::ifstream file(folder_ / "card.flash", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(bytes.size(), FlashSize);
  EXPECT_EQ(bytes[0x4321], 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0x4320]), nuvrax::SimFlashPattern(0x4320));

  auto again = Open();
  EXPECT_EQ(ReadByte(*again, 0x4321), 0x00);
}

TEST_F(SimCardTest, AddressesBeyondTheFlashDoNothing) {
  auto card = Open(false);
  const uint8_t before = ReadByte(*card, 0x0000);
  card->Write32(FlashDataRegister, 0);
  card->Write32(FlashAddressRegister, 0x010000 | FlashWriteStrobe);
  card->Write32(FlashAddressRegister, 0xFFFFFF | FlashWriteStrobe);
  EXPECT_EQ(ReadByte(*card, 0x0000), before);
}

TEST_F(SimCardTest, UnusableFlashFilesAreRefusedWithAReason) {
  std::ofstream(folder_ / "short.flash") << "too short";
  fs::create_directory(folder_ / "folder.flash");
  for (const char* name : {"short.flash", "folder.flash", "missing-folder/x.flash"}) {
    nuvrax::CardSpec spec;
    spec.flashPath = (folder_ / name).string();
    std::string problem;
    EXPECT_EQ(SimCard::Open(spec, problem), nullptr) << name;
    EXPECT_NE(problem.find(name), std::string::npos) << problem;
  }
  EXPECT_EQ(fs::file_size(folder_ / "short.flash"), 9u) << "an existing file is never overwritten";
}

// Faults, each on an otherwise strictly timed card.

TEST_F(SimCardTest, FlakyIdentityFailsEveryNthQueryOnly) {
  nuvrax::SimCardOptions options;
  options.flakyIdentityEvery = 3;
  auto card = OpenWith(options);
  std::vector<bool> answered;
  std::vector<int> errors;
  for (int i = 0; i < 7; ++i) {
    nuvrax::CardIdentity identity;
    errno = 0;
    answered.push_back(card->Identify(identity));
    errors.push_back(errno);
    if (answered.back()) {
      EXPECT_EQ(identity.deviceId, 0x1234Au);
    }
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false, true}));
  EXPECT_EQ(errors[2], EIO);
  EXPECT_EQ(errors[5], EIO);
}

TEST_F(SimCardTest, ACardThatDiesAnswersNothingMoreAndKeepsItsFlash) {
  nuvrax::SimCardOptions options;
  options.diesAfter = 5;  // two byte reads and one data write
  auto card = OpenWith(options);
  EXPECT_EQ(ReadByte(*card, 0x0001), nuvrax::SimFlashPattern(1));
  EXPECT_EQ(ReadByte(*card, 0x0002), nuvrax::SimFlashPattern(2));
  nuvrax::CardIdentity identity;
  EXPECT_TRUE(card->Identify(identity)) << "identity queries are not register accesses";
  card->Write32(FlashDataRegister, 0x00);  // the fifth access, still answered
  card->Write32(FlashAddressRegister, 0x0003 | FlashWriteStrobe);  // lost
  Erase(*card, 0x1234A);                                           // lost
  Advance(SimTiming::EraseNs);
  card->Write32(FlashAddressRegister, 0x0003);
  Advance(4'000);
  EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(card->Read32(FlashAddressRegister), 0xFFFFFFFFu);
  errno = 0;
  EXPECT_FALSE(card->Identify(identity));
  EXPECT_EQ(errno, ENODEV);
  for (uint32_t a : {0x0003u, 0x8003u}) EXPECT_EQ(card->Flash()[a], nuvrax::SimFlashPattern(a)) << std::hex << a;

  options.diesAfter = 0;
  auto silent = OpenWith(options, 0x1234A, "silent.flash");
  EXPECT_FALSE(silent->Identify(identity)) << "dies-after=0 is a card that never answers";
  EXPECT_EQ(silent->Read32(FlashDataRegister), 0xFFFFFFFFu);
}

// A card that stops answering for a while (a link that flapped, a reset):
// every access in the window reads all ones or is lost, with ENODEV, while
// its identity is still found; before and after it, the card is itself.
TEST_F(SimCardTest, ACardSilentForAWhileReadsAllOnesWithErrnoAndAnswersAgain) {
  nuvrax::SimCardOptions options;
  options.silentAt = 2;     // one byte read answered (a write and a read)
  options.silentUntil = 6;  // accesses 2 to 5 go unanswered
  auto card = OpenWith(options);
  EXPECT_EQ(ReadByte(*card, 0x0001), nuvrax::SimFlashPattern(1));

  errno = 0;
  EXPECT_FALSE(card->Write32(FlashDataRegister, 0x00)) << "access 2";
  EXPECT_EQ(errno, ENODEV);
  errno = 0;
  EXPECT_FALSE(card->Write32(FlashAddressRegister, 0x0001 | FlashWriteStrobe)) << "access 3";
  EXPECT_EQ(errno, ENODEV);
  nuvrax::CardIdentity identity;
  EXPECT_TRUE(card->Identify(identity)) << "its IDs are still found, as the kernel's cached ones are";
  EXPECT_EQ(identity.deviceId, 0x1234Au);
  errno = 0;
  EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu) << "access 4";
  EXPECT_EQ(errno, ENODEV);
  errno = 0;
  EXPECT_EQ(card->Read32(FlashAddressRegister), 0xFFFFFFFFu) << "access 5";
  EXPECT_EQ(errno, ENODEV);

  EXPECT_EQ(card->Flash()[1], nuvrax::SimFlashPattern(1)) << "the lost program command changed nothing";
  errno = 0;
  EXPECT_EQ(ReadByte(*card, 0x8001), nuvrax::SimFlashPattern(0x8001)) << "from access 6 on it answers again";
  EXPECT_EQ(errno, 0) << "an answered read leaves errno alone";

  options.silentUntil.reset();
  options.silentAt = 0;
  auto never = OpenWith(options, 0x1234A, "never.flash");
  EXPECT_TRUE(never->Identify(identity));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadByte(*never, 0x0001), 0xFF) << "silent for good without silent-until";
}

// A card out of D0 (sleeps-at, or put to sleep by a test) is what the
// library makes of a real one there: lost to register accesses, with ENODEV,
// and refused at its identity query with EIO, until it is woken.
TEST_F(SimCardTest, ASleepingCardIsLostToItsRegistersAndRefusedAtItsIdentityQuery) {
  nuvrax::SimCardOptions options;
  options.sleepsAt = 2;  // one byte read answered (a write and a read)
  auto card = OpenWith(options);
  nuvrax::CardIdentity identity;
  EXPECT_TRUE(card->Identify(identity));
  EXPECT_EQ(ReadByte(*card, 0x0001), nuvrax::SimFlashPattern(1));
  EXPECT_FALSE(card->Asleep());

  errno = 0;
  EXPECT_FALSE(card->Write32(FlashDataRegister, 0x00)) << "access 2: asleep";
  EXPECT_EQ(errno, ENODEV);
  EXPECT_TRUE(card->Asleep());
  errno = 0;
  EXPECT_FALSE(card->Write32(FlashAddressRegister, 0x0001 | FlashWriteStrobe));
  EXPECT_EQ(errno, ENODEV);
  errno = 0;
  EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ENODEV);
  ::testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_FALSE(card->Identify(identity));
  EXPECT_EQ(errno, EIO);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("power state D3hot"), std::string::npos) << said;
  EXPECT_EQ(card->Flash()[1], nuvrax::SimFlashPattern(1)) << "the lost program command changed nothing";

  card->SetAsleep(false);
  EXPECT_TRUE(card->Identify(identity));
  EXPECT_EQ(ReadByte(*card, 0x8001), nuvrax::SimFlashPattern(0x8001)) << "woken, it answers again";

  auto other = OpenWith({}, 0x1234A, "other.flash");
  other->SetAsleep(true);
  EXPECT_FALSE(other->Identify(identity));
  EXPECT_EQ(other->Read32(FlashAddressRegister), 0xFFFFFFFFu);
}

TEST_F(SimCardTest, StuckBitsStayOneThroughEraseAndProgramming) {
  nuvrax::SimCardOptions options;
  options.stuck = {{0x0100, 0x81}, {0x0100, 0x02}, {0xFFFF, 0xFF}};
  auto card = OpenWith(options);
  Erase(*card, 0x1234A);
  Advance(SimTiming::EraseNs);
  for (uint32_t a : {0x00FFu, 0x0100u, 0x0101u, 0xFFFFu}) WriteByte(*card, a, 0x00);
  EXPECT_EQ(ReadByte(*card, 0x00FF), 0x00);
  EXPECT_EQ(ReadByte(*card, 0x0100), 0x83) << "masks at one address add up";
  EXPECT_EQ(ReadByte(*card, 0x0101), 0x00);
  EXPECT_EQ(ReadByte(*card, 0xFFFF), 0xFF);
}

TEST_F(SimCardTest, AnEraseThatDoesNotHappenStillKeepsTheCardBusy) {
  nuvrax::SimCardOptions options;
  options.noErase = true;
  auto card = OpenWith(options);
  Erase(*card, 0x1234A);
  WriteByte(*card, 0x0010, 0x00);  // ignored: the card is busy with its erase
  Advance(SimTiming::EraseNs);
  EXPECT_EQ(ReadByte(*card, 0x0010), nuvrax::SimFlashPattern(0x0010));
  EXPECT_EQ(ReadByte(*card, 0x8010), nuvrax::SimFlashPattern(0x8010));
  WriteByte(*card, 0x0010, 0xF0);
  EXPECT_EQ(ReadByte(*card, 0x0010), nuvrax::SimFlashPattern(0x0010) & 0xF0) << "programming still clears bits";
}

// The bus: a card given a read latency answers a register read only after
// that long on the program's clock, however the card is timed. A write is
// posted, but the library reads a real card's register back after it, so it
// takes as long; the erase register's guard words are not read back and are
// taken at once. The scripted clock moves 100 ns at each reading here, so a
// busy wait ends.
TEST_F(SimCardTest, AReadOrAWriteTakesTheCardsReadLatencyAndAnEraseWordDoesNot) {
  std::vector<std::string> problems;
  const std::string flash = (folder_ / "bus.flash").string();
  const auto specs = nuvrax::ParseCardList("sim,Bus,0x1234A," + flash + ",read-latency-ns=1000;" +
                                               "sim,Fast bus,0x1234A," + flash + ",untimed,read-latency-ns=1000",
                                           problems);
  ASSERT_EQ(specs.size(), 2u);
  ASSERT_TRUE(problems.empty()) << problems.front();
  for (const nuvrax::CardSpec& spec : specs) {
    std::string problem;
    auto card = SimCard::Open(spec, problem);
    ASSERT_TRUE(card) << problem;
    clock_.SetReadings({}, 100);
    const auto elapsed = [](const std::function<void()>& access) {
      const int64_t start = MonotonicNanoseconds();
      access();
      return MonotonicNanoseconds() - start;
    };
    EXPECT_GE(elapsed([&] { EXPECT_TRUE(card->Write32(FlashAddressRegister, 0x0321)); }), 1000) << spec.name;
    EXPECT_GE(elapsed([&] { EXPECT_TRUE(card->Write32(FlashDataRegister, 0x00)); }), 1000) << spec.name;
    EXPECT_LT(elapsed([&] { EXPECT_TRUE(card->Write32(FlashEraseRegister, EraseGuardConfirm)); }), 1000)
        << spec.name;
    Advance(SimTiming::ReadNs);
    for (uint32_t offset : {FlashAddressRegister, FlashDataRegister, FlashEraseRegister}) {
      uint32_t value = 0;
      EXPECT_GE(elapsed([&] { value = card->Read32(offset); }), 1000) << spec.name << " " << offset;
      EXPECT_EQ(value, offset == FlashAddressRegister ? 0x0321u : 0u) << spec.name << " " << offset;
    }
    card->Write32(FlashAddressRegister, 0x0321);
    Advance(SimTiming::ReadNs);
    EXPECT_EQ(card->Read32(FlashDataRegister), nuvrax::SimFlashPattern(0x0321)) << spec.name;
  }

  // A card that no longer answers keeps the bus waiting just as long.
  nuvrax::SimCardOptions silent;
  silent.diesAfter = 0;
  silent.readLatencyNs = 5000;
  auto card = OpenWith(silent, 0x1234A, "silent.flash");
  clock_.SetReadings({}, 100);
  const int64_t start = MonotonicNanoseconds();
  EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_GE(MonotonicNanoseconds() - start, 5000);
}

// On the system clock the bus's wait is spun on a cheaper counter where the
// processor has one: never shorter than the latency for that.
TEST(SimCardOnTheSystemClock, EveryReadAndWriteTakesAtLeastTheReadLatency) {
  const TempFolder temp{"simcard-bus"};
  for (const uint32_t latencyNs : {1000u, 7000u}) {
    nuvrax::CardSpec spec;
    spec.name = "Bus";
    spec.deviceId = 0x1234A;
    spec.flashPath = (temp.path() / ("bus" + std::to_string(latencyNs) + ".flash")).string();
    spec.sim.timed = false;
    spec.sim.readLatencyNs = latencyNs;
    std::string problem;
    auto card = SimCard::Open(spec, problem);
    ASSERT_TRUE(card) << problem;
    Clock& clock = SystemClock();
    int64_t shortest = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < 2000; ++i) {
      const int64_t start = clock.Nanoseconds();
      if (i % 2 == 0) {
        card->Read32(FlashDataRegister);
      } else {
        card->Write32(FlashAddressRegister, static_cast<uint32_t>(i));
      }
      shortest = std::min(shortest, clock.Nanoseconds() - start);
    }
    EXPECT_GE(shortest, int64_t{latencyNs});
  }
}

TEST_F(SimCardTest, ACardWithoutReadLatencyReadsWithoutLookingAtTheClock) {
  auto card = Open(false);
  clock_.SetReadings({}, 100);
  card->Read32(FlashAddressRegister);
  card->Read32(FlashDataRegister);
  EXPECT_EQ(clock_.CounterReads(), 0);
}

// Two openings of one flash file are one card, as two programs reaching one
// real card are: a command given through one is seen through the other, and
// the flash file stays the raw 64 KiB beside its register file.
TEST_F(SimCardTest, EveryOpeningOfAFlashFileSharesTheCardsRegisters) {
  auto first = Open();
  auto second = Open();
  first->Write32(FlashAddressRegister, 0x0123);
  Advance(SimTiming::ReadNs);
  EXPECT_EQ(second->Read32(FlashAddressRegister), 0x0123u);
  EXPECT_EQ(second->Read32(FlashDataRegister), nuvrax::SimFlashPattern(0x0123)) << "the fetch the first one asked for";

  // An erase armed through one and confirmed through the other is an erase;
  // one process's access between the words cancels another's.
  first->Write32(FlashEraseRegister, EraseGuardFirstWord(0x1234A));
  second->Write32(FlashEraseRegister, EraseGuardConfirm);
  second->Write32(FlashAddressRegister, 0x0010);  // ignored: the card is busy erasing
  Advance(SimTiming::EraseNs);
  EXPECT_EQ(ReadByte(*first, 0x0010), 0xFF);

  WriteByte(*first, 0x0020, 0x00);
  first->Write32(FlashEraseRegister, EraseGuardFirstWord(0x1234A));
  second->Read32(FlashDataRegister);
  first->Write32(FlashEraseRegister, EraseGuardConfirm);
  EXPECT_EQ(ReadByte(*second, 0x0020), 0x00) << "not erased";

  EXPECT_EQ(fs::file_size(folder_ / "card.flash"), FlashSize);
  EXPECT_TRUE(fs::is_regular_file(nuvrax::SimRegistersPath((folder_ / "card.flash").string())));
}

// A program killed in the middle of a register access must not leave the
// card stuck for every other program. Each round kills a process that does
// nothing but register accesses, then checks from a fresh process that the
// card still answers (a process, so that a card that no longer answers shows
// as a process that never ends instead of a test that never ends).
TEST_F(SimCardTest, AProgramKilledInTheMiddleOfAnAccessLeavesTheCardUsable) {
  auto card = Open(false);
  const auto runChild = [](const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    return pid;
  };
  for (int round = 0; round < 10; ++round) {
    const pid_t busy = runChild([&card] {
      for (;;) card->Write32(FlashAddressRegister, 0x0010);
    });
    ASSERT_GT(busy, 0);
    usleep(20'000 + 3'000 * round);
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);

    const pid_t probe = runChild([&card] { (void)card->Read32(FlashDataRegister); });
    ASSERT_GT(probe, 0);
    int status = -1;
    for (int waited = 0; waited < 1000 && waitpid(probe, &status, WNOHANG) == 0; ++waited) usleep(10'000);
    if (status == -1) {
      kill(probe, SIGKILL);
      waitpid(probe, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": the card stopped answering";
  }
  EXPECT_EQ(ReadByte(*card, 0x0010), nuvrax::SimFlashPattern(0x0010));
}

}  // namespace
