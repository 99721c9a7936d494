// Real cards against a PCI bus built in a temporary folder the way sysfs lays
// it out: libpci reads the tree, and a regular file stands in for each BAR 3
// resource file (a regular file maps like one). Covers finding and numbering
// the cards, the identity query and its failures, where register accesses
// land, and a card that vanishes while mapped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/messages.h"
#include "nuvrax/open_cards.h"
#include "nuvrax/pci_bus.h"
#include "nuvrax/pci_card.h"
#include "tests/support/fake_pci_bus.h"

namespace {

namespace fs = std::filesystem;
using fake_pci_bus::FakeBus;
using fake_pci_bus::FakeDevice;
using fake_pci_bus::Filler;
using fake_pci_bus::IoBar;
using nuvrax::CardDevice;
using nuvrax::CardIdentity;
using nuvrax::PciAddress;
using nuvrax::PciCard;

std::string Name(CardDevice& card) {
  CardIdentity identity;
  return card.Identify(identity) ? identity.name : "(identity failed)";
}

// The card at `address`, opened on its own, whose identity query was refused
// with `error`, and what the library said meanwhile on standard error.
struct Refusal {
  std::unique_ptr<CardDevice> card;
  std::string said;
};
Refusal RefusedIdentity(const nuvrax::SysfsTree& tree, const std::string& address, int error) {
  std::vector<std::string> problems;
  auto cards = nuvrax::OpenCardList("pci," + address, tree, problems);
  EXPECT_EQ(cards.size(), 1u) << address;
  if (cards.size() != 1) return {};
  ::testing::internal::CaptureStderr();
  CardIdentity identity;
  errno = 0;
  EXPECT_FALSE(cards[0]->Identify(identity)) << address;
  EXPECT_EQ(errno, error) << address;
  return {std::move(cards[0]), ::testing::internal::GetCapturedStderr()};
}

TEST_F(FakeBus, CardsAreNumberedByEntryThenByAddressWithinAScan) {
  // Created out of order, so directory order cannot pass for address order.
  Add({.address = "0000:0a:00.0"});
  Add({.address = "0001:00:00.0"});
  Add({.address = "0000:03:00.1", .device = 0x5679});
  Add({.address = "0000:03:00.0"});
  Add({.address = "0000:02:00.0", .vendor = 0x8086, .device = 0x1234});
  Add({.address = "0000:04:00.0", .device = 0x9999});
  const std::string flash = (root_ / "sim.flash").string();

  std::vector<std::string> problems;
  auto cards = nuvrax::OpenCardList("pci,02:00.0;pci-ids,1234:5678,1234:5679;sim,Bench,7," + flash +
                                        ",untimed;pci,0000:09:00.0",
                                    Tree(), problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::vector<std::string> names;
  for (auto& card : cards) names.push_back(Name(*card));
  EXPECT_EQ(names, (std::vector<std::string>{"0000:02:00.0", "0000:03:00.0", "0000:03:00.1", "0000:0a:00.0",
                                             "0001:00:00.0", "Bench", "(identity failed)"}));
}

TEST_F(FakeBus, IdentityIsThePciDeviceIdAndTheAddress) {
  Add({.address = "0000:03:00.0", .device = 0x5678});
  Add({.address = "0000:05:01.2", .vendor = 0xABCD, .device = 0xFFFE});
  for (const auto& [address, id] : {std::pair<PciAddress, uint32_t>{{0, 3, 0, 0}, 0x5678},
                                    std::pair<PciAddress, uint32_t>{{0, 5, 1, 2}, 0xFFFE}}) {
    PciCard card(Tree(), address);
    CardIdentity identity;
    ASSERT_TRUE(card.Identify(identity));
    EXPECT_EQ(identity.deviceId, id);
    EXPECT_EQ(identity.name, nuvrax::FormatPciAddress(address));
  }
}

TEST_F(FakeBus, ScanProblemsAndDuplicatesAreReportedAndSkipped) {
  Add({.address = "0000:03:00.0"});
  Add({.address = "0000:04:00.0"});
  std::vector<std::string> problems;
  auto cards = nuvrax::OpenCardList("pci,0000:04:00.0;pci-ids,1234:5678;pci-ids,dead:beef;pci-ids,zz", Tree(),
                                    problems);
  ASSERT_EQ(cards.size(), 2u) << "0000:04:00.0 once, then 0000:03:00.0";
  EXPECT_EQ(Name(*cards[0]), "0000:04:00.0");
  EXPECT_EQ(Name(*cards[1]), "0000:03:00.0");
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("entry 4 \"pci-ids,zz\""), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("\"pci-ids,1234:5678\": 0000:04:00.0 is listed already; entry skipped"),
            std::string::npos)
      << problems[1];
  EXPECT_NE(problems[2].find("\"pci-ids,dead:beef\": no PCI device with these IDs"), std::string::npos)
      << problems[2];

  problems.clear();
  cards = nuvrax::OpenCardList("pci-ids,1234:5678", nuvrax::MadeUpTree((root_ / "nothing").string()), problems);
  EXPECT_TRUE(cards.empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("cannot list the PCI devices under"), std::string::npos) << problems[0];
}

TEST_F(FakeBus, AnUnusableDeviceFailsItsIdentityWithTheReasonAndTheFix) {
  struct Case {
    FakeDevice device;
    int error;
    const char* says;
    const char* fix;
  };
  const Case cases[] = {
      {{.address = "0000:01:00.0", .flags = std::nullopt}, ENXIO, "has no BAR 3", "lspci"},
      {{.address = "0000:02:00.0", .flags = IoBar}, ENXIO, "I/O port range, not memory", "lspci"},
      {{.address = "0000:03:00.0", .barSize = 0x78}, ENXIO, "only 0x78 bytes long", "lspci"},
      {{.address = "0000:04:00.0", .fileSize = 0x78}, ENXIO, "shorter than the card's registers", "lspci"},
      {{.address = "0000:05:00.0", .fileSize = std::nullopt}, ENOENT, "cannot open", "no mapping"},
      {{.address = "0000:06:00.0", .command = 0x0004}, EIO, "not enabled", "0000:06:00.0/enable"},
      {{.address = "0000:09:00.0", .command = 0x0004, .enable = "0"}, EIO, "not enabled", "echo 1 > "},
      // The kernel counts it enabled already: writing 1 to enable would change nothing.
      {{.address = "0000:08:00.0", .command = 0x0004, .enable = "1"}, EIO, "/enable reads 1: the kernel counts it "
       "enabled already, so writing 1 there changes nothing", "setpci -s 0000:08:00.0 COMMAND=0x2:0x2, or turn it off "
       "and on again with: echo 0 > "},
      {{.address = "0000:0a:00.0", .command = 0x0004, .enable = "2"}, EIO, "/enable reads 2: the kernel counts it",
       "setpci -s 0000:0a:00.0 COMMAND=0x2:0x2"},
      {{.address = "0000:07:00.0", .resourceFile = false}, EIO, "libpci cannot describe it", "readable"},
  };
  for (const Case& c : cases) Add(c.device);
  for (const Case& c : cases) {
    const std::string& address = c.device.address;
    const auto [card, said] = RefusedIdentity(Tree(), address, c.error);
    ASSERT_TRUE(card);
    EXPECT_NE(said.find("card " + address + ": "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(c.fix), std::string::npos) << said;
    EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu) << address;
    EXPECT_FALSE(card->Write32(FlashAddressRegister, 0)) << address;
    if (c.device.fileSize) {
      EXPECT_EQ(Bar3(address), std::vector<uint8_t>(*c.device.fileSize, Filler)) << "nothing written";
    }
  }
}

// A device that is not ours alone, not where sysfs says, or not answering is
// refused at its identity query with the reason, and nothing is written: not
// to its registers, not to any file a resource3 leads to.
TEST_F(FakeBus, ADeviceNotOursOrNotAnsweringIsRefusedWithItsReasonAndNothingWritten) {
  constexpr uint64_t ResourceUnset = 0x20000000;
  struct Case {
    FakeDevice device;
    int error;
    const char* says;
    const char* fix;
  };
  const Case cases[] = {
      {{.address = "0000:01:00.0", .configAllOnes = true}, ENODEV, "reads vendor ID 0xFFFF instead of 0x1234",
       "seated and powered"},
      {{.address = "0000:02:00.0", .bar3Register = 0}, ENODEV,
       "BAR 3 register holds 0x0, not the address the kernel gave it (the card was reset)", "seated and powered"},
      {{.address = "0000:04:00.0", .barStart = 0}, ENXIO, "could not give its BAR 3 an address", "journalctl -k"},
      {{.address = "0000:05:00.0", .flags = fake_pci_bus::MemoryBar | ResourceUnset}, ENXIO,
       "could not give its BAR 3 an address", "journalctl -k"},
      {{.address = "0000:06:00.0", .driver = "vfio-pci"}, EBUSY, "the kernel driver 'vfio-pci' owns it",
       "echo 0000:06:00.0 > /sys/bus/pci/drivers/vfio-pci/unbind"},
      {{.address = "0000:07:00.0", .driver = "uio_pci_generic"}, EBUSY, "driver 'uio_pci_generic' owns it",
       "/sys/bus/pci/drivers/uio_pci_generic/unbind"},
  };
  for (const Case& c : cases) Add(c.device);
  for (const Case& c : cases) {
    const std::string& address = c.device.address;
    const auto [card, said] = RefusedIdentity(Tree(), address, c.error);
    ASSERT_TRUE(card);
    EXPECT_NE(said.find("card " + address + ": "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(c.fix), std::string::npos) << said;
    EXPECT_EQ(said.find("iomem"), std::string::npos) << "no advice to weaken the kernel's protection: " << said;
    errno = 0;
    EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu) << address;
    EXPECT_EQ(errno, ENODEV) << address;
    EXPECT_FALSE(card->Write32(FlashAddressRegister, 0)) << address;
    EXPECT_FALSE(card->Write32(FlashEraseRegister, 0)) << address;
    EXPECT_EQ(Bar3(address), std::vector<uint8_t>(0x1000, Filler)) << address << ": nothing written";
  }
}

// The register window is mapped only from the kernel's own resource file: a
// link is never followed, and a plain file is taken only in a made-up tree
// asked for by name.
TEST_F(FakeBus, AResourceFileThatIsNotTheKernelsIsRefusedAndNotWritten) {
  Add({.address = "0000:03:00.0"});
  Add({.address = "0000:04:00.0"});
  const fs::path elsewhere = root_ / "precious.file";
  std::ofstream(elsewhere, std::ios::binary) << std::string(0x1000, static_cast<char>(Filler));
  fs::remove(Resource3("0000:03:00.0"));
  fs::create_symlink(elsewhere, Resource3("0000:03:00.0"));
  fs::create_hard_link(elsewhere, Dir("0000:04:00.0") / "elsewhere");
  fs::remove(Resource3("0000:04:00.0"));
  fs::create_hard_link(elsewhere, Resource3("0000:04:00.0"));

  struct Case {
    nuvrax::SysfsTree tree;
    PciAddress address;
    int error;
    const char* says;
  };
  const Case cases[] = {
      {Tree(), {0, 3, 0, 0}, ELOOP, "resource3 is a symbolic link, not the kernel's resource file"},
      {Tree(), {0, 4, 0, 0}, EPERM, "resource3 is not the kernel's resource file"},
      {nuvrax::SysfsTree{Root(), false}, {0, 3, 0, 0}, ELOOP, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    PciCard card(c.tree, c.address);
    ::testing::internal::CaptureStderr();
    CardIdentity identity;
    errno = 0;
    EXPECT_FALSE(card.Identify(identity));
    EXPECT_EQ(errno, c.error);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_FALSE(card.Write32(FlashDataRegister, 0x12345678));
  }
  std::ifstream file(elsewhere, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {}), std::vector<uint8_t>(0x1000, Filler))
      << "nothing written through a link";

  // The machine's tree maps only sysfs files: a plain file is not one.
  Add({.address = "0000:05:00.0"});
  PciCard card(nuvrax::SysfsTree{Root(), false}, {0, 5, 0, 0});
  ::testing::internal::CaptureStderr();
  CardIdentity identity;
  errno = 0;
  EXPECT_FALSE(card.Identify(identity));
  EXPECT_EQ(errno, EPERM);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("not a file of sysfs"), std::string::npos) << said;
  EXPECT_NE(said.find("nothing was written"), std::string::npos) << said;
  EXPECT_FALSE(card.Write32(FlashDataRegister, 0x12345678));
  EXPECT_EQ(Bar3("0000:05:00.0"), std::vector<uint8_t>(0x1000, Filler));
}

