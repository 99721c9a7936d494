// A stand-in for libnuvrax, linked into test binaries in its place. Cards are
// set up by the test; every call into the four functions is recorded. The
// registers of a card are served by an untimed simulated card, so reads,
// programming and erases behave as on a card that answers at once; so do its
// faults: an identity query the simulated card fails fails here too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvrax/sim_card.h"

namespace fake_driver {

struct Call {
  enum Kind { Identity, Read, Write } kind;
  int32_t card;
  uint32_t bar;
  uint32_t offset;
  uint32_t value;  // written, or returned by a read
  bool operator==(const Call&) const = default;
};

struct Card {
  std::string name = "CARD";
  uint32_t deviceId = 0x2A;
  bool identityFails = false;
  int identityErrno = ENXIO;
  // The identity is reported as the library reports it (nuvrax/identity_report.h);
  // when this is set, the name size reported on success is this instead of the
  // name's length, for a driver that breaks the contract.
  std::optional<int32_t> reportedNameSize;
  std::unique_ptr<nuvrax::SimCard> sim;  // null: the card's registers read 0xFFFFFFFF
};

// Forgets every card and every recorded call. CountCards then returns -1.
void Reset();
// Adds a card with a fresh simulated flash (the pattern of a new flash file).
// `faults` gives the simulated card the faults a NUVRAX_CARDS entry can give
// it; the card is untimed whatever they say.
Card& AddCard(const std::string& name = "CARD", uint32_t deviceId = 0x2A,
              const nuvrax::SimCardOptions& faults = {});
Card& GetCard(int32_t card);
// Overrides what CountCards returns (normally the number of cards minus one).
void SetCount(int32_t count);

std::vector<Call>& Calls();
// When set, each recorded call also records the clock's reading when it was
// made, in CallTimes() (off by default: a reading moves a scripted clock).
extern bool RecordTimes;
std::vector<int64_t>& CallTimes();
// The thread that made each recorded call.
std::vector<std::thread::id>& CallThreads();
// When set, every register read returns what this gives instead of the card's answer.
extern std::function<uint32_t(int32_t card, uint32_t offset)> ReadOverride;
// When set, register writes are recorded but do not reach the card.
extern bool DropWrites;

}  // namespace fake_driver
