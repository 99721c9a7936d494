// The system's description of an error number, as the program's messages
// quote it: without the trailing full stops, spaces and line breaks that some
// descriptions carry, so that a message can go on after it.
#pragma once

#include <cstring>
#include <string>

inline std::string SystemErrorText(int error) {
  std::string text = std::strerror(error);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}
