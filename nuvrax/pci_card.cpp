#include "nuvrax/pci_card.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/bus_fault.h"
#include "nuvrax/pci_bus.h"
#include "platform/system_error.h"

namespace nuvrax {
namespace {

// The card's registers end with FlashEraseRegister; a BAR 3 shorter than
// this is not a Quillfer card's.
constexpr size_t RegisterWindowBytes = FlashEraseRegister + sizeof(uint32_t);  // 0x7C

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

const char* const NotOurCard =
    "check that the address or IDs in the card list name a Quillfer card (lspci -D -nn)";

}  // namespace

PciCard::PciCard(std::string sysfsRoot, const PciAddress& address, int32_t number)
    : sysfsRoot_(std::move(sysfsRoot)), address_(address), name_(FormatPciAddress(address)), number_(number) {
  InstallBusFaultHandler();
}

PciCard::~PciCard() { Unmap(); }

bool PciCard::Fail(int error, const std::string& what, const std::string& fix) {
  Unmap();
  Say(number_, "card " + name_ + ": " + what + "; " + fix);
  errno = error;
  return false;
}

void PciCard::Unmap() {
  if (registers_ == nullptr) return;
  const int savedErrno = errno;
  munmap(const_cast<uint32_t*>(registers_), RegisterWindowBytes);
  registers_ = nullptr;
  errno = savedErrno;
}

// Looks at the device as libpci describes it, then maps BAR 3 unless it is
// mapped already.
bool PciCard::Prepare() {
  examined_ = true;
  std::vector<PciDeviceInfo> found;
  std::string problem;
  if (!FindPciDevice(sysfsRoot_, address_, found, problem)) {
    return Fail(ENODEV, problem, "check that " + sysfsRoot_ + " is the PCI bus in sysfs (NUVRAX_SYSFS)");
  }
  if (found.empty()) {
    return Fail(ENODEV, "there is no PCI device at this address",
                "check the address with lspci -D; a card that was removed needs to be put back "
                "(and the bus rescanned: echo 1 > /sys/bus/pci/rescan, as root)");
  }
  const PciDeviceInfo& device = found.front();
  if (!device.unreadable.empty()) {
    return Fail(EIO, "libpci cannot describe it (" + device.unreadable + ")",
                "check that the device's sysfs files are readable");
  }
  driver_ = device.driver;
  switch (device.bar3) {
    case BarKind::Missing:
      return Fail(ENXIO, "it has no BAR 3", NotOurCard);
    case BarKind::Io:
      return Fail(ENXIO, "its BAR 3 is an I/O port range, not memory", NotOurCard);
    case BarKind::Memory:
      if (device.bar3Size < RegisterWindowBytes) {
        return Fail(ENXIO,
                    "its BAR 3 is only " + Hex(device.bar3Size) + " bytes long, the card's registers need " +
                        Hex(RegisterWindowBytes),
                    NotOurCard);
      }
      break;
  }
  if (!device.memoryEnabled) {
    return Fail(EIO, "the device is not enabled (it does not answer memory accesses)",
                "enable it as root with: echo 1 > " + sysfsRoot_ + "/devices/" + name_ + "/enable");
  }
  deviceId_ = device.id.device;
  return registers_ != nullptr || Map();
}

bool PciCard::Map() {
  const std::string path = sysfsRoot_ + "/devices/" + name_ + "/resource3";
  // Registers must be mapped uncached: the plain resource3 file (unlike
  // resource3_wc) always is, and O_SYNC asks for it where the flag decides.
  const int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const std::string what = "cannot open " + path + " (" + SystemErrorText(error) + ")";
    if (error == EACCES || error == EPERM) {
      return Fail(error, what,
                  "run as root, or let your group in with the udev rule described in the README "
                  "(Real cards on Linux)");
    }
    if (error == ENOENT) {
      return Fail(error, what, "the kernel offers no mapping of this BAR; " + std::string(NotOurCard));
    }
    return Fail(error, what, "check the file and its permissions");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(RegisterWindowBytes)) {
    close(fd);
    return Fail(ENXIO, path + " is shorter than the card's registers (" + Hex(RegisterWindowBytes) + " bytes)",
                NotOurCard);
  }
  void* map = mmap(nullptr, RegisterWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  close(fd);
  if (map == MAP_FAILED) {
    const std::string what = "cannot map " + path + " (" + SystemErrorText(error) + ")";
    if (error == EINVAL) {
      const std::string holder = driver_.empty() ? "a kernel driver" : "the kernel driver '" + driver_ + "'";
      const std::string unbind =
          driver_.empty() ? "unbind the driver"
                          : "unbind it (as root: echo " + name_ + " > /sys/bus/pci/drivers/" + driver_ + "/unbind)";
      return Fail(error, what + ": " + holder + " has claimed the BAR for itself",
                  unbind + ", or boot with iomem=relaxed");
    }
    if (error == EPERM) {
      return Fail(error, what + ": the kernel is locked down (usually because Secure Boot is on) and "
                               "keeps user programs away from PCI BARs",
                  "turn lockdown off (for example by disabling Secure Boot) to use the card from here");
    }
    return Fail(error, what, "check that the device is a PCI memory BAR the kernel lets users map");
  }
  registers_ = static_cast<volatile uint32_t*>(map);
  return true;
}

bool PciCard::Ready() {
  if (registers_ != nullptr) return true;
  if (!examined_) return Prepare();
  errno = ENODEV;
  return false;
}

// The mapping faulted: the card is gone or a kernel driver took it back. Say
// so once and stop touching it until the next identity query.
void PciCard::Lost() {
  Unmap();
  Say(number_, "card " + name_ +
                   ": its registers stopped answering (SIGBUS): the card was removed or a kernel driver took it; "
                   "it reads as 0xFFFFFFFF until it is found again");
  errno = ENODEV;
}

bool PciCard::Identify(CardIdentity& identity) {
  if (!Prepare()) return false;
  identity.deviceId = deviceId_;
  identity.name = name_;
  return true;
}

uint32_t PciCard::Read32(uint32_t offset) {
  if (!Ready()) return NoAnswerRegisterValue;
  uint32_t value = NoAnswerRegisterValue;
  if (!GuardedLoad32(registers_ + offset / sizeof(uint32_t), value)) {
    Lost();
    return NoAnswerRegisterValue;
  }
  return value;
}

bool PciCard::Write32(uint32_t offset, uint32_t value) {
  if (!Ready()) return false;
  volatile uint32_t* const reg = registers_ + offset / sizeof(uint32_t);
  if (!GuardedStore32(reg, value)) {
    Lost();
    return false;
  }
  // PCI writes are posted: the store may still be on its way when it returns,
  // and the utility times its waits from our return. A read from the same
  // device cannot overtake the write, so reading the register back returns
  // only once the write has reached the card. The erase register is the
  // exception: the card must receive its two guard words back to back and
  // cancels the erase on any access in between, a read included. Posted
  // writes keep their order, so the second guard word still follows the
  // first, and the pause after the erase is seconds long: neither needs a read.
  if (offset == FlashEraseRegister) return true;
  uint32_t echo = 0;
  if (!GuardedLoad32(reg, echo)) {
    Lost();
    return false;
  }
  return true;
}

}  // namespace nuvrax
