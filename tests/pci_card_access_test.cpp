// The bus accesses a real card's register writes make, recorded: a write that
// a timed wait follows is flushed by reading the register back; the erase
// register's two guard words reach the card back to back, with nothing between.
#include <gtest/gtest.h>

#include <memory>

#include "hw/card_registers.h"
#include "nuvrax/pci_card.h"
#include "tests/support/fake_pci_bus.h"
#include "tests/support/recording_bus.h"

namespace {

using recording_bus::Access;

class PciCardAccess : public fake_pci_bus::FakeBus {
 protected:
  void SetUp() override {
    FakeBus::SetUp();
    Add({.address = "0000:03:00.0", .device = 0x5678});
    card_ = std::make_unique<nuvrax::PciCard>(Tree(), nuvrax::PciAddress{0, 3, 0, 0});
    // The card must be found before its registers can be used. The record is emptied afterwards,
    // so the tests see only the accesses they make themselves.
    ASSERT_TRUE(card_->Identify(identity_));
    bus_.Accesses().clear();
  }
  // Declared before card_ and so destroyed after it: the recorder outlasts the card.
  recording_bus::RecordingBus bus_;
  std::unique_ptr<nuvrax::PciCard> card_;
  nuvrax::CardIdentity identity_;
};

// PCI writes are posted and may still be on their way when the store returns. Reading from the
// device pushes them through, so a wait timed from then on starts after the write has landed.
TEST_F(PciCardAccess, OnlyWritesBeforeATimedWaitAreReadBack) {
  const uint32_t first = EraseGuardFirstWord(identity_.deviceId);
  EXPECT_TRUE(card_->Write32(FlashAddressRegister, FlashWriteStrobe | 0x1234));
  EXPECT_TRUE(card_->Write32(FlashDataRegister, 0xA5));
  EXPECT_TRUE(card_->Write32(FlashEraseRegister, first));
  EXPECT_TRUE(card_->Write32(FlashEraseRegister, EraseGuardConfirm));
  EXPECT_TRUE(card_->Write32(FlashAddressRegister, 0x7FFF));
  // Five writes make eight accesses: three are read back, the two to the erase register are not.
  // The whole sequence is compared, so a stray load between the guard words fails the test.
  const std::vector<Access> expected = {
      {Access::Store, FlashAddressRegister, FlashWriteStrobe | 0x1234},
      {Access::Load, FlashAddressRegister, FlashWriteStrobe | 0x1234},
      {Access::Store, FlashDataRegister, 0xA5},
      {Access::Load, FlashDataRegister, 0xA5},
      {Access::Store, FlashEraseRegister, first},
      {Access::Store, FlashEraseRegister, EraseGuardConfirm},
      {Access::Store, FlashAddressRegister, 0x7FFF},
      {Access::Load, FlashAddressRegister, 0x7FFF},
  };
  EXPECT_EQ(bus_.Accesses(), expected);
}

TEST_F(PciCardAccess, ReadsAreSingleLoadsAndWritesStillLand) {
  EXPECT_TRUE(card_->Write32(FlashEraseRegister, EraseGuardConfirm));
  EXPECT_EQ(card_->Read32(FlashEraseRegister), EraseGuardConfirm) << "the unflushed write is in the register";
  EXPECT_EQ(card_->Read32(FlashDataRegister), 0xEEEEEEEEu);
  const std::vector<Access> expected = {
      {Access::Store, FlashEraseRegister, EraseGuardConfirm},
      {Access::Load, FlashEraseRegister, EraseGuardConfirm},
      {Access::Load, FlashDataRegister, 0xEEEEEEEE},
  };
  EXPECT_EQ(bus_.Accesses(), expected);
}

}  // namespace
