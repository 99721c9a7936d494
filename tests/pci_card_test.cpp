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
#include <filesystem>
#include <fstream>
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
                                    Root(), problems);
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
    PciCard card(Root(), address);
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
  auto cards = nuvrax::OpenCardList("pci,0000:04:00.0;pci-ids,1234:5678;pci-ids,dead:beef;pci-ids,zz", Root(),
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
  cards = nuvrax::OpenCardList("pci-ids,1234:5678", (root_ / "nothing").string(), problems);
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
      {{.address = "0000:07:00.0", .resourceFile = false}, EIO, "libpci cannot describe it", "readable"},
  };
  for (const Case& c : cases) Add(c.device);
  for (const Case& c : cases) {
    const std::string& address = c.device.address;
    std::vector<std::string> problems;
    auto cards = nuvrax::OpenCardList("pci," + address, Root(), problems);
    ASSERT_EQ(cards.size(), 1u);
    ::testing::internal::CaptureStderr();
    CardIdentity identity;
    errno = 0;
    EXPECT_FALSE(cards[0]->Identify(identity)) << address;
    EXPECT_EQ(errno, c.error) << address;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("card " + address + ": "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(c.fix), std::string::npos) << said;
    EXPECT_EQ(cards[0]->Read32(FlashDataRegister), 0xFFFFFFFFu) << address;
    EXPECT_FALSE(cards[0]->Write32(FlashAddressRegister, 0)) << address;
    if (c.device.fileSize) {
      EXPECT_EQ(Bar3(address), std::vector<uint8_t>(*c.device.fileSize, Filler)) << "nothing written";
    }
  }
}

TEST_F(FakeBus, AMissingCardFailsUntilItAppears) {
  PciCard card(Root(), {0, 3, 0, 0});
  ::testing::internal::CaptureStderr();
  CardIdentity identity;
  errno = 0;
  EXPECT_FALSE(card.Identify(identity));
  EXPECT_EQ(errno, ENODEV);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no PCI device at this address"), std::string::npos);
  EXPECT_EQ(card.Read32(FlashDataRegister), 0xFFFFFFFFu);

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
    PciCard card(Root(), {0, 3, 0, 0});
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
  PciCard card(Root(), {0, 3, 0, 0});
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
  PciCard card(Root(), {0, 3, 0, 0});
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
      "sim,Bench,7," + (root_ / "sim.flash").string() + ",untimed;pci,0000:03:00.0;pci,0000:04:00.0", Root(), problems);
  ASSERT_EQ(cards.size(), 3u);
  CardIdentity identity;
  ASSERT_TRUE(cards[2]->Identify(identity));

  struct Said {
    int32_t card;
    std::string text;
  };
  std::vector<Said> said;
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
        PciCard card(Root(), {0, 3, 0, 0});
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
        PciCard card(Root(), {0, 3, 0, 0});
        raise(SIGBUS);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
