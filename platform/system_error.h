// Error numbers as the program reports them.
//
// The system's description of an error number, as the program's messages
// quote it: without the trailing full stops, spaces and line breaks that some
// descriptions carry, so that a message can go on after it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

// The error of the call that just failed (errno), or `fallback` when the call
// left errno at 0, so that a failure never reads as success.
inline uint32_t ErrnoOr(uint32_t fallback) { return errno != 0 ? static_cast<uint32_t>(errno) : fallback; }

inline std::string SystemErrorText(int error) {
  std::string text = std::strerror(error);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}
