// The few operating-system services the card code uses, in one place so a
// test can link a scripted clock and sleep in place of platform_linux.cpp.
#pragma once

#include <cstdint>

// The high-resolution counter: its current reading and its ticks per second.
int64_t QueryPerfCounter();
int64_t QueryPerfFrequency();

// Suspends the calling thread.
void SleepMilliseconds(uint32_t milliseconds);

// The calling thread's last system error code (errno here).
uint32_t LastErrorCode();
