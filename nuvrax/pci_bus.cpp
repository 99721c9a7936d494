#include "nuvrax/pci_bus.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>

extern "C" {
#include <pci/pci.h>
}

namespace nuvrax {
namespace {

// libpci reports a fatal problem (an unreadable directory, a device without
// its vendor file) through an error callback that must not return. Ours
// leaves through the jump that Guarded() set up, so one odd device or a
// missing tree becomes an error message instead of the end of the process.
thread_local jmp_buf* libpciEscape = nullptr;
thread_local char libpciMessage[512];

// libpci's error hook is typed as never returning, which only the GNU form of
// the attribute expresses in the function's type.
__attribute__((noreturn)) void OnLibpciError(char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(libpciMessage, sizeof libpciMessage, format, args);
  va_end(args);
  longjmp(*libpciEscape, 1);
}

// Warnings (a config space that cannot be read, which libpci then reads as
// all ones) and debugging output say nothing the checks below do not.
void OnLibpciNotice(char* /*format*/, ...) {}

// Runs a few libpci calls; false when libpci gave up. The jump skips only
// libpci's frames and the call's, which must hold nothing to destroy.
template <typename Call>
bool Guarded(const Call& call) {
  jmp_buf escape;
  jmp_buf* const outer = libpciEscape;
  if (setjmp(escape) != 0) {
    libpciEscape = outer;
    return false;
  }
  libpciEscape = &escape;
  call();
  libpciEscape = outer;
  return true;
}

struct Wanted {
  std::optional<PciAddress> address;
  std::vector<PciId> ids;
};

struct AccessDeleter {
  void operator()(pci_access* access) const { pci_cleanup(access); }
};

BarKind KindOfBar3(const pci_dev* device, unsigned known) {
  if (device->size[3] == 0) return BarKind::Missing;
  if ((known & PCI_FILL_IO_FLAGS) != 0) {
    if ((device->flags[3] & PCI_IORESOURCE_MEM) != 0) return BarKind::Memory;
    if ((device->flags[3] & PCI_IORESOURCE_IO) != 0) return BarKind::Io;
    return BarKind::Missing;
  }
  return (device->base_addr[3] & PCI_BASE_ADDRESS_SPACE_IO) != 0 ? BarKind::Io : BarKind::Memory;
}

// The driver the device's `driver` link names. libpci leaves out a link it
// cannot follow to the end; a driver is bound all the same.
std::string BoundDriver(const std::string& sysfsRoot, const PciAddress& address) {
  const std::string link = sysfsRoot + "/devices/" + FormatPciAddress(address) + "/driver";
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  const std::string path(target, static_cast<size_t>(length));
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

PciDeviceInfo Describe(const std::string& sysfsRoot, pci_dev* device) {
  PciDeviceInfo info;
  info.address = PciAddress{static_cast<uint32_t>(device->domain), device->bus, device->dev, device->func};
  constexpr int wanted = PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_SIZES | PCI_FILL_IO_FLAGS | PCI_FILL_DRIVER;
  unsigned known = 0;
  uint16_t command = 0;
  const char* driver = nullptr;
  if (!Guarded([&] {
        known = static_cast<unsigned>(pci_fill_info(device, wanted));
        command = pci_read_word(device, PCI_COMMAND);
        driver = pci_get_string_property(device, PCI_FILL_DRIVER);
      })) {
    info.unreadable = libpciMessage;
    return info;
  }
  info.id = PciId{device->vendor_id, device->device_id};
  info.bar3 = KindOfBar3(device, known);
  info.bar3Size = device->size[3];
  info.bar3Start = device->base_addr[3] & PCI_ADDR_MEM_MASK;
  // The kernel's resource flags, as sysfs's resource file gives them: a BAR
  // it could not place in the address space is flagged unset or disabled.
  constexpr uint64_t ResourceUnset = 0x20000000;
  constexpr uint64_t ResourceDisabled = 0x10000000;
  const bool flagged = (known & PCI_FILL_IO_FLAGS) != 0 && (device->flags[3] & (ResourceUnset | ResourceDisabled)) != 0;
  info.bar3Unassigned = info.bar3 == BarKind::Memory && (info.bar3Start == 0 || flagged);
  info.memoryEnabled = (command & PCI_COMMAND_MEMORY) != 0;
  if (driver != nullptr) {
    info.driver = driver;
  } else {
    info.driver = BoundDriver(sysfsRoot, info.address);
  }
  return info;
}

bool Matches(pci_access* access, pci_dev* device, const Wanted& wanted) {
  std::vector<pci_filter> filters;
  pci_filter filter;
  if (wanted.address) {
    pci_filter_init(access, &filter);
    filter.domain = static_cast<int>(wanted.address->domain);
    filter.bus = wanted.address->bus;
    filter.slot = wanted.address->device;
    filter.func = wanted.address->function;
    filters.push_back(filter);
  }
  for (const PciId& id : wanted.ids) {
    pci_filter_init(access, &filter);
    filter.vendor = id.vendor;
    filter.device = id.device;
    filters.push_back(filter);
  }
  for (pci_filter& f : filters) {
    int match = 0;
    // Matching by ID reads the device's IDs; one whose IDs cannot be read
    // is not a card we were asked for.
    if (Guarded([&] { match = pci_filter_match(&f, device); }) && match) return true;
  }
  return false;
}

bool Find(const std::string& sysfsRoot, const Wanted& wanted, std::vector<PciDeviceInfo>& found,
          std::string& problem) {
  found.clear();
  const std::unique_ptr<pci_access, AccessDeleter> access(pci_alloc());
  access->method = PCI_ACCESS_SYS_BUS_PCI;
  access->error = OnLibpciError;
  access->warning = OnLibpciNotice;
  access->debug = OnLibpciNotice;
  std::string name = "sysfs.path";
  std::string value = sysfsRoot;
  if (pci_set_param(access.get(), name.data(), value.data()) != 0) {
    problem = "this libpci cannot read a sysfs tree";
    return false;
  }
  pci_access* const a = access.get();
  if (!Guarded([a] {
        pci_init(a);
        pci_scan_bus(a);
      })) {
    problem = "cannot list the PCI devices under '" + sysfsRoot + "': " + libpciMessage;
    return false;
  }
  for (pci_dev* device = a->devices; device != nullptr; device = device->next) {
    if (Matches(a, device, wanted)) found.push_back(Describe(sysfsRoot, device));
  }
  std::sort(found.begin(), found.end(),
            [](const PciDeviceInfo& x, const PciDeviceInfo& y) { return x.address < y.address; });
  return true;
}

}  // namespace

bool FindPciDevices(const std::string& sysfsRoot, const std::vector<PciId>& ids,
                    std::vector<PciDeviceInfo>& found, std::string& problem) {
  return Find(sysfsRoot, Wanted{std::nullopt, ids}, found, problem);
}

bool FindPciDevice(const std::string& sysfsRoot, const PciAddress& address,
                   std::vector<PciDeviceInfo>& found, std::string& problem) {
  return Find(sysfsRoot, Wanted{address, {}}, found, problem);
}

}  // namespace nuvrax
