// A stand-in for nuvrax/bus_fault.cpp, linked into a test binary in its place:
// every load and store to a card's mapped registers is recorded, then made as
// a plain access. No SIGBUS handler is installed.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace recording_bus {

struct Access {
  enum Kind { Load, Store } kind;
  uint32_t offset;  // within the mapped register window
  uint32_t value;   // stored, or loaded
  bool operator==(const Access&) const = default;
};

std::vector<Access>& Accesses();

// How GoogleTest shows an access in a failure message: "store 0x78 = 0x5AFEC1EA".
inline void PrintTo(const Access& access, std::ostream* os) {
  *os << (access.kind == Access::Load ? "load 0x" : "store 0x") << std::hex << std::uppercase << access.offset
      << (access.kind == Access::Load ? " -> 0x" : " = 0x") << access.value << std::dec;
}

}  // namespace recording_bus