// A BAR smaller than a page lies within the page the kernel maps at its
// address's offset: the registers are written there, and nowhere else.
TEST_F(FakeBus, ABarSmallerThanAPageIsReachedAtItsOffsetInThePage) {
  constexpr uint64_t InPage = 0x80;
  Add({.address = "0000:03:00.0", .barSize = 0x80, .barStart = fake_pci_bus::BarStart + InPage});
  PciCard card(Tree(), {0, 3, 0, 0});
  CardIdentity identity;
  ASSERT_TRUE(card.Identify(identity));
  const uint32_t first = EraseGuardFirstWord(identity.deviceId);
  EXPECT_TRUE(card.Write32(FlashDataRegister, 0xA5));
  EXPECT_TRUE(card.Write32(FlashEraseRegister, first));
  std::vector<uint8_t> expected(0x1000, Filler);
  for (uint32_t i = 0; i < 4; ++i) {
    expected[InPage + FlashDataRegister + i] = static_cast<uint8_t>(0xA5u >> (8 * i));
    expected[InPage + FlashEraseRegister + i] = static_cast<uint8_t>(first >> (8 * i));
  }
  EXPECT_EQ(Bar3("0000:03:00.0"), expected) << "the guard word lands in BAR 3, not at page+0x78";
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xA5u);
}

