#include <cerrno>
#include <ctime>

#include "card/platform.h"

// The counter is CLOCK_MONOTONIC in nanoseconds: read through the vDSO, it costs
// a few tens of nanoseconds, well below the 4 us the shortest wait needs.
int64_t QueryPerfCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t QueryPerfFrequency() { return 1'000'000'000; }

void SleepMilliseconds(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }
