// A test name from a table row's description, for a parameterised test's name
// generator: "stops answering after the erase" gives
// "StopsAnsweringAfterTheErase", so a failing row is named by what it tries.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

inline std::string CaseName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (const char c : what) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(u)) : c;
    wordStart = false;
  }
  return name;
}
