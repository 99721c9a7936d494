// The one monotonic clock of the program. The card protocol times its waits on
// it and the simulated card times its flash on it, so both always agree.
//
// The clock in use is chosen at run time: the system's, unless a test puts a
// clock of its own in its place for as long as a UseClock lives (a scripted
// clock that a test moves by hand). Programs never change it.
#pragma once

#include <cstdint>

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since some fixed moment; never goes back.
  virtual int64_t Nanoseconds() = 0;
  // Suspends the calling thread for at least this long.
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// CLOCK_MONOTONIC and nanosleep.
Clock& SystemClock();

// The clock in use now.
Clock& CurrentClock();

// Puts `clock` in use until this is destroyed, then the one before it again.
// Made and destroyed on one thread, while nothing else reads the clock.
class UseClock {
 public:
  explicit UseClock(Clock& clock);
  ~UseClock();
  UseClock(const UseClock&) = delete;
  UseClock& operator=(const UseClock&) = delete;

 private:
  Clock* previous_;
};

// Readings of the clock in use.
inline int64_t MonotonicNanoseconds() { return CurrentClock().Nanoseconds(); }
inline void SleepMilliseconds(uint32_t milliseconds) { CurrentClock().Sleep(milliseconds); }
