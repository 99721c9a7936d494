// A bus that records every load and store to a card's mapped registers, then
// makes it as a plain access (no SIGBUS guard). It is the library's way to
// the registers for its lifetime.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "nuvrax/bus_fault.h"

namespace recording_bus {

struct Access {
  enum Kind { Load, Store } kind;
  uint32_t offset;  // within the mapped register window
  uint32_t value;   // stored, or loaded
  bool operator==(const Access&) const = default;
};

class RecordingBus {
 public:
  RecordingBus();
  ~RecordingBus();
  RecordingBus(const RecordingBus&) = delete;
  RecordingBus& operator=(const RecordingBus&) = delete;

  // The accesses made since it was put in use (or last cleared), in order.
  std::vector<Access>& Accesses() { return accesses_; }

 private:
  std::vector<Access> accesses_;
  nuvrax::UseBusAccess use_;
};

// How GoogleTest shows an access in a failure message: "store 0x78 = 0x5AFEC1EA".
inline void PrintTo(const Access& access, std::ostream* os) {
  *os << (access.kind == Access::Load ? "load 0x" : "store 0x") << std::hex << std::uppercase << access.offset
      << (access.kind == Access::Load ? " -> 0x" : " = 0x") << access.value << std::dec;
}

}  // namespace recording_bus
