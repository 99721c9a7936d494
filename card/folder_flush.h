// Flushing a folder to disk, so that a file created, renamed or removed in it
// survives a power cut; through the card environment in use.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_environment.h"

// The folder that holds `path`: "." for a bare name, "/" for a file in the root.
inline std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// fsync of the folder. Returns 0 or the system error code.
inline uint32_t FlushFolder(const std::string& folder) { return CurrentCardEnvironment().FlushFolder(folder); }