// An all-ones read is data only from a card that is still there: the same
// value from a card whose config space no longer answers makes the card lost,
// with ENODEV, until an identity query finds it again. Writes whose read-back
// is all ones are judged the same way.
TEST_F(FakeBus, AllOnesCountAsDataOnlyFromACardConfirmedPresent) {
  Add({.address = "0000:03:00.0"});
  PciCard card(Tree(), {0, 3, 0, 0});
  CardIdentity identity;
  ASSERT_TRUE(card.Identify(identity));
  const auto configBytes = [this] {
    std::ifstream file(Config("0000:03:00.0"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  };
  const std::string goodConfig = configBytes();
  const auto setConfig = [this](const std::string& bytes) {
    std::ofstream(Config("0000:03:00.0"), std::ios::binary) << bytes;
  };

  ::testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_TRUE(card.Write32(FlashDataRegister, 0xFFFFFFFF)) << "the card answers: all ones is the value";
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(errno, 0) << "real all ones leave errno alone";

  setConfig(std::string(goodConfig.size(), '\xFF'));  // the card stops answering
  EXPECT_EQ(card.Read32(FlashAddressRegister), 0xEEEEEEEEu) << "a read that is not all ones is not checked";
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ENODEV);

  setConfig(goodConfig);  // answers again, but the transfer must not go on
  errno = 0;
  EXPECT_EQ(card.Read32(FlashAddressRegister), 0xFFFFFFFFu) << "lost until found again";
  EXPECT_EQ(errno, ENODEV);
  EXPECT_FALSE(card.Write32(FlashAddressRegister, 0x1234));
  EXPECT_FALSE(card.Write32(FlashEraseRegister, 0x1234));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("card 0000:03:00.0: its registers stopped answering (they read all ones and its config "
                      "space reads vendor ID 0xFFFF instead of 0x1234)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("stopped answering"), said.rfind("stopped answering")) << "said once: " << said;
  std::vector<uint8_t> expected(0x1000, Filler);
  for (uint32_t i = 0; i < 4; ++i) expected[FlashDataRegister + i] = 0xFF;
  EXPECT_EQ(Bar3("0000:03:00.0"), expected) << "nothing written while lost";

  ASSERT_TRUE(card.Identify(identity));
  EXPECT_TRUE(card.Write32(FlashAddressRegister, 0x1234));
  EXPECT_EQ(card.Read32(FlashAddressRegister), 0x1234u);

  // The read-back of a write: all ones from a card that was reset (its BAR
  // register cleared) is a write that went nowhere.
  std::string reset = goodConfig;
  std::fill(reset.begin() + 0x1C, reset.begin() + 0x20, '\0');
  setConfig(reset);
  ::testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_FALSE(card.Write32(FlashDataRegister, 0xFFFFFFFF));
  EXPECT_EQ(errno, ENODEV);
  const std::string resetSaid = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(resetSaid.find("its BAR 3 register holds 0x0, not the address the kernel gave it"), std::string::npos)
      << resetSaid;
  EXPECT_FALSE(card.Identify(identity)) << "a reset card is not found until the kernel restores it";
  setConfig(goodConfig);
  EXPECT_TRUE(card.Identify(identity));
}

// A card that is not in D0 ignores its registers, which read all ones,
// while its config space answers (a config read from sysfs even wakes a card
// in D3cold for a moment). It is refused at its identity query with its
// power state and how to keep it on, and never read: its registers hold
// something other than all ones, which a read would return.
TEST_F(FakeBus, ACardNotInD0IsRefusedWithItsPowerStateAndNeverRead) {
  struct Case {
    FakeDevice device;
    const char* says;
    const char* fix;
  };
  const Case cases[] = {
      // A driver left it in D3hot on unbind; the kernel and the card agree.
      {{.address = "0000:01:00.0", .powerState = "D3hot", .capabilityState = 3, .powerControl = "on"},
       "it is in power state D3hot, where it ignores its registers (a driver may have left it so)",
       "remove it and rescan the bus: echo 1 > "},
      // Runtime power management on, as without the package's udev rule.
      {{.address = "0000:02:00.0", .powerState = "D3cold", .capabilityState = 0, .powerControl = "auto",
        .registerFill = 0xFF},
       "it is in power state D3cold, where it ignores its registers (the kernel's runtime power management "
       "powered it down: its power/control is 'auto')",
       "udev rule described in the README (Real cards on Linux), or now, as root: echo on > "},
      // A kernel without power_state: the capability in config space tells.
      {{.address = "0000:03:00.0", .capabilityState = 3}, "it is in power state D3hot", "power/control"},
      {{.address = "0000:04:00.0", .powerState = "unknown", .capabilityState = 2}, "it is in power state D2",
       "power/control"},
  };
  for (const Case& c : cases) Add(c.device);
  for (const Case& c : cases) {
    const std::string& address = c.device.address;
    SCOPED_TRACE(address);
    const auto [card, said] = RefusedIdentity(Tree(), address, EIO);
    ASSERT_TRUE(card);
    EXPECT_NE(said.find("card " + address + ": " + c.says), std::string::npos) << said;
    EXPECT_NE(said.find(c.fix), std::string::npos) << said;
    EXPECT_NE(said.find(Dir(address).string() + "/power/control"), std::string::npos) << said;
    errno = 0;
    EXPECT_EQ(card->Read32(FlashDataRegister), 0xFFFFFFFFu) << "never read";
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(card->Write32(FlashAddressRegister, 0));
    EXPECT_EQ(Bar3(address), std::vector<uint8_t>(0x1000, c.device.registerFill)) << "nothing written";
  }

  // Woken, it is found on its next identity query.
  SetPowerState("0000:01:00.0", "D0");
  SetCapabilityState("0000:01:00.0", 0);
  PciCard card(Tree(), {0, 1, 0, 0});
  CardIdentity identity;
  ASSERT_TRUE(card.Identify(identity));
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xEEEEEEEEu);
}

// A card that drops out of D0 while it is used reads all ones: it is lost, as
// a card gone silent is, with its power state named, until an identity query
// finds it awake again. Whether the kernel says so in power_state or only the
// card in its capability.
TEST_F(FakeBus, ACardThatFallsAsleepWhileMappedIsLost) {
  struct Case {
    const char* what;
    FakeDevice device;
    PciAddress at;
  };
  const Case cases[] = {
      {"power_state", {.address = "0000:03:00.0", .powerState = "D0", .capabilityState = 0}, {0, 3, 0, 0}},
      {"capability alone", {.address = "0000:04:00.0", .capabilityState = 0}, {0, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& address = c.device.address;
    Add(c.device);
    PciCard card(Tree(), c.at);
    CardIdentity identity;
    ASSERT_TRUE(card.Identify(identity));
    ASSERT_TRUE(card.Write32(FlashAddressRegister, 0x1234));

    const auto sleep = [&](bool asleep) {
      if (c.device.powerState) SetPowerState(address, asleep ? "D3hot" : "D0");
      SetCapabilityState(address, asleep ? 3 : 0);
    };
    sleep(true);
    FillRegisters(address, 0xFF);
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);
    EXPECT_EQ(errno, ENODEV) << "not data: the card is lost";
    EXPECT_FALSE(card.Write32(FlashAddressRegister, 0x5678)) << "nothing written while lost";
    EXPECT_FALSE(card.Identify(identity)) << "refused while asleep";
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("card " + address + ": its registers stopped answering (they read all ones and it is in "
                        "power state D3hot"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("echo on > " + Dir(address).string() + "/power/control"), std::string::npos) << said;
    EXPECT_EQ(Bar3(address), std::vector<uint8_t>(0x1000, 0xFF));

    sleep(false);
    FillRegisters(address, Filler);
    ASSERT_TRUE(card.Identify(identity));
    EXPECT_TRUE(card.Write32(FlashAddressRegister, 0x1234));
    EXPECT_EQ(card.Read32(FlashAddressRegister), 0x1234u);
  }
}

// Behind a bridge that translates addresses, BAR 3's register holds the bus
// address, not the CPU address sysfs gives. The card is used all the same; a
// reset (the register cleared) or another card (another address) is still
// lost.
TEST_F(FakeBus, ACardBehindATranslatingBridgeIsUsedAndStillLostWhenResetOrReplaced) {
  constexpr uint64_t CpuAddress = 0x600000000;
  constexpr uint32_t BusAddress = 0xC0000000;
  Add({.address = "0000:03:00.0", .barStart = CpuAddress, .bar3Register = BusAddress});
  PciCard card(Tree(), {0, 3, 0, 0});
  CardIdentity identity;
  ASSERT_TRUE(card.Identify(identity));
  errno = 0;
  EXPECT_TRUE(card.Write32(FlashDataRegister, 0xFFFFFFFF));
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu) << "all ones from the present card is data";
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(card.Write32(FlashAddressRegister, 0x1234));
  EXPECT_EQ(card.Read32(FlashAddressRegister), 0x1234u);

  const auto setBar3Register = [this](uint32_t value) {
    std::fstream config(Config("0000:03:00.0"), std::ios::binary | std::ios::in | std::ios::out);
    config.seekp(0x1C);
    for (int i = 0; i < 4; ++i) config.put(static_cast<char>(value >> (8 * i)));
  };
  struct Change {
    uint32_t bar3;
    const char* says;
  };
  for (const Change& c : {Change{0, "its BAR 3 register holds 0x0, not the address the kernel gave it (the card was "
                                    "reset)"},
                          Change{0xD0000000, "its BAR 3 register holds 0xD0000000, not 0xC0000000 as when the card "
                                             "was found (the card was reset or replaced)"}}) {
    setBar3Register(c.bar3);
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);
    EXPECT_EQ(errno, ENODEV) << c.says;
    EXPECT_FALSE(card.Identify(identity)) << c.says;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    setBar3Register(BusAddress);
    ASSERT_TRUE(card.Identify(identity));
    ASSERT_TRUE(card.Write32(FlashDataRegister, 0xFFFFFFFF));
  }
}

