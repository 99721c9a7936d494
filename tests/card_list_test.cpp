// Reading the library's card list: good entries become cards, every bad entry
// is skipped with a message that names it and says what is wrong.
#include <gtest/gtest.h>

#include "nuvrax/card_list.h"

namespace {

using nuvrax::CardSpec;
using nuvrax::ParseCardList;

// Entries end at ';' or at a newline, and blank ones between separators are dropped without a
// message. Spaces around a field are trimmed but those inside it stay, so " Bench A " becomes
// "Bench A". Device ids may be decimal or 0x-prefixed up to 32 bits, and the flags after the flash
// file may come in any order.
TEST(CardList, ReadsSimulatedCardsInOrder) {
  std::vector<std::string> problems;
  const auto cards = ParseCardList(
      "sim, Bench A ,0x2A,/tmp/a.flash;sim,B,305419896,/tmp/b.flash,untimed\n"
      "\n  sim,C,0xFFFFFFFF,/tmp/c.flash,fail-identity,untimed ;",
      problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].name, "Bench A");
  EXPECT_EQ(cards[0].deviceId, 0x2Au);
  EXPECT_EQ(cards[0].flashPath, "/tmp/a.flash");
  // The first entry has no flags, so these two lines pin the defaults: timed, with a working
  // identity.
  EXPECT_TRUE(cards[0].sim.timed);
  EXPECT_FALSE(cards[0].sim.failIdentity);
  EXPECT_EQ(cards[1].deviceId, 305419896u);
  EXPECT_FALSE(cards[1].sim.timed);
  EXPECT_EQ(cards[2].deviceId, 0xFFFFFFFFu);
  EXPECT_TRUE(cards[2].sim.failIdentity);
  EXPECT_FALSE(cards[2].sim.timed);
}

