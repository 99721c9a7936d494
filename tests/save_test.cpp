// The guarded erase and programming against the recording driver: register
// traffic, the erase permission, identity failures, and the read-back that
// catches a card which did not take the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "card/save.h"
#include "card/journal.h"
#include "card/flash_protocol.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/case_name.h"
#include "tests/support/sim_environment.h"

namespace {

using Call = SimEnvironment::Call;

constexpr uint32_t Wide = 0x12345;  // the device ID of card 1, wider than 16 bits

std::string Describe(const Call& call) {
  static const char* const kinds[] = {"identity", "read", "write"};
  char text[96];
  std::snprintf(text, sizeof text, "%s card %d bar %u offset 0x%X value 0x%X", kinds[call.kind], call.card,
                call.bar, call.offset, call.value);
  return text;
}

// Compares long call lists and names the first difference instead of printing
// hundreds of thousands of calls.
::testing::AssertionResult SameCalls(const std::vector<Call>& actual, const std::vector<Call>& expected) {
  for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
    if (!(actual[i] == expected[i]))
      return ::testing::AssertionFailure() << "call " << i << ": got " << Describe(actual[i]) << ", expected "
                                           << Describe(expected[i]);
  }
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " calls, expected " << expected.size();
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> Flash(SimEnvironment& world, int32_t card) {
  const uint8_t* flash = world.GetCard(card).sim->Flash();
  return {flash, flash + FlashSize};
}

TFlashBuf Filled(uint8_t value) {
  TFlashBuf image;
  image.fill(value);
  return image;
}

// Differs from a new card's pattern in most bytes and needs bits set that only
// an erase can set.
TFlashBuf Scrambled() {
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 37 + (a >> 8) + 1);
  return image;
}

// A report full of values that a call must overwrite.
FlashVerifyReport Stale() {
  FlashVerifyReport report;
  report.mismatches = 7;
  report.firstAddress = 7;
  report.flashTouched = true;
  report.cardSilent = true;
  report.readDifferences = 7;
  report.journalKept = true;
  report.journalPath = "stale";
  return report;
}

class FlashErase : public ::testing::Test {
 protected:
  // Its own state folders: no journal a failed save of another test kept.
  SimEnvironment world_;
  ErasePermissionsScope permissions_{2};
  void SetUp() override {
    world_.StepPastEveryByteWait();  // every byte wait is two counter readings: the tests stay quick
    world_.AddCard("A", 0x2A);
    world_.AddCard("B", Wide);
  }
};

