#include "nuvrax/pci_card.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/bus_fault.h"
#include "platform/system_error.h"

namespace nuvrax {
namespace {

// The card's registers end with FlashEraseRegister; a BAR 3 shorter than
// this is not a Quillfer card's.
constexpr size_t RegisterWindowBytes = FlashEraseRegister + sizeof(uint32_t);  // 0x7C

// Where config space holds what the presence check reads.
constexpr off_t ConfigVendorId = 0x00;
constexpr off_t ConfigBar3 = 0x1C;  // BAR 4 (0x20) holds the upper half of a 64-bit BAR 3
constexpr uint32_t BarTypeMask = 0x6;
constexpr uint32_t BarType64 = 0x4;
constexpr uint32_t BarAddressMask = ~uint32_t{0xF};
constexpr uint16_t NoDeviceVendorId = 0xFFFF;

// Where config space says the device's power state: the capability list
// (when the status register flags one) and in it the power-management
// capability, whose control register holds the state in its low two bits.
constexpr off_t ConfigStatus = 0x06;
constexpr uint16_t StatusCapabilityList = 0x10;
constexpr off_t ConfigCapabilityPointer = 0x34;
constexpr uint8_t FirstCapabilityAt = 0x40;  // after the standard header
constexpr uint8_t PowerManagementCapability = 0x01;
constexpr off_t PowerControlInCapability = 4;
constexpr uint16_t PowerStateMask = 0x3;
constexpr int MostCapabilities = 48;  // (256 - 64) / 4: a longer list loops

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

const char* const NotOurCard =
    "check that the address or IDs in the card list name a Quillfer card (lspci -D -nn)";

const char* const StoppedAnswering =
    "it reads as 0xFFFFFFFF until it is found again; check that it is seated and powered, then run the "
    "transfer again";

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool ReadConfig(int fd, off_t at, void* into, size_t bytes) {
  for (;;) {
    const ssize_t got = pread(fd, into, bytes, at);
    if (got == static_cast<ssize_t>(bytes)) return true;
    if (got >= 0 || errno != EINTR) return false;
  }
}

// A small sysfs attribute's text without its line break; none when it cannot
// be read (a kernel too old to have it, among others).
std::optional<std::string> ReadAttribute(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[64];
  ssize_t got = 0;
  do {
    got = read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got < 0) return std::nullopt;
  std::string value(text, static_cast<size_t>(got));
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0) value.pop_back();
  return value;
}

// The states power_state names, as the kernel writes them.
bool IsPowerState(const std::string& state) {
  return state == "D0" || state == "D1" || state == "D2" || state == "D3hot" || state == "D3cold";
}

// The state the power-management capability in config space holds; empty
// when the device has none or config space cannot be read. The field cannot
// say D3cold: a device there does not answer config reads at all.
std::string CapabilityPowerState(int configFd) {
  uint16_t status = 0;
  uint8_t at = 0;
  if (!ReadConfig(configFd, ConfigStatus, &status, sizeof status) || status == 0xFFFF ||
      (status & StatusCapabilityList) == 0 || !ReadConfig(configFd, ConfigCapabilityPointer, &at, sizeof at)) {
    return {};
  }
  for (int hops = 0; hops < MostCapabilities && at >= FirstCapabilityAt; ++hops) {
    at &= 0xFC;
    uint8_t header[2] = {};  // the capability's ID, then where the next one is
    if (!ReadConfig(configFd, at, header, sizeof header)) return {};
    if (header[0] == PowerManagementCapability) {
      uint16_t control = 0;
      if (!ReadConfig(configFd, at + PowerControlInCapability, &control, sizeof control)) return {};
      static const char* const names[] = {"D0", "D1", "D2", "D3hot"};
      return names[control & PowerStateMask];
    }
    at = header[1];
  }
  return {};
}

}  // namespace

PciCard::PciCard(SysfsTree tree, const PciAddress& address, int32_t number)
    : tree_(std::move(tree)), address_(address), name_(FormatPciAddress(address)), number_(number) {}

PciCard::~PciCard() { Unmap(); }

std::string PciCard::DevicePath(const char* file) const { return tree_.root + "/devices/" + name_ + "/" + file; }

bool PciCard::Fail(int error, const std::string& what, const std::string& fix) {
  Unmap();
  Say(number_, "card " + name_ + ": " + what + "; " + fix);
  errno = error;
  return false;
}

void PciCard::Unmap() {
  const int savedErrno = errno;
  if (mapping_ != nullptr) munmap(mapping_, mappingBytes_);
  if (configFd_ >= 0) close(configFd_);
  mapping_ = nullptr;
  registers_ = nullptr;
  configFd_ = -1;
  errno = savedErrno;
}

// Looks at the device as libpci describes it, then maps BAR 3 unless it is
// mapped already, and makes sure the device answers as itself.
bool PciCard::Prepare() {
  examined_ = true;
  // Before libpci reads config space, which would wake a card in D3cold.
  const std::optional<std::string> kernelPowerState = KernelPowerState();
  std::vector<PciDeviceInfo> found;
  std::string problem;
  if (!FindPciDevice(tree_.root, address_, found, problem)) {
    return Fail(ENODEV, problem, "check that " + tree_.root + " is the PCI bus in sysfs (NUVRAX_SYSFS)");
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
  // A driver owns the device, whatever it is: vfio-pci may have handed it to
  // a virtual machine, uio to another program. Writing its registers from
  // here would fight that owner.
  if (!device.driver.empty()) {
    return Fail(EBUSY, "the kernel driver '" + device.driver + "' owns it",
                "if the card is not in use there, unbind it (as root: echo " + name_ + " > /sys/bus/pci/drivers/" +
                    device.driver + "/unbind)");
  }
  if (device.bar3Unassigned) {
    return Fail(ENXIO, "the kernel could not give its BAR 3 an address (it is unassigned)",
                "look for the card in the kernel's log (journalctl -k | grep " + name_ +
                    "); moving it to another slot or letting the firmware assign PCI resources may help");
  }
  if (!device.memoryEnabled) {
    return Fail(EIO, "the device is not enabled (it does not answer memory accesses)", EnableAdvice());
  }
  const bool moved = device.bar3Start != bar3Start_ || device.id.vendor != vendorId_;
  if (registers_ != nullptr && moved) Unmap();
  // Placed anew: its BAR 3 register is learnt anew too.
  if (moved) bar3Register_ = 0;
  vendorId_ = device.id.vendor;
  deviceId_ = device.id.device;
  bar3Start_ = device.bar3Start;
  if (configFd_ < 0 && !OpenConfig()) return false;
  // Never mapped, never read while asleep: every read would be all ones.
  if (const Sleep sleep = Asleep(kernelPowerState); !sleep.state.empty()) return Fail(EIO, sleep.why, sleep.fix);
  if (registers_ == nullptr && !Map()) return false;
  std::string why;
  if (!Present(why)) {
    return Fail(ENODEV, "it does not answer: " + why,
                "check that it is seated and powered (lspci -vv -s " + name_ + " shows it as the kernel sees it)");
  }
  return true;
}

bool PciCard::OpenConfig() {
  const std::string path = DevicePath("config");
  configFd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (configFd_ >= 0) return true;
  const int error = errno;
  return Fail(error, "cannot open " + path + " (" + SystemErrorText(error) + ")",
              "check that the device's sysfs files are readable");
}

bool PciCard::Map() {
  const std::string path = DevicePath("resource3");
  // Registers must be mapped uncached: the plain resource3 file (unlike
  // resource3_wc) always is, and O_SYNC asks for it where the flag decides.
  // Never through a link: sysfs has none there.
  const int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC | O_NOFOLLOW);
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
    if (error == ELOOP) {
      return Fail(error, path + " is a symbolic link, not the kernel's resource file", "nothing was written to it");
    }
    return Fail(error, what, "check the file and its permissions");
  }
  struct stat st {};
  struct statfs fs {};
  const bool described = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0;
  const bool onSysfs = described && fs.f_type == SYSFS_MAGIC;
  // Outside sysfs only a made-up tree's own plain file will do: not a device,
  // not a file linked in from elsewhere.
  if (!described || !S_ISREG(st.st_mode) || (!onSysfs && (!tree_.madeUp || st.st_nlink != 1))) {
    close(fd);
    return Fail(EPERM,
                path + " is not the kernel's resource file (not a file of sysfs)",
                tree_.madeUp ? "a made-up tree's resource file must be a plain file of its own"
                             : "nothing was written to it; the card list names real cards only under " +
                                   std::string(DefaultSysfsRoot));
  }
  if (st.st_size < static_cast<off_t>(RegisterWindowBytes)) {
    close(fd);
    return Fail(ENXIO, path + " is shorter than the card's registers (" + Hex(RegisterWindowBytes) + " bytes)",
                NotOurCard);
  }
  // The kernel maps whole pages: offset 0 of the file is the start of the
  // page that holds BAR 3, so a BAR smaller than a page lies at its address's
  // offset within that page.
  const size_t inPage = static_cast<size_t>(bar3Start_ % PageSize());
  if (inPage + RegisterWindowBytes > PageSize()) {
    close(fd);
    return Fail(ENXIO, "its BAR 3 at " + Hex(bar3Start_) + " crosses a page boundary", NotOurCard);
  }
  const size_t bytes = inPage + RegisterWindowBytes;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  close(fd);
  if (map == MAP_FAILED) {
    const std::string what = "cannot map " + path + " (" + SystemErrorText(error) + ")";
    if (error == EINVAL) {
      return Fail(error, what + ": a kernel driver has claimed the BAR for itself",
                  "find it with lspci -k -s " + name_ + " and unbind it; the card is used only when no driver "
                  "owns it");
    }
    if (error == EPERM) {
      return Fail(error, what + ": the kernel is locked down (usually because Secure Boot is on) and "
                               "keeps user programs away from PCI BARs",
                  "turn lockdown off (for example by disabling Secure Boot) to use the card from here");
    }
    return Fail(error, what, "check that the device is a PCI memory BAR the kernel lets users map");
  }
  CurrentBusAccess().prepare();
  mapping_ = map;
  mappingBytes_ = bytes;
  registers_ = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(map) + inPage);
  return true;
}

// Memory decoding is off. `enable` reads how many times the kernel counts the
// device enabled; writing 1 there turns decoding on only from 0; otherwise it
// only raises the count, and writing 0 only lowers it until it reaches 0.
std::string PciCard::EnableAdvice() const {
  const std::string enable = DevicePath("enable");
  const std::string count = ReadAttribute(enable).value_or("0");
  if (count == "0") return "enable it as root with: echo 1 > " + enable;
  std::string advice = "its " + enable + " reads " + count +
                       ": the kernel counts it enabled already, so writing 1 there changes nothing; as root, set "
                       "its memory space bit with setpci -s " + name_ + " COMMAND=0x2:0x2";
  if (count == "1") advice += ", or turn it off and on again with: echo 0 > " + enable + "; echo 1 > " + enable;
  return advice;
}

std::optional<std::string> PciCard::KernelPowerState() const {
  const int savedErrno = errno;
  std::optional<std::string> state = ReadAttribute(DevicePath("power_state"));
  errno = savedErrno;
  return state;
}

// power_state says what the kernel last set; kernels without that file leave
// the power-management capability to tell. "unknown" and "error" say nothing
// either, and leave it to the capability as well.
PciCard::Sleep PciCard::Asleep(const std::optional<std::string>& kernelSays) {
  const int savedErrno = errno;
  std::string state = kernelSays && IsPowerState(*kernelSays) ? *kernelSays : CapabilityPowerState(configFd_);
  Sleep sleep;
  if (state.empty() || state == "D0") {
    errno = savedErrno;
    return sleep;
  }
  const std::string control = DevicePath("power/control");
  const bool runtime = ReadAttribute(control).value_or("") == "auto";
  sleep.state = state;
  sleep.why = "it is in power state " + state + ", where it ignores its registers";
  if (runtime) {
    sleep.why += state == "D3cold" ? " (the kernel's runtime power management powered it down: its power/control is "
                                     "'auto')"
                                   : " (runtime power management is on for it: its power/control is 'auto')";
  } else if (state != "D3cold") {
    sleep.why += " (a driver may have left it so)";
  }
  sleep.fix = "keep it powered with the udev rule described in the README (Real cards on Linux), or now, as root: "
              "echo on > " + control;
  if (state != "D3cold") {
    sleep.fix += "; if power_state still says " + state + ", remove it and rescan the bus: echo 1 > " +
                 DevicePath("remove") + "; echo 1 > /sys/bus/pci/rescan";
  }
  errno = savedErrno;
  return sleep;
}

// The kernel's own test of a device that may be gone: config space answers
// with the device's vendor ID, and BAR 3 still holds the address it was
// given (a device reset or replaced meanwhile has lost it). That address is
// the bus's, which a bridge may translate from the CPU's that sysfs gives,
// so it is compared with what the register held when the card was found.
bool PciCard::Present(std::string& why) {
  const int savedErrno = errno;
  uint16_t vendor = NoDeviceVendorId;
  uint32_t low = 0;
  uint32_t high = 0;
  bool read = ReadConfig(configFd_, ConfigVendorId, &vendor, sizeof vendor) &&
              ReadConfig(configFd_, ConfigBar3, &low, sizeof low);
  const bool wide = (low & BarTypeMask) == BarType64;
  if (read && wide) read = ReadConfig(configFd_, ConfigBar3 + 4, &high, sizeof high);
  const uint64_t address = (uint64_t{high} << 32) | (low & BarAddressMask);
  errno = savedErrno;
  if (!read) {
    why = "its config space cannot be read";
  } else if (vendor != vendorId_) {
    why = "its config space reads vendor ID " + Hex(vendor) + " instead of " + Hex(vendorId_);
  } else if (address == 0) {
    why = "its BAR 3 register holds 0x0, not the address the kernel gave it (the card was reset)";
  } else if (bar3Register_ != 0 && address != bar3Register_) {
    why = "its BAR 3 register holds " + Hex(address) + ", not " + Hex(bar3Register_) +
          " as when the card was found (the card was reset or replaced)";
  } else {
    bar3Register_ = address;
    return true;
  }
  return false;
}

bool PciCard::AllOnesIsData() {
  if (const Sleep sleep = Asleep(KernelPowerState()); !sleep.state.empty()) {
    Lost("its registers stopped answering (they read all ones and " + sleep.why + ")",
         "it reads as 0xFFFFFFFF until it is found again; " + sleep.fix + ", then run the transfer again");
    return false;
  }
  std::string why;
  if (Present(why)) return true;
  Lost("its registers stopped answering (they read all ones and " + why + ")");
  return false;
}

bool PciCard::Ready() {
  if (registers_ != nullptr) return true;
  if (!examined_) return Prepare();
  errno = ENODEV;
  return false;
}

// The card stopped answering or its mapping faulted: it was removed, reset,
// powered down, or a kernel driver took it back. Say so once and stop
// touching it until the next identity query.
void PciCard::Lost(const std::string& how, const std::string& fix) {
  Unmap();
  Say(number_, "card " + name_ + ": " + how + "; " + (fix.empty() ? StoppedAnswering : fix));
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
  if (!CurrentBusAccess().load32(registers_ + offset / sizeof(uint32_t), value)) {
    Lost("its registers stopped answering (SIGBUS): the card was removed or a kernel driver took it");
    return NoAnswerRegisterValue;
  }
  if (value == NoAnswerRegisterValue && !AllOnesIsData()) [[unlikely]] return NoAnswerRegisterValue;
  return value;
}

bool PciCard::Write32(uint32_t offset, uint32_t value) {
  if (!Ready()) return false;
  volatile uint32_t* const reg = registers_ + offset / sizeof(uint32_t);
  if (!CurrentBusAccess().store32(reg, value)) {
    Lost("its registers stopped answering (SIGBUS): the card was removed or a kernel driver took it");
    return false;
  }
  // PCI writes are posted: the store may still be on its way when it returns,
  // and the utility times its waits from our return. A read from the same
  // device cannot overtake the write, so reading the register back returns
  // only once the write has reached the card, and an echo of all ones from a
  // card that is no longer there says the write went nowhere. The erase
  // register is the exception: the card must receive its two guard words
  // back to back and cancels the erase on any access in between, a read
  // included. Posted writes keep their order, so the second guard word still
  // follows the first, and the pause after the erase is seconds long: neither
  // needs a read.
  if (offset == FlashEraseRegister) return true;
  uint32_t echo = 0;
  if (!CurrentBusAccess().load32(reg, echo)) {
    Lost("its registers stopped answering (SIGBUS): the card was removed or a kernel driver took it");
    return false;
  }
  if (echo == NoAnswerRegisterValue && !AllOnesIsData()) [[unlikely]] return false;
  return true;
}

}  // namespace nuvrax