// Every number in a PCI address or id is hexadecimal without a prefix, in either letter case,
// unlike a simulated card's device id. The domain may be left out and is then 0.
TEST(CardList, ReadsRealCardsByAddressAndByIds) {
  std::vector<std::string> problems;
  const auto cards = ParseCardList(
      "pci,0000:03:00.0; pci , 0a:1F.7 ;pci,7fffffff:FF:00.1\n"
      "pci-ids,1234:5678;pci-ids, abcd:00EF , 1:2",
      problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(cards.size(), 5u);
  using Kind = CardSpec::Kind;
  // The entries reach the top of several ranges: domain 7fffffff, bus FF, device 1F and function
  // 7. One step above most of these is refused in BadEntriesAreSkippedAndReported.
  const nuvrax::PciAddress addresses[] = {{0, 0x03, 0, 0}, {0, 0x0A, 0x1F, 7}, {0x7FFFFFFF, 0xFF, 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cards[i].kind, Kind::PciSlot) << i;
    EXPECT_EQ(cards[i].pciAddress, addresses[i]) << i;
  }
  // Formatting gives one fixed form whatever was typed: "0a:1F.7" comes back in lower case and
  // with its four-digit domain.
  EXPECT_EQ(nuvrax::FormatPciAddress(cards[1].pciAddress), "0000:0a:1f.7");
  EXPECT_EQ(cards[3].kind, Kind::PciScan);
  EXPECT_EQ(cards[3].pciIds, (std::vector<nuvrax::PciId>{{0x1234, 0x5678}}));
  // One entry may list several pairs, kept in the order given. Short numbers are filled up with
  // zeros, so "1:2" is 0x0001 and 0x0002.
  EXPECT_EQ(cards[4].pciIds, (std::vector<nuvrax::PciId>{{0xABCD, 0x00EF}, {0x0001, 0x0002}}));
  // The entry keeps its inner spaces and letter case as written, although the parsed values are
  // normalised.
  EXPECT_EQ(cards[4].entry, "pci-ids, abcd:00EF , 1:2");
}

// Spaces are allowed around '=' and ':' and values may be decimal or 0x-prefixed. Repeating
// "stuck" adds to the list instead of replacing it, in the order written: 32768 becomes the second
// address, 0x8000.
TEST(CardList, ReadsFaultFlags) {
  std::vector<std::string> problems;
  const auto cards = ParseCardList(
      "sim,A,1,/tmp/a,flaky-identity=3,dies-after=0x100,stuck=0x7FFF:0x01, stuck = 32768 : 0xF0 ,no-erase;"
      "sim,B,2,/tmp/b,dies-after=0;"
      "sim,C,3,/tmp/c, silent-at = 0x10 ,silent-until=40;sim,D,4,/tmp/d,silent-at=0;sim,E,5,/tmp/e,sleeps-at=0x20",
      problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(cards.size(), 5u);
  const nuvrax::SimCardOptions& a = cards[0].sim;
  EXPECT_EQ(a.flakyIdentityEvery, 3u);
  EXPECT_EQ(a.diesAfter, 0x100u);
  EXPECT_EQ(a.stuck, (std::vector<nuvrax::StuckBits>{{0x7FFF, 0x01}, {0x8000, 0xF0}}));
  EXPECT_TRUE(a.noErase);
  EXPECT_TRUE(a.timed);
  const nuvrax::SimCardOptions& b = cards[1].sim;
  // Zero is a value of its own here, not "unset": card C, without the flag, has no value at all.
  // Code that reads these options must test has_value() and not compare with 0.
  EXPECT_EQ(b.diesAfter, 0u) << "a card that never answers";
  EXPECT_EQ(b.flakyIdentityEvery, 0u);
  EXPECT_TRUE(b.stuck.empty());
  EXPECT_FALSE(b.noErase);
  EXPECT_FALSE(cards[0].sim.failIdentity);
  EXPECT_FALSE(a.silentAt.has_value());
  EXPECT_EQ(cards[2].sim.silentAt, 0x10u);
  // Decimal 40 against silent-at's hexadecimal 0x10, which is 16, so the end does come after the
  // start, as the parser demands.
  EXPECT_EQ(cards[2].sim.silentUntil, 40u);
  EXPECT_FALSE(cards[2].sim.diesAfter.has_value());
  EXPECT_EQ(cards[3].sim.silentAt, 0u) << "a card that never answers, though its identity is found";
  EXPECT_FALSE(cards[3].sim.silentUntil.has_value()) << "silent for good";
  EXPECT_EQ(cards[4].sim.sleepsAt, 0x20u);
  EXPECT_FALSE(cards[3].sim.sleepsAt.has_value());
}

// 0x3B9ACA00 is exactly 1000000000, the highest value accepted; 1000000001 is among the bad
// entries. Unlike the fault flags, a latency that is not given cannot be told from 0.
TEST(CardList, ReadsTheReadLatencyOfTheBus) {
  std::vector<std::string> problems;
  const auto cards = ParseCardList(
      "sim,A,1,/tmp/a,read-latency-ns=1000;sim,B,2,/tmp/b, read-latency-ns = 0x3B9ACA00 ,untimed;"
      "sim,C,3,/tmp/c,read-latency-ns=0;sim,D,4,/tmp/d",
      problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].sim.readLatencyNs, 1000u);
  EXPECT_TRUE(cards[0].sim.timed);
  EXPECT_EQ(cards[1].sim.readLatencyNs, 1'000'000'000u) << "1 s, the longest";
  EXPECT_FALSE(cards[1].sim.timed) << "untimed is about the flash, the latency about the bus";
  EXPECT_EQ(cards[2].sim.readLatencyNs, 0u);
  EXPECT_EQ(cards[3].sim.readLatencyNs, 0u) << "no latency unless given";
}

// Both calls append to the same vector, so the last check covers the two of them.
TEST(CardList, EmptyConfigurationHasNoCard) {
  std::vector<std::string> problems;
  EXPECT_TRUE(ParseCardList("", problems).empty());
  EXPECT_TRUE(ParseCardList(" ; \n ;", problems).empty());
  EXPECT_TRUE(problems.empty());
}

// A '#' hides its whole line when only blanks stand before it, including what follows a ';': the
// second line drops two entries. Elsewhere it is an ordinary character, fine in a name or path but
// not in a device id. "Bad" is entry 2 because "Card #2" is the first one counted. Without a file
// name the message starts with NUVRAX_CARDS and an entry number.
TEST(CardList, LinesStartingWithHashAreComments) {
  std::vector<std::string> problems;
  const auto cards = ParseCardList(
      "# sim,Off,1,/tmp/off\n"
      "   #pci,03:00.0; sim,Also off,2,/tmp/off\n"
      "sim,Card #2,3,/tmp/c#2 ; sim,Bad,#,/tmp/b\n",
      problems);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].name, "Card #2") << "a '#' inside an entry is part of it";
  EXPECT_EQ(cards[0].flashPath, "/tmp/c#2");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("NUVRAX_CARDS entry 2 \"sim,Bad,#,/tmp/b\"", 0), 0u)
      << "comments are not counted as entries: " << problems[0];
}

