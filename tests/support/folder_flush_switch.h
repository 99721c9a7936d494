// A folder flush that a test can make fail, linked into a test binary in
// place of card/folder_flush.cpp. It flushes for real and records each
// folder it is asked to flush, until a test asks for a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folder_flush_switch {

// From now on every flush fails with `code` (0: flushes succeed again).
void FailWith(uint32_t code);
// The folders asked to flush since the last Reset, in order.
const std::vector<std::string>& Flushed();
// Flushes succeed again, and none is recorded.
void Reset();

}  // namespace folder_flush_switch