TEST_F(FlashErase, SaveReadsUpperHalfGuardsSleepsRestoresProgramsThenReadsEverythingBack) {
  const std::vector<uint8_t> before = Flash(world_, 1);
  const TFlashBuf image = Scrambled();

  // Where the pause falls: none before the last upper-half read, one by the
  // first read of the read-back.
  size_t readsBeforeSleep = 0;
  world_.ReadOverride = [&](int32_t card, uint32_t offset) {
    if (world_.Sleeps().empty()) ++readsBeforeSleep;
    return world_.GetCard(card).sim->Read32(offset);
  };

  ASSERT_EQ(AllowFlashErase(1), 0u);
  FlashVerifyReport report = Stale();
  ASSERT_EQ(WriteFlashImage(1, image, &report), 0u);
  EXPECT_EQ(report.mismatches, 0u);
  EXPECT_EQ(report.firstAddress, 0u);
  EXPECT_TRUE(report.flashTouched);
  EXPECT_FALSE(report.cardSilent);
  EXPECT_EQ(report.stoppedBefore, SaveStop::None);
  EXPECT_FALSE(report.journalKept) << "a verified save removes its journal";
  EXPECT_EQ(report.journalPath, "");

  // The upper half is read twice, and the card must still answer after that.
  std::vector<Call> expected{{Call::Identity, 1, 0, 0, 0}};
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t a = 0xFFFF; a >= 0x8000; --a) {
      expected.push_back({Call::Write, 1, AuxBar, FlashAddressRegister, a});
      expected.push_back({Call::Read, 1, AuxBar, FlashDataRegister, before[a]});
    }
  }
  expected.push_back({Call::Identity, 1, 0, 0, 0});
  // Only the low 16 bits of 0x12345 go into the first guard word.
  expected.push_back({Call::Write, 1, AuxBar, FlashEraseRegister, uint32_t{EraseGuardTag} << 16 | 0x2345});
  expected.push_back({Call::Write, 1, AuxBar, FlashEraseRegister, EraseGuardConfirm});
  for (uint32_t a = 0xFFFF; a >= 0x8000; --a) {
    expected.push_back({Call::Write, 1, AuxBar, FlashDataRegister, before[a]});
    expected.push_back({Call::Write, 1, AuxBar, FlashAddressRegister, a | 0x80000000});
  }
  for (uint32_t a = 0x8000; a-- > 0;) {
    expected.push_back({Call::Write, 1, AuxBar, FlashDataRegister, image[a]});
    expected.push_back({Call::Write, 1, AuxBar, FlashAddressRegister, a | 0x80000000});
  }
  for (uint32_t a = 0x10000; a-- > 0;) {
    expected.push_back({Call::Write, 1, AuxBar, FlashAddressRegister, a});
    expected.push_back({Call::Read, 1, AuxBar, FlashDataRegister, a >= 0x8000 ? before[a] : image[a]});
  }
  EXPECT_TRUE(SameCalls(world_.Calls(), expected));
  EXPECT_EQ(world_.Sleeps(), std::vector<uint32_t>{2000});
  EXPECT_EQ(readsBeforeSleep, 2 * 0x8000u);

  const std::vector<uint8_t> after = Flash(world_, 1);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin())) << "lower half holds the image";
  EXPECT_TRUE(std::equal(before.begin() + 0x8000, before.end(), after.begin() + 0x8000)) << "upper half kept";
  EXPECT_EQ(EraseAllowed, (ErasePermissions{false, false}));
}

TEST_F(FlashErase, EraseAloneLeavesTheLowerHalfErasedAndKeepsTheUpperHalf) {
  const std::vector<uint8_t> before = Flash(world_, 0);
  AllowFlashErase(0);
  ASSERT_EQ(EraseFlash(0), 0u);
  const std::vector<uint8_t> after = Flash(world_, 0);
  for (uint32_t a = 0; a < 0x8000; ++a) ASSERT_EQ(after[a], 0xFF) << a;
  EXPECT_TRUE(std::equal(before.begin() + 0x8000, before.end(), after.begin() + 0x8000));
  EXPECT_EQ(EraseFlash(0), static_cast<uint32_t>(EACCES)) << "the erase used the permission up";
}

// A sequence of grants and saves; every save that is refused must have made
// the identity query and nothing else, and left the card as it was.
struct Step {
  enum Kind { Grant, Save, Erase } kind;
  int32_t card;
  uint32_t expected = 0;
};

struct PermissionCase {
  const char* what;
  std::vector<Step> steps;
};

const uint32_t denied = EACCES;
const std::vector<PermissionCase> PermissionCases{
    {"never granted", {{Step::Save, 0, denied}, {Step::Erase, 0, denied}}},
    {"one grant, two saves", {{Step::Grant, 0}, {Step::Save, 0}, {Step::Save, 0, denied}}},
    {"two grants do not add up", {{Step::Grant, 0}, {Step::Grant, 0}, {Step::Save, 0}, {Step::Save, 0, denied}}},
    {"one grant, erase then save", {{Step::Grant, 1}, {Step::Erase, 1}, {Step::Save, 1, denied}}},
    {"per card",
     {{Step::Grant, 1}, {Step::Save, 0, denied}, {Step::Erase, 0, denied}, {Step::Save, 1}, {Step::Save, 1, denied}}},
};

class ErasePermission : public FlashErase, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(ErasePermission, OneGrantPermitsOneEraseOfThatCardOnly) {
  const PermissionCase& c = GetParam();
  SCOPED_TRACE(c.what);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.kind == Step::Grant) {
      ASSERT_EQ(AllowFlashErase(step.card), 0u);
      continue;
    }
    world_.Calls().clear();
    const size_t sleeps = world_.Sleeps().size();
    const std::vector<uint8_t> before = Flash(world_, step.card);
    FlashVerifyReport report = Stale();
    const uint32_t result =
        step.kind == Step::Save ? WriteFlashImage(step.card, Scrambled(), &report) : EraseFlash(step.card);
    ASSERT_EQ(result, step.expected);
    if (step.kind == Step::Save) {
      EXPECT_EQ(report.mismatches, 0u);
      EXPECT_EQ(report.firstAddress, 0u);
      EXPECT_EQ(report.flashTouched, result == 0);
      EXPECT_FALSE(report.cardSilent);
    }
    if (result == 0) continue;
    EXPECT_TRUE(SameCalls(world_.Calls(), {{Call::Identity, step.card, 0, 0, 0}}));
    EXPECT_EQ(world_.Sleeps().size(), sleeps);
    EXPECT_EQ(Flash(world_, step.card), before);
  }
}

// The permissions live as long as the scope that gave them, and no longer: a
// card armed under one scope is not armed under the next.
TEST(PermissionsScope, GivesEveryListedCardAnUnarmedPermissionForItsLengthOnly) {
  SimEnvironment world;
  world.AddCard("A", 0x2A);
  ASSERT_TRUE(EraseAllowed.empty());
  EXPECT_EQ(AllowFlashErase(0), static_cast<uint32_t>(ENODEV)) << "no scope, no permission to give";
  {
    const ErasePermissionsScope permissions(3);
    EXPECT_EQ(EraseAllowed, (ErasePermissions{false, false, false}));
    EXPECT_EQ(AllowFlashErase(0), 0u);
    EXPECT_EQ(AllowFlashErase(3), static_cast<uint32_t>(ENODEV)) << "past the listed cards";
    EXPECT_EQ(EraseAllowed, (ErasePermissions{true, false, false}));
  }
  EXPECT_TRUE(EraseAllowed.empty()) << "the scope's end takes every permission away, a granted one too";
  const std::vector<uint8_t> before = Flash(world, 0);
  {
    const ErasePermissionsScope next(3);
    EXPECT_EQ(EraseAllowed, (ErasePermissions{false, false, false}));
    EXPECT_EQ(WriteFlashImage(0, Scrambled()), static_cast<uint32_t>(EACCES)) << "armed under the scope before";
    EXPECT_EQ(Flash(world, 0), before);
  }
  {
    const ErasePermissionsScope none(0);
    EXPECT_TRUE(EraseAllowed.empty()) << "no card listed";
    EXPECT_EQ(AllowFlashErase(0), static_cast<uint32_t>(ENODEV));
  }
}

// A second scope would end the first one's permissions with its own end, so
// it is refused while the first lives, and the first keeps what it gave.
TEST(PermissionsScope, ASecondScopeWhileOneLivesIsRefusedAndChangesNothing) {
  {
    const ErasePermissionsScope first(2);
    ASSERT_EQ(AllowFlashErase(1), 0u);
    EXPECT_THROW(ErasePermissionsScope(5), std::logic_error);
    EXPECT_THROW(ErasePermissionsScope(0), std::logic_error) << "even one for no card";
    EXPECT_EQ(EraseAllowed, (ErasePermissions{false, true}));
  }
  EXPECT_TRUE(EraseAllowed.empty());
  const ErasePermissionsScope after(1);
  EXPECT_EQ(EraseAllowed, (ErasePermissions{false})) << "once the first has ended, a new one is given";
}

INSTANTIATE_TEST_SUITE_P(PermissionCases, ErasePermission, ::testing::ValuesIn(PermissionCases),
                         [](const ::testing::TestParamInfo<PermissionCase>& row) { return CaseName(row.param.what); });

struct FailedIdentity {
  const char* what;
  bool granted;
  int reason;
  uint32_t expected;
};
const FailedIdentity FailedIdentities[] = {{"granted", true, EBUSY, EBUSY},
                                           {"not granted: the reason still wins", false, ENXIO, ENXIO},
                                           {"no reason given", true, 0, EIO}};

class IdentityQueryFailing : public FlashErase, public ::testing::WithParamInterface<FailedIdentity> {};