TEST_F(FakeBus, AMissingCardFailsUntilItAppears) {
  PciCard card(Tree(), {0, 3, 0, 0});
  ::testing::internal::CaptureStderr();
  CardIdentity identity;
  errno = 0;
  EXPECT_FALSE(card.Identify(identity));
  EXPECT_EQ(errno, ENODEV);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no PCI device at this address"), std::string::npos);
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(card.Slot(), "0000:03:00.0") << "where it sits is known though it does not answer";

  Add({.address = "0000:03:00.0"});
  ASSERT_TRUE(card.Identify(identity)) << "found on the next identity query";
  EXPECT_TRUE(card.Write32(FlashDataRegister, 0x5A));
  EXPECT_EQ(card.Read32(FlashDataRegister), 0x5Au);
}

// Permission is tested as a user without rights to resource3; under root that
// user is "nobody", in a child process.
TEST_F(FakeBus, PermissionDeniedNamesTheUdevRule) {
  Add({.address = "0000:03:00.0"});
  const auto tryIdentity = [this] {
    PciCard card(Tree(), {0, 3, 0, 0});
    CardIdentity identity;
    ::testing::internal::CaptureStderr();
    errno = 0;
    const bool ok = card.Identify(identity);
    const int error = errno;
    const std::string said = ::testing::internal::GetCapturedStderr();
    return !ok && error == EACCES && said.find("udev rule") != std::string::npos;
  };
  if (geteuid() != 0) {
    fs::permissions(Resource3("0000:03:00.0"), fs::perms::owner_read);
    EXPECT_TRUE(tryIdentity());
    return;
  }
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::others_read);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    _exit(tryIdentity() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FakeBus, RegisterAccessesAreWholeWordsAtTheirOffsets) {
  Add({.address = "0000:03:00.0"});
  PciCard card(Tree(), {0, 3, 0, 0});
  CardIdentity identity;
  ASSERT_TRUE(card.Identify(identity));

  const std::pair<uint32_t, uint32_t> writes[] = {
      {FlashAddressRegister, 0x80123456}, {FlashDataRegister, 0x000000A5}, {FlashEraseRegister, 0xC1EA5AFE}};
  for (const auto& [offset, value] : writes) EXPECT_TRUE(card.Write32(offset, value));
  std::vector<uint8_t> expected(0x1000, Filler);
  for (const auto& [offset, value] : writes) {
    for (uint32_t i = 0; i < 4; ++i) expected[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  EXPECT_EQ(Bar3("0000:03:00.0"), expected);

  // What the card puts in its registers is what the reads return.
  const int fd = open(Resource3("0000:03:00.0").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint8_t words[12] = {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24};
  ASSERT_EQ(pwrite(fd, words, sizeof words, FlashAddressRegister), static_cast<ssize_t>(sizeof words));
  close(fd);
  EXPECT_EQ(card.Read32(FlashAddressRegister), 0x04030201u);
  EXPECT_EQ(card.Read32(FlashDataRegister), 0x14131211u);
  EXPECT_EQ(card.Read32(FlashEraseRegister), 0x24232221u);
}

TEST_F(FakeBus, ACardThatVanishesWhileMappedReadsAsAllOnes) {
  Add({.address = "0000:03:00.0"});
  PciCard card(Tree(), {0, 3, 0, 0});
  CardIdentity identity;
  ASSERT_TRUE(card.Identify(identity));
  ASSERT_TRUE(card.Write32(FlashDataRegister, 0x42));

  // Accessing a shared mapping past the end of its file raises SIGBUS, as an
  // access to a removed card does.
  fs::resize_file(Resource3("0000:03:00.0"), 0);
  ::testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_FALSE(card.Write32(FlashAddressRegister, 0x1234));
  EXPECT_FALSE(card.Write32(FlashEraseRegister, 0x1234));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("stopped answering"), std::string::npos) << said;
  EXPECT_EQ(said.find("stopped answering"), said.rfind("stopped answering")) << "said once: " << said;

  fs::resize_file(Resource3("0000:03:00.0"), 0x1000);
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu) << "left alone until it is found again";
  ASSERT_TRUE(card.Identify(identity));
  EXPECT_TRUE(card.Write32(FlashDataRegister, 0x42));
  EXPECT_EQ(card.Read32(FlashDataRegister), 0x42u);
}

// What a real card says names it by its address and carries its number in
// the card list, so that a program can put it beside that card: a card that
// cannot be used says so at its identity query, one that vanishes while mapped
// at the access that faults.
TEST_F(FakeBus, ACardsMessagesCarryItsNumberInTheList) {
  Add({.address = "0000:03:00.0", .command = 0x0004});
  Add({.address = "0000:04:00.0"});
  std::vector<std::string> problems;
  auto cards = nuvrax::OpenCardList(
      "sim,Bench,7," + (root_ / "sim.flash").string() + ",untimed;pci,0000:03:00.0;pci,0000:04:00.0", Tree(), problems);
  ASSERT_EQ(cards.size(), 3u);
  CardIdentity identity;
  ASSERT_TRUE(cards[2]->Identify(identity));

  struct Said {
    int32_t card;
    std::string text;
  };
  std::vector<Said> said;
  // What earlier tests of this process said without a handler is kept for
  // the first one: hand it to one that drops it, so that only this test's
  // messages are counted, whatever ran before.
  nuvrax::HandMessagesTo([](void*, int32_t, const char*, size_t) {}, nullptr);
  nuvrax::HandMessagesTo(
      [](void* context, int32_t card, const char* text, size_t length) {
        static_cast<std::vector<Said>*>(context)->push_back(Said{card, std::string(text, length)});
      },
      &said);
  struct Restore {
    ~Restore() { nuvrax::HandMessagesTo(nullptr, nullptr); }
  } restore;

  EXPECT_FALSE(cards[1]->Identify(identity));
  fs::resize_file(Resource3("0000:04:00.0"), 0);
  EXPECT_EQ(cards[2]->Read32(FlashDataRegister), 0xFFFFFFFFu);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].card, 1);
  EXPECT_EQ(said[0].text.rfind("card 0000:03:00.0: the device is not enabled", 0), 0u) << said[0].text;
  EXPECT_EQ(said[1].card, 2);
  EXPECT_EQ(said[1].text.rfind("card 0000:04:00.0: its registers stopped answering", 0), 0u) << said[1].text;
}

// The library's SIGBUS handler must not swallow faults that are not its own.
TEST_F(FakeBus, OtherSigbusFaultsAreNotSwallowed) {
  // A fresh process, so that the handlers are installed in the test's order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Add({.address = "0000:03:00.0"});
  const std::string path = (root_ / "plain.file").string();
  std::ofstream(path) << std::string(4096, 'x');

  // A fault in the program's own mapping still ends it with SIGBUS. (A
  // handler that swallowed it would make the fault repeat forever: the alarm
  // ends that.)
  EXPECT_EXIT(
      {
        alarm(10);
        PciCard card(Tree(), {0, 3, 0, 0});
        CardIdentity identity;
        if (!card.Identify(identity)) _exit(2);
        const int fd = open(path.c_str(), O_RDWR);
        auto* map = static_cast<volatile uint32_t*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(fd, 0) != 0) _exit(2);
        std::printf("%u", map[0]);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");

  // A handler the program had before still gets SIGBUS.
  EXPECT_EXIT(
      {
        alarm(10);
        std::signal(SIGBUS, [](int) { _exit(3); });
        PciCard card(Tree(), {0, 3, 0, 0});
        raise(SIGBUS);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