// One mistake drops the whole entry, even when only its last flag is wrong, but the entries around
// it still become cards.
TEST(CardList, BadEntriesAreSkippedAndReported) {
  struct Case {
    const char* entry;
    const char* says;
  };
  // Many rows sit just past a limit. 0x1FFFFFFFF needs 33 bits and must be refused, not cut down
  // to 32. Flash address 0x10000 is one past 0xFFFF, and a stuck mask must fit in one byte and not
  // be 0. PCI device 20 is hexadecimal, so 32, one above 1F. The silent-until rows show that it is
  // compared with silent-at after all flags are read: 3 and 9 fail in either order, and equal
  // values fail too.
  const Case cases[] = {
      {"sim,A,0x2A", "expected sim,NAME,DEVICE-ID,FLASH-FILE"},
      {"sim,A,0x1FFFFFFFF,/tmp/a", "not a 32-bit number"},
      {"sim,A,-1,/tmp/a", "not a 32-bit number"},
      {"sim,A,0x,/tmp/a", "not a 32-bit number"},
      {"sim,A,12ab,/tmp/a", "not a 32-bit number"},
      {"sim,A,,/tmp/a", "not a 32-bit number"},
      {"sim,A,1,", "flash file name is empty"},
      {"sim,A,1,/tmp/a,fast", "unknown flag 'fast'"},
      {"sim,A,1,/tmp/a,untimed=1", "unknown flag 'untimed=1'"},
      {"sim,A,1,/tmp/a,flaky-identity", "flaky-identity needs a number of 1 or more"},
      {"sim,A,1,/tmp/a,flaky-identity=0", "flaky-identity needs a number of 1 or more"},
      {"sim,A,1,/tmp/a,flaky-identity=-2", "flaky-identity needs a number of 1 or more"},
      {"sim,A,1,/tmp/a,dies-after=", "dies-after needs a 32-bit number"},
      {"sim,A,1,/tmp/a,dies-after=0x100000000", "dies-after needs a 32-bit number"},
      {"sim,A,1,/tmp/a,dies-after=ten", "dies-after needs a 32-bit number"},
      {"sim,A,1,/tmp/a,silent-at=", "silent-at needs a 32-bit number of register accesses, not ''"},
      {"sim,A,1,/tmp/a,sleeps-at=x", "sleeps-at needs a 32-bit number of register accesses, not 'x'"},
      {"sim,A,1,/tmp/a,silent-until=x", "silent-until needs a 32-bit number"},
      {"sim,A,1,/tmp/a,silent-until=9", "silent-until needs silent-at"},
      {"sim,A,1,/tmp/a,silent-at=9,silent-until=9", "silent-until=9 must come after silent-at=9"},
      {"sim,A,1,/tmp/a,silent-until=3,silent-at=9", "silent-until=3 must come after silent-at=9"},
      {"sim,A,1,/tmp/a,read-latency-ns", "read-latency-ns needs a number of nanoseconds from 0 to 1000000000 (1 s), not ''"},
      {"sim,A,1,/tmp/a,read-latency-ns=", "read-latency-ns needs a number of nanoseconds"},
      {"sim,A,1,/tmp/a,read-latency-ns=1000000001", "read-latency-ns needs a number of nanoseconds from 0 to 1000000000 (1 s), not '1000000001'"},
      {"sim,A,1,/tmp/a,read-latency-ns=0x100000000", "read-latency-ns needs a number of nanoseconds"},
      {"sim,A,1,/tmp/a,read-latency-ns=-1", "not '-1'"},
      {"sim,A,1,/tmp/a,read-latency-ns=1us", "not '1us'"},
      {"sim,A,1,/tmp/a,read-ns=1000", "unknown flag 'read-ns=1000'"},
      {"sim,A,1,/tmp/a,stuck=0x10", "stuck='0x10' is not ADDRESS:MASK"},
      {"sim,A,1,/tmp/a,stuck=0x10:", "stuck='0x10:' is not ADDRESS:MASK"},
      {"sim,A,1,/tmp/a,stuck=:1", "stuck=':1' is not ADDRESS:MASK"},
      {"sim,A,1,/tmp/a,stuck=0x10000:1", "stuck address '0x10000' is beyond the flash"},
      {"sim,A,1,/tmp/a,stuck=0x10:0", "stuck mask '0' is not a bit mask 0x01-0xFF"},
      {"sim,A,1,/tmp/a,stuck=0x10:0x100", "stuck mask '0x100' is not a bit mask"},
      {"pcie,0000:01:00.0", "unknown kind 'pcie'"},
      {"pci", "expected pci,DDDD:BB:DD.F"},
      {"pci,0000:03:00.0,0000:04:00.0", "expected pci,DDDD:BB:DD.F"},
      {"pci,0000:03:00", "'0000:03:00' is not a PCI address"},
      {"pci,03:20.0", "'03:20.0' is not a PCI address"},
      {"pci,03:00.8", "not a PCI address"},
      {"pci,0000:100:00.0", "not a PCI address"},
      {"pci,80000000:00:00.0", "not a PCI address"},
      {"pci,0000:0g:00.0", "not a PCI address"},
      {"pci,1:0000:03:00.0", "not a PCI address"},
      {"pci,0x03:00.0", "not a PCI address"},
      {"pci-ids", "expected pci-ids,VENDOR:DEVICE"},
      {"pci-ids,1234", "'1234' is not a VENDOR:DEVICE pair"},
      {"pci-ids,1234:5678,1234:", "'1234:' is not a VENDOR:DEVICE pair"},
      {"pci-ids,12345:0001", "not a VENDOR:DEVICE pair"},
      {"pci-ids,0x12:0001", "not a VENDOR:DEVICE pair"},
      {"pci-ids,1234:5678:9", "not a VENDOR:DEVICE pair"},
      {"A,1,/tmp/a", "unknown kind 'A' (known: sim, pci, pci-ids)"},
  };
  for (const Case& c : cases) {
    // A new vector for each case, so that exactly one problem can be demanded below.
    std::vector<std::string> problems;
    // The bad entry stands between two good ones, which makes it number 2 and shows that reading
    // goes on after it.
    const std::string text = std::string("sim,Good,1,/tmp/g;") + c.entry + ";sim,Also,2,/tmp/h";
    const auto cards = ParseCardList(text, problems);
    // Ends the test on a wrong count, because cards[1] is read next.
    ASSERT_EQ(cards.size(), 2u) << c.entry;
    EXPECT_EQ(cards[1].name, "Also");
    ASSERT_EQ(problems.size(), 1u) << c.entry;
    // The closing quote right after the entry proves that the message quotes it whole and nothing
    // more.
    EXPECT_NE(problems[0].find(std::string("entry 2 \"") + c.entry + "\""), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("skipped"), std::string::npos) << problems[0];
  }
}

}  // namespace
