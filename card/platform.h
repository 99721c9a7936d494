// The counter the card code times its waits on and the last error code, under
// the names it uses them by. The counter counts nanoseconds and comes from the
// card environment in use (card_environment.h).
#pragma once

#include <cerrno>
#include <cstdint>

#include "card/card_environment.h"

inline int64_t QueryPerfCounter() { return CurrentCardEnvironment().Counter(); }
inline int64_t QueryPerfFrequency() { return 1'000'000'000; }

// Whether a counter reading lies strictly past `mark`, read as the difference
// of the two so that it stays right where the counter wraps around.
inline bool CounterIsPast(int64_t reading, int64_t mark) {
  return static_cast<int64_t>(static_cast<uint64_t>(reading) - static_cast<uint64_t>(mark)) > 0;
}

// The calling thread's last system error code (errno here).
inline uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }
