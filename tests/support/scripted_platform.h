// A stand-in for platform/clock_linux.cpp: the program's one clock reads out a
// script, and a sleep only moves it forward. The card protocol's counter and
// the simulated card's time both come from it.
#pragma once

#include <cstdint>
#include <vector>

namespace scripted_platform {

// The clock returns these readings in order; once they run out, each reading
// is the previous one plus the step.
void SetReadings(std::vector<int64_t> readings, int64_t step = 1000);
// The clock stands at `reading` until it is moved.
void Hold(int64_t reading);
// Moves the clock forward; with Hold, time passes only this way.
void Advance(int64_t nanoseconds);
// How many readings have been taken since the last SetReadings / Reset.
int CounterReads();
// Every SleepMilliseconds since the last Reset. The clock may be read from
// several threads at once (the card code's driving threads).
std::vector<uint32_t> Sleeps();
void Reset();

}  // namespace scripted_platform
