// Flushing a folder to disk, so that a file created, renamed or removed in it
// survives a power cut. On its own so that a test can link a flush that fails
// (tests/support/folder_flush_switch.cpp) in place of this one.
#pragma once

#include <cstdint>
#include <string>

// fsync of the folder. Returns 0 or the system error code.
uint32_t FlushFolder(const std::string& folder);
