// The one monotonic clock of the program. The card protocol times its waits on
// it and the simulated card times its flash on it, so both always agree.
//
// This is a link-time seam: a program links platform_clock (clock_linux.cpp);
// a test links tests/support/scripted_platform.cpp in its place and decides
// what every reading returns.
#pragma once

#include <cstdint>

// Nanoseconds since some fixed moment; never goes back.
int64_t MonotonicNanoseconds();

// Suspends the calling thread for at least this long.
void SleepMilliseconds(uint32_t milliseconds);
