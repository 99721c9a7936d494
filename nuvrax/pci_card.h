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
// present: in power state D0, its vendor ID read from its config space (not
// the kernel's cached copy) and its BAR 3 register there still holding the
// value it held when the card was found, as the kernel itself checks a
// device. (That value is a bus address, which differs from the CPU address
// sysfs gives wherever a bridge translates addresses.) A card found missing,
// asleep, or whose mapping faulted, is lost: it reads as 0xFFFFFFFF with
// errno ENODEV and its writes fail until a later identity query succeeds.
// Reads that are not all ones cost nothing more.
//
// A card that is not in D0 ignores its registers while its config space
// still answers: in D3hot because a driver left it there, in D3cold because
// the kernel's runtime power management powered it down (a config read from
// sysfs wakes it for a moment, which is why config space alone cannot tell).
// Its power state is read (sysfs power_state, or the power-management
// capability in config space where that file is missing) before the card is
// mapped and whenever it reads all ones; a card not in D0 is refused at its
// identity query with its state and what to do, and never read.
#pragma once

#include <cstdint>
#include <optional>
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
  std::string Slot() const override { return name_; }

  const PciAddress& Address() const { return address_; }

 private:
  bool Prepare();
  // What a sleeping card's state is and how to wake it; empty when the card
  // is in D0, or its state cannot be told. `kernelSays` is sysfs's
  // power_state, read before anything reads config space (a config read
  // through sysfs wakes a card in D3cold for a moment); none when missing.
  struct Sleep {
    std::string state;  // "D3hot", "D3cold", ...
    std::string why;
    std::string fix;
  };
  Sleep Asleep(const std::optional<std::string>& kernelSays);
  std::optional<std::string> KernelPowerState() const;
  bool Map();
  bool OpenConfig();
  bool Ready();
  // Whether the device still answers as itself; `why` says how it does not.
  bool Present(std::string& why);
  // An all-ones value from the card: data if the device is present, else the
  // card is lost. errno is left alone when it is data.
  bool AllOnesIsData();
  std::string EnableAdvice() const;
  bool Fail(int error, const std::string& what, const std::string& fix);
  // `fix`: what to do about it; empty for the advice for a card gone silent.
  void Lost(const std::string& how, const std::string& fix = {});
  void Unmap();
  std::string DevicePath(const char* file) const;

  SysfsTree tree_;
  PciAddress address_;
  std::string name_;
  int32_t number_;
  uint16_t vendorId_ = 0;
  uint16_t deviceId_ = 0;
  uint64_t bar3Start_ = 0;  // the CPU address sysfs gives for BAR 3
  // The BAR 3 register (a bus address) when the card was found at bar3Start_;
  // 0 until then.
  uint64_t bar3Register_ = 0;
  bool examined_ = false;
  int configFd_ = -1;               // the device's config space, while mapped
  void* mapping_ = nullptr;         // from the start of the page that holds BAR 3
  size_t mappingBytes_ = 0;
  volatile uint32_t* registers_ = nullptr;  // BAR 3 from its offset 0, while mapped
};

}  // namespace nuvrax
