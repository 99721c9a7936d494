// The operating-system services the card code uses, under the names it uses
// them by: a high-resolution counter, a sleep and the last error code. The
// counter is the program's one clock (platform/clock.h), counting nanoseconds.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/clock.h"

inline int64_t QueryPerfCounter() { return MonotonicNanoseconds(); }
inline int64_t QueryPerfFrequency() { return 1'000'000'000; }

// Whether a counter reading lies strictly past `mark`, read as the difference
// of the two so that it stays right where the counter wraps around.
inline bool CounterIsPast(int64_t reading, int64_t mark) {
  return static_cast<int64_t>(static_cast<uint64_t>(reading) - static_cast<uint64_t>(mark)) > 0;
}

// The calling thread's last system error code (errno here).
inline uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }
