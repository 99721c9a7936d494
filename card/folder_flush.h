// Flushing a folder to disk, so that a file created, renamed or removed in it
// survives a power cut. On its own so that a test can link a flush that fails
// (tests/support/folder_flush_switch.cpp) in place of this one.
#pragma once

#include <cstdint>
#include <string>

// The folder that holds `path`: "." for a bare name, "/" for a file in the root.
inline std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// fsync of the folder. Returns 0 or the system error code.
uint32_t FlushFolder(const std::string& folder);
