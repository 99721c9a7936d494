// A real card on the PCI bus, reached through its BAR 3 resource file in
// sysfs (ROOT/devices/DDDD:BB:DD.F/resource3) mapped into the process.
//
// Nothing is opened when the card is created from the configuration: the
// device is examined with libpci and BAR 3 is mapped on first use, which is
// the first identity query (or a register access, if one comes first). Every
// identity query examines the device again, so a card that was removed,
// disabled or taken by a kernel driver meanwhile fails its query, and a card
// that came back is mapped afresh. A failed query sets errno and says what is
// wrong and how to fix it (messages.h: on standard error, or to the program),
// naming the card by its address and by its number in the card list; a card
// that failed, or whose mapping faulted, reads as 0xFFFFFFFF until a later
// identity query succeeds.
#pragma once

#include <cstdint>
#include <string>

#include "nuvrax/card_device.h"
#include "nuvrax/messages.h"
#include "nuvrax/pci_address.h"

namespace nuvrax {

class PciCard final : public CardDevice {
 public:
  // `number` is the card's number in the library's list, for its messages;
  // NoCard for a card that is not in the list.
  PciCard(std::string sysfsRoot, const PciAddress& address, int32_t number = NoCard);
  ~PciCard() override;
  PciCard(const PciCard&) = delete;
  PciCard& operator=(const PciCard&) = delete;

  // The device ID is the PCI device ID; the name is the PCI address.
  bool Identify(CardIdentity& identity) override;
  uint32_t Read32(uint32_t offset) override;
  bool Write32(uint32_t offset, uint32_t value) override;

  const PciAddress& Address() const { return address_; }

 private:
  bool Prepare();
  bool Map();
  bool Ready();
  bool Fail(int error, const std::string& what, const std::string& fix);
  void Lost();
  void Unmap();

  std::string sysfsRoot_;
  PciAddress address_;
  std::string name_;
  int32_t number_;
  std::string driver_;  // the kernel driver bound at the last examination
  uint16_t deviceId_ = 0;
  bool examined_ = false;
  volatile uint32_t* registers_ = nullptr;  // BAR 3 from offset 0, while mapped
};

}  // namespace nuvrax
