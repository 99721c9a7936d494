// Register traffic of the byte commands and of a full image read, and the
// busy wait, against the recording driver and a scripted counter.
#include <gtest/gtest.h>

#include "card/flash_protocol.h"
#include "card/save_steps.h"
#include "card/step_driver.h"
#include "tests/support/sim_environment.h"

namespace {

using Call = SimEnvironment::Call;

class FlashProtocol : public ::testing::Test {
 protected:
  SimEnvironment world_;
  void SetUp() override {
    world_.AddCard("A");
    world_.AddCard("B");
  }
};

TEST_F(FlashProtocol, ReadByteWritesTheMaskedAddressWaitsThenReadsData) {
  // The register gives more than eight bits on purpose: of 0x1234 the low byte, 0x34, must be what
  // the read returns.
  world_.ReadOverride = [this](int32_t, uint32_t) { return 0x1234u; };
  // The read wait is 1/250000 s, here 4000 ticks: from a start of 100 the deadline is 4100, which
  // does not end the wait, and 4101 does.
  world_.SetReadings({100, 4100, 4101});
  EXPECT_EQ(FlashReadByte(1, 0xFF807FFF), 0x34);
  EXPECT_EQ(world_.Calls(), (std::vector<Call>{
                                      {Call::Write, 1, AuxBar, FlashAddressRegister, 0x00807FFF},
                                      {Call::Read, 1, AuxBar, FlashDataRegister, 0x1234},
                                  }));
  // start, one reading at the deadline, one past it
  EXPECT_EQ(world_.CounterReads(), 3);
}

TEST_F(FlashProtocol, WriteByteWritesDataThenAddressWithStrobe) {
  struct Case {
    uint32_t address;
    uint8_t value;
    uint32_t command;
  };
  // The command is the low 24 bits of the address with bit 31 set: 0x7F000001 loses its top byte
  // and becomes 0x80000001, and 0xFFFFFFFF becomes 0x80FFFFFF.
  for (const Case& c : {Case{0x7FFF, 0xA5, 0x80007FFF}, Case{0x8000, 0x00, 0x80008000},
                        Case{0xFFFFFFFF, 0xFF, 0x80FFFFFF}, Case{0x7F000001, 0x5A, 0x80000001}}) {
    // One world_ serves all the cases, so the log is emptied and the readings start over before
    // each write.
    world_.Calls().clear();
    world_.SetReadings({0, 8000, 8001});
    EXPECT_EQ(FlashWriteByte(0, c.address, c.value), 0);
    EXPECT_EQ(world_.Calls(), (std::vector<Call>{
                                        {Call::Write, 0, AuxBar, FlashDataRegister, c.value},
                                        {Call::Write, 0, AuxBar, FlashAddressRegister, c.command},
                                    }))
        << std::hex << c.address;
    EXPECT_EQ(world_.CounterReads(), 3) << "the wait comes last, at 8 us";
  }
}

TEST_F(FlashProtocol, ReadFlashImageAlternatesFromTheTopAddressDown) {
  TFlashBuf image;
  image.fill(0xEE);
  ASSERT_EQ(ReadFlashImage(1, image), 0);

  const std::vector<Call>& calls = world_.Calls();
  // Each byte takes one address write and one data read, so 0x8000 bytes make 65536 calls. It is
  // an ASSERT because the loop below indexes the log by that count.
  ASSERT_EQ(calls.size(), 2u * 0x8000);
  for (uint32_t i = 0; i < 0x8000; ++i) {
    // Calls 0 and 1 belong to address 0x7FFF, the last two to address 0.
    const uint32_t address = 0x7FFF - i;
    const Call& command = calls[2 * i];
    const Call& data = calls[2 * i + 1];
    ASSERT_EQ(command, (Call{Call::Write, 1, AuxBar, FlashAddressRegister, address})) << i;
    ASSERT_EQ(data.kind, Call::Read);
    ASSERT_EQ(data.offset, FlashDataRegister);
    ASSERT_EQ(image[address], static_cast<uint8_t>(data.value)) << address;
  }
  // The loop only ties the image to the logged readings; this ties it to what the simulated card
  // holds at each address.
  EXPECT_EQ(image, [] {
    TFlashBuf expected;
    for (uint32_t a = 0; a < expected.size(); ++a) expected[a] = nuvrax::SimFlashPattern(a);
    return expected;
  }());
}

TEST_F(FlashProtocol, ReadFlashImageFillsEveryByteEvenFromADeadCard) {
  // All ones stands for a card that does not answer. The read has no way to tell this from data,
  // so it still returns 0, and the image starts zeroed to show that each 0xFF was really stored.
  world_.ReadOverride = [this](int32_t, uint32_t) { return 0xFFFFFFFFu; };
  TFlashBuf image{};
  EXPECT_EQ(ReadFlashImage(0, image), 0);
  for (uint8_t byte : image) ASSERT_EQ(byte, 0xFF);
  EXPECT_EQ(FlashWriteByte(7, 0, 0), 0) << "no card 7, still 0";
}

// The quick clock of the tests that move whole flashes: every byte wait, spun
// or served by the step driver, is two readings, its start and its end.
TEST_F(FlashProtocol, AClockSteppedPastEveryByteWaitEndsEachAtItsSecondReading) {
  world_.StepPastEveryByteWait();
  FlashReadByte(0, 0x1234);
  EXPECT_EQ(world_.CounterReads(), 2);
  FlashWriteByte(0, 0x1234, 0x5A);
  EXPECT_EQ(world_.CounterReads(), 4);
  world_.StepPastEveryByteWait();
  TFlashBuf image;
  ReadFlashImage(0, image);
  EXPECT_EQ(world_.CounterReads(), 1 + 2 * 0x8000) << "one reading to start the card, two a byte";
  world_.StepPastEveryByteWait();
  const TWholeFlash flash{};
  DriveCard(0, [&](CardRun& run) { return ProgramFlash(run, flash, 0xFF, 0); });
  EXPECT_EQ(world_.CounterReads(), 1 + 2 * 0x100) << "programming: two readings a byte too";
}

// Each case reaches its tick count through the rate, at the frequency the
// program loads with (a tick a nanosecond).
struct SpinCase {
  const char* what;
  int64_t rate;
  std::vector<int64_t> readings;  // start first
  int expectedReads;
  // GoogleTest finds this through the argument's type and prints the description instead of the
  // raw bytes of the struct.
  friend void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.what; }
};

