// A stand-in for card/platform_linux.cpp: a counter that reads out a script,
// a sleep that only advances the counter, and errno as the last error.
#pragma once

#include <cstdint>
#include <vector>

namespace scripted_platform {

// The counter returns these readings in order; once they run out, each reading
// is the previous one plus the step.
void SetReadings(std::vector<int64_t> readings, int64_t step = 1000);
// How many readings have been taken since the last SetReadings / Reset.
int CounterReads();
// Every SleepMilliseconds since the last Reset.
const std::vector<uint32_t>& Sleeps();
void Reset();

}  // namespace scripted_platform
