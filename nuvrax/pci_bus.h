// What the PCI bus holds, as pciutils' libpci reads it from a sysfs tree:
// which devices match a card entry, and what their BAR 3 looks like. Only the
// mapping of BAR 3 (pci_card.h) goes past libpci to the resource files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nuvrax/pci_address.h"

namespace nuvrax {

// The sysfs root is a setting of the library so that tests can point it at a
// tree of their own; libpci looks for ROOT/devices/DDDD:BB:DD.F/.
inline constexpr const char* SysfsRootVariable = "NUVRAX_SYSFS";
inline constexpr const char* DefaultSysfsRoot = "/sys/bus/pci";

// Where the PCI devices are described. The machine's tree is sysfs, and a
// card's register window is mapped only from a sysfs file there. A made-up
// tree (a test's, or one named by NUVRAX_SYSFS) is used only where it is asked
// for by name, and only then may its resource files be regular files (never
// links): a made-up tree must never lead to writes into a file elsewhere.
struct SysfsTree {
  std::string root = DefaultSysfsRoot;
  bool madeUp = false;
};

inline SysfsTree MadeUpTree(std::string root) { return SysfsTree{std::move(root), true}; }

enum class BarKind { Missing, Io, Memory };

struct PciDeviceInfo {
  PciAddress address;
  PciId id;
  BarKind bar3 = BarKind::Missing;
  uint64_t bar3Size = 0;
  uint64_t bar3Start = 0;       // the address the kernel gave BAR 3
  bool bar3Unassigned = false;  // the kernel could not give it one (start 0, or flagged unset or disabled)
  bool memoryEnabled = false;  // the command register lets the device answer memory cycles
  std::string driver;          // the kernel driver bound to it, if any
  std::string unreadable;      // why libpci could not describe it; empty when it could
};

// Every device under `sysfsRoot` that carries one of `ids`, in address order.
// False, with `problem` saying why, when libpci cannot read the tree.
bool FindPciDevices(const std::string& sysfsRoot, const std::vector<PciId>& ids,
                    std::vector<PciDeviceInfo>& found, std::string& problem);

// The device at `address`; `found` stays empty when there is none.
bool FindPciDevice(const std::string& sysfsRoot, const PciAddress& address,
                   std::vector<PciDeviceInfo>& found, std::string& problem);

}  // namespace nuvrax
