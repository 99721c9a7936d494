// The library's configuration: which cards exist. It is read once, from the
// environment variable NUVRAX_CARDS or from a file (card_list_source.h), as a
// list of entries separated by ';' or line breaks; a line whose first
// character other than a space is '#' is a comment. Each entry is a kind
// followed by comma-separated fields:
//
//   sim,NAME,DEVICE-ID,FLASH-FILE[,FLAG...]   a simulated card
//   pci,ADDRESS                               the real card at that PCI address
//   pci-ids,VENDOR:DEVICE[,VENDOR:DEVICE...]  every real card with one of these IDs
//
// DEVICE-ID is a 32-bit number, decimal or 0x-prefixed hexadecimal. FLASH-FILE
// holds the card's 64 KiB of flash and is created when missing. Flags:
//   untimed        the card answers at once (no read, program or erase time)
//   fail-identity  every identity query fails
// and, to see how the utility copes with a failing card:
//   flaky-identity=N   every Nth identity query fails (N >= 1), the others succeed
//   dies-after=N       the card answers N register accesses and then stops for
//                      good: reads give 0xFFFFFFFF, writes are lost and
//                      identity queries fail
//   silent-at=N        the card answers N register accesses and then stops
//                      answering (reads give 0xFFFFFFFF, writes are lost, both
//                      with errno ENODEV) while its identity queries still
//                      succeed, as a real card's IDs come from the kernel's
//                      cached files
//   silent-until=M     with silent-at: it answers again from access M on
//                      (counted from the first, the silent ones included; M > N)
//   sleeps-at=N        the card answers N register accesses and then drops
//                      to power state D3hot: reads give 0xFFFFFFFF and writes
//                      are lost (errno ENODEV, as for a card gone silent), and
//                      its identity queries fail (errno EIO) naming the state,
//                      as a real card's do, until the process ends
//   stuck=ADDR:MASK    the bits of MASK (0x01-0xFF) at flash address ADDR
//                      (0x0000-0xFFFF) cannot be programmed to 0; may repeat
//   no-erase           the erase guard words are taken, but the flash is not erased
// and, to model the bus the card sits on:
//   read-latency-ns=N  every register read takes N nanoseconds (0 to 1000000000,
//                      1 s), as a read over PCI Express waits for the card's
//                      answer; so does every write but the erase register's,
//                      which the library reads back on a real card (writes
//                      themselves are posted). It holds with untimed too,
//                      which is about the flash, not the bus
// Numbers are decimal or 0x-prefixed hexadecimal.
//
// ADDRESS is DDDD:BB:DD.F in hexadecimal as lspci -D prints it (the domain
// DDDD: may be left out for 0000); VENDOR and DEVICE are 16-bit hexadecimal
// IDs as lspci -n prints them. A pci entry is one card even while nothing sits
// at its address (its identity query then fails); a pci-ids entry is as many
// cards as the bus holds at start-up, numbered in address order.
// Spaces around fields are ignored; names cannot contain ',' or ';'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvrax/pci_address.h"

namespace nuvrax {

inline constexpr const char* CardListVariable = "NUVRAX_CARDS";

// Bits at one flash address that stay 1 whatever is programmed there.
struct StuckBits {
  uint32_t address = 0;
  uint8_t mask = 0;
  bool operator==(const StuckBits&) const = default;
};

struct SimCardOptions {
  bool timed = true;
  bool failIdentity = false;
  uint32_t flakyIdentityEvery = 0;      // 0: no identity query fails by chance
  std::optional<uint32_t> diesAfter;    // register accesses answered before the card goes silent
  std::optional<uint32_t> silentAt;     // register accesses answered before it stops answering for a while
  std::optional<uint32_t> silentUntil;  // the access from which it answers again; none: never
  std::optional<uint32_t> sleepsAt;     // register accesses answered before it drops to D3hot
  std::vector<StuckBits> stuck;
  bool noErase = false;
  uint32_t readLatencyNs = 0;           // how long a register read takes on the bus; 0: no time
};

// The longest read latency a card list may give a simulated card.
inline constexpr uint32_t MaxSimReadLatencyNs = 1'000'000'000;

struct CardSpec {
  enum class Kind { Simulated, PciSlot, PciScan };
  Kind kind = Kind::Simulated;
  std::string entry;  // the entry as written, for messages
  std::string where;  // where it was written, for messages: "FILE:LINE: entry" or "NUVRAX_CARDS entry N"

  // Simulated cards
  std::string name;
  uint32_t deviceId = 0;
  std::string flashPath;
  SimCardOptions sim;

  // Real cards
  PciAddress pciAddress;      // PciSlot
  std::vector<PciId> pciIds;  // PciScan
};

// Parses the whole list. An entry that cannot be understood is left out and a
// line saying what is wrong with it, and where it is, is added to `problems`.
// `file` is the file the text was read from; empty for the environment variable.
std::vector<CardSpec> ParseCardList(std::string_view text, std::vector<std::string>& problems,
                                    std::string_view file = {});

// `s` without the spaces, tabs and carriage returns around it, as the list's
// entries and fields are read.
std::string_view Trim(std::string_view s);

}  // namespace nuvrax
