// A clock that reads out a script: a sleep only moves it forward. A test puts
// it in place of the system's clock (UseClock) or hands it to a simulated
// environment (sim_environment.h). It may be read from several threads at
// once (the card code's driving threads).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/clock.h"

class ScriptedClock final : public Clock {
 public:
  // The clock returns these readings in order; once they run out, each reading
  // is the previous one plus the step.
  void SetReadings(std::vector<int64_t> readings, int64_t step = 1000) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.assign(readings.begin(), readings.end());
    step_ = step;
    reads_ = 0;
  }
  // The clock stands at `reading` until it is moved.
  void Hold(int64_t reading) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    last_ = reading;
    step_ = 0;
  }
  // Moves the clock forward; with Hold, time passes only this way.
  void Advance(int64_t nanoseconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    last_ += nanoseconds;
  }
  // How many readings have been taken since the last SetReadings.
  int CounterReads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // Every sleep so far, in milliseconds.
  std::vector<uint32_t> Sleeps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

  // Back to a new clock's script: at 0, stepping 1000 ns, no sleeps.
  void Reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    last_ = 0;
    step_ = 1000;
    reads_ = 0;
    sleeps_.clear();
  }

  int64_t Nanoseconds() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    if (!pending_.empty()) {
      last_ = pending_.front();
      pending_.pop_front();
    } else {
      last_ += step_;
    }
    return last_;
  }
  void Sleep(uint32_t milliseconds) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(milliseconds);
    last_ += int64_t{milliseconds} * 1'000'000;
  }

 private:
  std::mutex mutex_;
  std::deque<int64_t> pending_;
  int64_t last_ = 0;
  int64_t step_ = 1000;
  int reads_ = 0;
  std::vector<uint32_t> sleeps_;
};
