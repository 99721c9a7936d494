// Where a device sits on the PCI bus and what it says it is. Card numbers
// follow address order within a scan, so addresses compare field by field.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nuvrax {

struct PciAddress {
  uint32_t domain = 0;  // at most 0x7FFFFFFF
  uint8_t bus = 0;
  uint8_t device = 0;    // 0-0x1F
  uint8_t function = 0;  // 0-7

  auto operator<=>(const PciAddress&) const = default;
};

// The kernel's spelling, as in /sys/bus/pci/devices: "0000:03:00.0".
inline std::string FormatPciAddress(const PciAddress& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", static_cast<unsigned>(a.domain),
                unsigned{a.bus}, unsigned{a.device}, unsigned{a.function});
  return text;
}

struct PciId {
  uint16_t vendor = 0;
  uint16_t device = 0;

  bool operator==(const PciId&) const = default;
};

}  // namespace nuvrax
