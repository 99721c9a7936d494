#include <cerrno>
#include <ctime>

#include "platform/clock.h"

// CLOCK_MONOTONIC read through the vDSO costs a few tens of nanoseconds, well
// below the 4 us that the shortest wait of the card protocol needs.
int64_t MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepMilliseconds(uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
