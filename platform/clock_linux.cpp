#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/clock.h"

namespace {

class MonotonicClock final : public Clock {
 public:
  // CLOCK_MONOTONIC read through the vDSO costs a few tens of nanoseconds, well
  // below the 4 us that the shortest wait of the card protocol needs.
  int64_t Nanoseconds() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  void Sleep(uint32_t milliseconds) override {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

MonotonicClock systemClock;
// Read on every wait of every card's thread; changed only by a test between
// transfers, so relaxed loads suffice.
std::atomic<Clock*> current{&systemClock};

}  // namespace

Clock& SystemClock() { return systemClock; }
Clock& CurrentClock() { return *current.load(std::memory_order_relaxed); }

UseClock::UseClock(Clock& clock) : previous_(current.exchange(&clock)) {}
UseClock::~UseClock() { current.store(previous_); }
