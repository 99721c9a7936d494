// A save in real time, through the real libnuvrax and the real clock, to a
// strictly timed simulated card: it takes time to erase and ignores commands
// meanwhile, so a save that does not wait long enough loses data.
//
// A strict card erases only when the first guard word carries its own device
// ID, so a card that ignores the erase cannot be configured here; the
// recording driver's tests cover that case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card/save.h"
#include "card/flash_protocol.h"
#include "nuvrax/nuvrax.h"
#include "tests/support/temp_folder.h"
#include "tests/support/temp_state_home.h"

namespace {

namespace fs = std::filesystem;

fs::path folder;

std::vector<uint8_t> FlashFile(const std::string& name) {
  std::ifstream file(folder / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class StrictCardSave : public ::testing::Test {
 protected:
  ErasePermissionsScope permissions_{3};
};

TEST_F(StrictCardSave, ProgramsTheImageKeepsTheUpperHalfAndReadsBackTheImage) {
  const std::vector<uint8_t> before = FlashFile("strict.flash");
  ASSERT_EQ(before.size(), FlashSize);
  // Every byte differs from what the card holds, and most need bits that only
  // the erase can set.
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(~before[a]);

  ASSERT_EQ(AllowFlashErase(0), 0u);
  FlashVerifyReport report;
  EXPECT_EQ(WriteFlashImage(0, image, &report), 0u)
      << report.mismatches << " bytes differ, first at 0x" << std::hex << report.firstAddress;

  const std::vector<uint8_t> after = FlashFile("strict.flash");
  ASSERT_EQ(after.size(), FlashSize);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin())) << "lower half holds the image";
  EXPECT_TRUE(std::equal(before.begin() + FlashHalfSize, before.end(), after.begin() + FlashHalfSize))
      << "upper half holds its former content";

  TFlashBuf loaded{};
  ReadFlashImage(0, loaded);
  EXPECT_EQ(loaded, image);

  EXPECT_EQ(WriteFlashImage(0, image), static_cast<uint32_t>(EACCES)) << "the permission was used up";
}

TEST_F(StrictCardSave, CardThatFailsItsIdentityQueryIsLeftAloneAndStaysArmed) {
  const std::vector<uint8_t> before = FlashFile("silent.flash");
  ASSERT_EQ(before.size(), FlashSize);
  AllowFlashErase(1);
  EXPECT_EQ(WriteFlashImage(1, TFlashBuf{}), static_cast<uint32_t>(ENXIO));
  EXPECT_EQ(FlashFile("silent.flash"), before);
  EXPECT_TRUE(EraseAllowed[1]);
}

// The card's faults as NUVRAX_CARDS switches them on, in real time: a stuck
// bit fails the save with its address, and an identity query that fails now
// and then stops the next save before it touches the card.
TEST_F(StrictCardSave, AWornCardIsNeverTakenForSaved) {
  const std::vector<uint8_t> before = FlashFile("worn.flash");
  ASSERT_EQ(before.size(), FlashSize);
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(~before[a]);
  image[0x0100] = 0xFE;  // needs the stuck bit 0 programmed

  AllowFlashErase(2);
  FlashVerifyReport report;
  // The save's two identity queries answer (before and after the reads of the upper half).
  EXPECT_EQ(WriteFlashImage(2, image, &report), static_cast<uint32_t>(EIO));
  EXPECT_EQ(report.mismatches, 1u);
  EXPECT_EQ(report.firstAddress, 0x0100u);
  const std::vector<uint8_t> after = FlashFile("worn.flash");
  ASSERT_EQ(after.size(), FlashSize);
  EXPECT_EQ(after[0x0100], 0xFF);
  EXPECT_TRUE(std::equal(before.begin() + FlashHalfSize, before.end(), after.begin() + FlashHalfSize));

  AllowFlashErase(2);
  EXPECT_EQ(WriteFlashImage(2, image, &report), static_cast<uint32_t>(EIO));  // the third fails
  EXPECT_FALSE(report.flashTouched);
  EXPECT_EQ(FlashFile("worn.flash"), after);
  EXPECT_TRUE(EraseAllowed[2]);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const TempStateHome home;
  const TempFolder temp("erase-test");
  folder = temp.path();
  // A device ID wider than 16 bits: the card must still accept the guard words.
  const std::string cards = "sim,Strict,0x1234A," + (folder / "strict.flash").string() + ";sim,Silent,0x2A," +
                            (folder / "silent.flash").string() + ",fail-identity;sim,Worn,0x2B," +
                            (folder / "worn.flash").string() + ",flaky-identity=3,stuck=0x0100:0x01";
  setenv("NUVRAX_CARDS", cards.c_str(), 1);
  if (CountCards() != 2) return 2;  // also creates the flash files

  return RUN_ALL_TESTS();
}
