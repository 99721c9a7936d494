/*
 * Keeps one scripted time behind a mutex: readings and sleeps move it, and the setters replace the
 * script or the time itself.
 */
#include "tests/support/scripted_platform.h"

#include <deque>
#include <mutex>

#include "platform/clock.h"

namespace scripted_platform {
namespace {
// The card code may drive cards from several threads: one clock for all.
std::mutex mutex;
std::deque<int64_t> pending;
int64_t last = 0;
int64_t step = 1000;
int reads = 0;
std::vector<uint32_t> sleeps;
}  // namespace

// The last reading is kept, so an empty script goes on from the present time. {5, 9} with a step
// of 10 reads 5, 9, 19, 29.
void SetReadings(std::vector<int64_t> readings, int64_t stepAfter) {
  const std::lock_guard<std::mutex> lock(mutex);
  pending.assign(readings.begin(), readings.end());
  step = stepAfter;
  reads = 0;
}

void Hold(int64_t reading) {
  const std::lock_guard<std::mutex> lock(mutex);
  pending.clear();
  last = reading;
  // A zero step makes repeated readings equal until Advance or a sleep moves the time.
  step = 0;
}

void Advance(int64_t nanoseconds) {
  const std::lock_guard<std::mutex> lock(mutex);
  // Readings still pending replace this sum, so the move shows only when none is left.
  last += nanoseconds;
}

int CounterReads() {
  const std::lock_guard<std::mutex> lock(mutex);
  return reads;
}

std::vector<uint32_t> Sleeps() {
  const std::lock_guard<std::mutex> lock(mutex);
  return sleeps;
}

void Reset() {
  const std::lock_guard<std::mutex> lock(mutex);
  pending.clear();
  last = 0;
  step = 1000;
  reads = 0;
  sleeps.clear();
}

}  // namespace scripted_platform

using namespace scripted_platform;

int64_t MonotonicNanoseconds() {
  const std::lock_guard<std::mutex> lock(scripted_platform::mutex);
  ++reads;
  if (!pending.empty()) {
    last = pending.front();
    pending.pop_front();
  } else {
    last += step;
  }
  return last;
}

void SleepMilliseconds(uint32_t milliseconds) {
  const std::lock_guard<std::mutex> lock(scripted_platform::mutex);
  sleeps.push_back(milliseconds);
  last += int64_t{milliseconds} * 1'000'000;
}
