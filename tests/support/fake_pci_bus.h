// A PCI bus built in a temporary folder the way sysfs lays it out: libpci
// reads the tree, and a regular file stands in for each BAR 3 resource file (a
// regular file maps like one).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "nuvrax/pci_bus.h"
#include "tests/support/temp_folder.h"

namespace fake_pci_bus {

namespace fs = std::filesystem;

constexpr uint64_t BarStart = 0xFE000000;
constexpr uint64_t MemoryBar = 0x40200;  // the kernel's flags for a 32-bit memory BAR
constexpr uint64_t IoBar = 0x40101;
constexpr uint8_t Filler = 0xEE;

struct FakeDevice {
  std::string address;
  uint16_t vendor = 0x1234;
  uint16_t device = 0x5678;
  std::optional<uint64_t> flags = MemoryBar;  // BAR 3; none when it is not implemented
  uint64_t barSize = 0x1000;
  std::optional<size_t> fileSize = 0x1000;  // resource3; none when it does not exist
  uint16_t command = 0x0006;                // memory space and bus master enabled
  bool resourceFile = true;
  uint64_t barStart = BarStart;             // where the kernel placed BAR 3
  std::optional<uint32_t> bar3Register = {};// config space's BAR 3; none: barStart, as a present card has it
  std::string driver = {};                  // the kernel driver bound to it; empty: none
  bool configAllOnes = false;               // config space reads all ones, as a card that is gone
  std::optional<std::string> powerState = {};    // sysfs power_state ("D0", "D3hot", ...); none: no such file
  std::optional<uint8_t> capabilityState = {};   // the PM capability's PowerState (0-3); none: no capability
  std::optional<std::string> powerControl = {};  // power/control ("on", "auto"); none: no such file
  std::optional<std::string> enable = {};        // sysfs enable ("0", "1"); none: no such file
  uint8_t registerFill = Filler;                 // what resource3 holds; 0xFF: what a card asleep reads as
};

// Where the made-up config space keeps its power-management capability.
constexpr uint8_t PowerCapabilityAt = 0x40;

class FakeBus : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "devices"); }

  fs::path Dir(const std::string& address) const { return root_ / "devices" / address; }
  fs::path Resource3(const std::string& address) const { return Dir(address) / "resource3"; }
  std::string Root() const { return root_.string(); }
  // The tree as the library's tests ask for it: a made-up one, by name.
  nuvrax::SysfsTree Tree() const { return nuvrax::MadeUpTree(Root()); }
  fs::path Config(const std::string& address) const { return Dir(address) / "config"; }

  void Add(const FakeDevice& d) {
    const fs::path dir = Dir(d.address);
    fs::create_directories(dir);
    char text[80];
    std::snprintf(text, sizeof text, "0x%04x\n", d.vendor);
    std::ofstream(dir / "vendor") << text;
    std::snprintf(text, sizeof text, "0x%04x\n", d.device);
    std::ofstream(dir / "device") << text;
    std::ofstream(dir / "class") << "0x078000\n";
    if (d.resourceFile) {
      std::ofstream resource(dir / "resource");
      for (int bar = 0; bar < 7; ++bar) {
        const bool used = bar == 3 && d.flags;
        const uint64_t start = used ? d.barStart : 0;
        const uint64_t end = used ? d.barStart + d.barSize - 1 : 0;
        std::snprintf(text, sizeof text, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(end), static_cast<unsigned long long>(used ? *d.flags : 0));
        resource << text;
      }
    }
    uint8_t config[256] = {};
    config[0] = static_cast<uint8_t>(d.vendor);
    config[1] = static_cast<uint8_t>(d.vendor >> 8);
    config[2] = static_cast<uint8_t>(d.device);
    config[3] = static_cast<uint8_t>(d.device >> 8);
    config[4] = static_cast<uint8_t>(d.command);
    config[5] = static_cast<uint8_t>(d.command >> 8);
    const uint32_t bar3 = d.bar3Register.value_or(static_cast<uint32_t>(d.barStart));
    for (int i = 0; i < 4; ++i) config[0x1C + i] = static_cast<uint8_t>(bar3 >> (8 * i));
    if (d.capabilityState) {
      config[0x06] |= 0x10;  // the status register: a capability list follows
      config[0x34] = PowerCapabilityAt;
      config[PowerCapabilityAt] = 0x01;  // power management, the last in the list
      config[PowerCapabilityAt + 4] = *d.capabilityState;
    }
    if (d.configAllOnes) std::fill(std::begin(config), std::end(config), uint8_t{0xFF});
    if (!d.driver.empty()) {
      fs::create_directories(root_ / "drivers" / d.driver);
      fs::create_directory_symlink("../../drivers/" + d.driver, dir / "driver");
    }
    std::ofstream(dir / "config", std::ios::binary).write(reinterpret_cast<const char*>(config), sizeof config);
    if (d.powerState) std::ofstream(dir / "power_state") << *d.powerState << "\n";
    if (d.powerControl) {
      fs::create_directories(dir / "power");
      std::ofstream(dir / "power" / "control") << *d.powerControl << "\n";
    }
    if (d.enable) std::ofstream(dir / "enable") << *d.enable << "\n";
    if (d.fileSize) {
      std::ofstream(Resource3(d.address), std::ios::binary) << std::string(*d.fileSize, static_cast<char>(d.registerFill));
      fs::permissions(Resource3(d.address), fs::perms::owner_read | fs::perms::owner_write);  // as sysfs has it
    }
  }

  // Changes what a device's power_state says, as the kernel would.
  void SetPowerState(const std::string& address, const std::string& state) const {
    std::ofstream(Dir(address) / "power_state") << state << "\n";
  }
  // Changes the PM capability's PowerState of a device added with one.
  void SetCapabilityState(const std::string& address, uint8_t state) const {
    std::fstream config(Config(address), std::ios::binary | std::ios::in | std::ios::out);
    config.seekp(PowerCapabilityAt + 4);
    config.put(static_cast<char>(state));
  }
  // Fills a device's registers, as a card that stops answering reads.
  void FillRegisters(const std::string& address, uint8_t byte) const {
    const auto size = static_cast<size_t>(fs::file_size(Resource3(address)));
    std::fstream file(Resource3(address), std::ios::binary | std::ios::in | std::ios::out);
    file << std::string(size, static_cast<char>(byte));
  }

  std::vector<uint8_t> Bar3(const std::string& address) const {
    std::ifstream file(Resource3(address), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {});
  }

  const TempFolder temp_{"pcibus"};
  const fs::path root_ = temp_.path();
};

}  // namespace fake_pci_bus