class SpinDelayTest : public ::testing::TestWithParam<SpinCase> {
 protected:
  SimEnvironment world_;
};

TEST_P(SpinDelayTest, EndsAtTheFirstReadingPastTheDeadline) {
  const SpinCase& c = GetParam();
  ASSERT_EQ(PerfFrequency, 1'000'000'000) << "the frequency is the one the program loaded with";
  std::vector<int64_t> readings = c.readings;
  readings.push_back(999'999);  // a guard: reaching it means the wait ran on too long
  world_.SetReadings(readings, 1);
  SpinDelay(c.rate);
  EXPECT_EQ(world_.CounterReads(), c.expectedReads) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Counter, SpinDelayTest,
    ::testing::Values(
        // 1e9 / 300000 = 3333.33 -> 3333 ticks: ends at the first reading 3334 past the start
        SpinCase{"a small fraction is dropped", 300'000, {100, 3432, 3433, 3434}, 4},
        // 1e9 / 150000 = 6666.67 -> 6666 ticks, not rounded up to 6667
        SpinCase{"a large fraction is dropped too", 150'000, {100, 6766, 6767}, 3},
        SpinCase{"a reading equal to the deadline does not end it", FlashReadRate, {0, 4000, 4000, 4001}, 4},
        // Tick count 0, as when there is no frequency at all: the wait still
        // ends only at a reading strictly past the start.
        SpinCase{"tick count 0: waits for the counter to move", 4'000'000'000, {500, 500, 500, 501}, 4},
        SpinCase{"rate just above the frequency: tick count 0", 1'000'000'001, {7, 7, 8}, 3},
        SpinCase{"counter jumps far past", FlashReadRate, {0, 1'000'000}, 2}),
    [](const ::testing::TestParamInfo<SpinCase>& param) { return "case" + std::to_string(param.index); });

}  // namespace