TEST_P(IdentityQueryFailing, FailedIdentityQueryTouchesNothingAndKeepsThePermission) {
  const FailedIdentity& c = GetParam();
  SCOPED_TRACE(c.what);
  if (c.granted) AllowFlashErase(1);
  SimEnvironment::Card& card = world_.GetCard(1);
  card.identityFails = true;
  card.identityErrno = c.reason;
  const std::vector<uint8_t> before = Flash(world_, 1);

  EXPECT_EQ(WriteFlashImage(1, Scrambled()), c.expected);
  EXPECT_TRUE(SameCalls(world_.Calls(), {{Call::Identity, 1, 0, 0, 0}}));
  EXPECT_TRUE(world_.Sleeps().empty());
  EXPECT_EQ(Flash(world_, 1), before);
  EXPECT_EQ(EraseAllowed[1], c.granted);

  // Once the card answers again, the permission from before is enough.
  card.identityFails = false;
  EXPECT_EQ(WriteFlashImage(1, Scrambled()), c.granted ? 0u : static_cast<uint32_t>(EACCES));
  EXPECT_FALSE(EraseAllowed[1]);
}

INSTANTIATE_TEST_SUITE_P(FailedIdentities, IdentityQueryFailing, ::testing::ValuesIn(FailedIdentities),
                         [](const ::testing::TestParamInfo<FailedIdentity>& row) { return CaseName(row.param.what); });

struct GuardedId {
  uint32_t id;
  uint32_t low;
};
const GuardedId GuardedIds[] = {{0x2A, 0x002A}, {0xFFFF0000, 0x0000}, {0xABCDEF12, 0xEF12}};

class FirstGuardWord : public FlashErase, public ::testing::WithParamInterface<GuardedId> {};

TEST_P(FirstGuardWord, FirstGuardWordCarriesTheLow16BitsOfTheDeviceIdOfTheMoment) {
  const GuardedId& c = GetParam();
  SCOPED_TRACE(c.id);
  world_.GetCard(0).deviceId = c.id;  // what the identity query reports
  AllowFlashErase(0);
  WriteFlashImage(0, Scrambled());
  std::vector<uint32_t> guards;
  for (const Call& call : world_.Calls())
    if (call.offset == FlashEraseRegister) guards.push_back(call.value);
  EXPECT_EQ(guards, (std::vector<uint32_t>{uint32_t{EraseGuardTag} << 16 | c.low, EraseGuardConfirm}));
}

INSTANTIATE_TEST_SUITE_P(GuardedIds, FirstGuardWord, ::testing::ValuesIn(GuardedIds),
                         [](const ::testing::TestParamInfo<GuardedId>& row) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Id%08X", row.param.id);
                           return std::string(name);
                         });

// Faults the read-back must catch. Card 0's simulated flash starts with the
// pattern of a new card, where one address in every 256 holds 0xFF.
struct NotErased {
  uint32_t count = 0;        // lower-half bytes of the pattern that are not 0xFF
  uint32_t lowest = 0x8000;  // the first of them
};
NotErased PatternNotErased() {
  NotErased notErased;
  for (uint32_t a = 0x8000; a-- > 0;) {
    if (nuvrax::SimFlashPattern(a) == 0xFF) continue;
    ++notErased.count;
    notErased.lowest = a;
  }
  return notErased;
}

struct ReadBackFault {
  const char* what;
  std::function<void(SimEnvironment&)> fault;
  uint8_t imageByte;
  uint32_t mismatches;
  uint32_t firstAddress;
};

