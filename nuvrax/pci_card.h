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
// naming the card by its address and by its number in the card list.
//
// A card is used only when it is ours alone to use: no kernel driver bound
// to it, BAR 3 placed in the address space by the kernel, mapped from the
// resource file of sysfs (or of a made-up tree asked for by name), exactly
// where it lies within its page.
//
// A PCI Express read that nobody answers returns all ones, which a byte read
// would take for an erased byte. So a 32-bit all-ones value, read or read
// back after a write, counts as data only once the device is confirmed
// present: its vendor ID read from its config space (not the kernel's cached
// copy) and its BAR 3 register there still holding the address sysfs gives,
// as the kernel itself checks a device. A card found missing, or whose
// mapping faulted, is lost: it reads as 0xFFFFFFFF with errno ENODEV and its
// writes fail until a later identity query succeeds. Reads that are not all
// ones cost nothing more.
#pragma once

#include <cstdint>
#include <string>

#include "nuvrax/card_device.h"
#include "nuvrax/messages.h"
#include "nuvrax/pci_address.h"
#include "nuvrax/pci_bus.h"

namespace nuvrax {

class PciCard final : public CardDevice {
 public:
  // `number` is the card's number in the library's list, for its messages;
  // NoCard for a card that is not in the list.
  PciCard(SysfsTree tree, const PciAddress& address, int32_t number = NoCard);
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
  bool OpenConfig();
  bool Ready();
  // Whether the device still answers as itself; `why` says how it does not.
  bool Present(std::string& why);
  // An all-ones value from the card: data if the device is present, else the
  // card is lost. errno is left alone when it is data.
  bool AllOnesIsData();
  bool Fail(int error, const std::string& what, const std::string& fix);
  void Lost(const std::string& how);
  void Unmap();
  std::string DevicePath(const char* file) const;

  SysfsTree tree_;
  PciAddress address_;
  std::string name_;
  int32_t number_;
  uint16_t vendorId_ = 0;
  uint16_t deviceId_ = 0;
  uint64_t bar3Start_ = 0;  // the address sysfs gives for BAR 3
  bool examined_ = false;
  int configFd_ = -1;               // the device's config space, while mapped
  void* mapping_ = nullptr;         // from the start of the page that holds BAR 3
  size_t mappingBytes_ = 0;
  volatile uint32_t* registers_ = nullptr;  // BAR 3 from its offset 0, while mapped
};

}  // namespace nuvrax
