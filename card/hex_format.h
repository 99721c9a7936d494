// How the program writes a number in hexadecimal, wherever it does: uppercase,
// padded with zeros to at least `digits` digits (002A, 12345).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string UpperHex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}