std::vector<ReadBackFault> ReadBackFaults() {
  const NotErased patternNotErased = PatternNotErased();
  return {
      // The guard word carries another ID than the card's own, so the card
      // ignores the erase; programming 0xFF over it then changes nothing.
      {"card ignores the erase", [](SimEnvironment& world_) { world_.GetCard(0).deviceId = 0x2B; }, 0xFF, patternNotErased.count,
       patternNotErased.lowest},
      // From address 0x1234 of the read-back on, every read gives all ones.
      {"card stops answering during the read-back",
       [](SimEnvironment& world_) {
         world_.ReadOverride = [&world_, dead = false](int32_t card, uint32_t offset) mutable {
           nuvrax::SimCard& sim = *world_.GetCard(card).sim;
           if (!world_.Sleeps().empty() && sim.Read32(FlashAddressRegister) <= 0x1234) dead = true;
           return dead ? 0xFFFFFFFFu : sim.Read32(offset);
         };
       },
       0x00, 0x1235, 0x0000},
      // One byte in each half reads back cleared; the report names the lower.
      {"two bytes read back wrong",
       [](SimEnvironment& world_) {
         world_.ReadOverride = [&world_](int32_t card, uint32_t offset) {
           nuvrax::SimCard& sim = *world_.GetCard(card).sim;
           const uint32_t address = sim.Read32(FlashAddressRegister);
           const bool bad = !world_.Sleeps().empty() && (address == 0x9ABC || address == 0x0042);
           return bad ? 0u : sim.Read32(offset);
         };
       },
       0xFF, 2, 0x0042},
      // Nothing it answers can be told from erased flash, so only the lower half
      // shows the fault.
      {"card answers nothing after its identity",
       [](SimEnvironment& world_) { world_.ReadOverride = [&world_](int32_t, uint32_t) { return 0xFFFFFFFFu; }; }, 0x00, 0x8000, 0x0000},
  };
}

class ReadBackFailing : public FlashErase, public ::testing::WithParamInterface<ReadBackFault> {};

TEST_P(ReadBackFailing, ReadBackFailsTheSaveAndSaysHowManyBytesDifferAndWhere) {
  const ReadBackFault& c = GetParam();
  ASSERT_EQ(PatternNotErased().count, 0x8000u - 128);
  SCOPED_TRACE(c.what);
  c.fault(world_);
  AllowFlashErase(0);
  FlashVerifyReport report;
  EXPECT_EQ(WriteFlashImage(0, Filled(c.imageByte), &report), static_cast<uint32_t>(EIO));
  EXPECT_EQ(report.mismatches, c.mismatches);
  EXPECT_EQ(report.firstAddress, c.firstAddress);
  EXPECT_FALSE(EraseAllowed[0]) << "the permission is used up whatever the outcome";
  EXPECT_TRUE(report.flashTouched);
  EXPECT_EQ(WriteFlashImage(0, Filled(c.imageByte)), static_cast<uint32_t>(EACCES));
}

INSTANTIATE_TEST_SUITE_P(ReadBackFaults, ReadBackFailing, ::testing::ValuesIn(ReadBackFaults()),
                         [](const ::testing::TestParamInfo<ReadBackFault>& row) { return CaseName(row.param.what); });

// A card that stops answering reads 0xFF everywhere, just like an erased card
// given an image of 0xFF; only its identity query tells the two apart.
TEST_F(FlashErase, AReadBackOfOnlyErasedBytesCountsOnlyWhileTheCardStillAnswers) {
  // Register accesses: erasing the card outright (2), then the save: the two
  // reads of the upper half, the guard words, the writes of both halves.
  constexpr uint32_t BeforeReadBack = 2 + 2 * 2 * 0x8000 + 2 + 2 * 0x10000;
  nuvrax::SimCardOptions silentAtReadBack;
  silentAtReadBack.diesAfter = BeforeReadBack;
  struct Case {
    const char* what;
    nuvrax::SimCardOptions faults;
    uint32_t expected;
  };
  for (const Case& c : {Case{"blank card, still there", {}, 0}, Case{"card gone silent", silentAtReadBack, ENODEV}}) {
    SCOPED_TRACE(c.what);
    world_.ForgetCards();
    world_.AddCard("Blank", 0x2A, c.faults);
    // A card erased outright, upper half and all.
    world_.WriteRegister32(0, AuxBar, FlashEraseRegister, EraseGuardFirstWord(0x2A));
    world_.WriteRegister32(0, AuxBar, FlashEraseRegister, EraseGuardConfirm);
    ASSERT_EQ(Flash(world_, 0), std::vector<uint8_t>(FlashSize, 0xFF));
    AllowFlashErase(0);
    FlashVerifyReport report;
    EXPECT_EQ(WriteFlashImage(0, Filled(0xFF), &report), c.expected);
    EXPECT_EQ(report.mismatches, 0u);
    EXPECT_TRUE(report.flashTouched);
    EXPECT_EQ(report.cardSilent, c.expected != 0);
    EXPECT_EQ(report.journalKept, c.expected != 0) << "only a verified save removes its journal";
  }
}

}  // namespace
