// The library's configuration: which cards exist. It is read once, from the
// environment variable NUVRAX_CARDS, as a list of entries separated by ';' or
// line breaks. Each entry is a kind followed by comma-separated fields:
//
//   sim,NAME,DEVICE-ID,FLASH-FILE[,FLAG...]   a simulated card
//
// DEVICE-ID is a 32-bit number, decimal or 0x-prefixed hexadecimal. FLASH-FILE
// holds the card's 64 KiB of flash and is created when missing. Flags:
//   untimed        the card answers at once (no read, program or erase time)
//   fail-identity  every identity query fails
// Spaces around fields are ignored; names cannot contain ',' or ';'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrax {

inline constexpr const char* CardListVariable = "NUVRAX_CARDS";

struct SimCardOptions {
  bool timed = true;
  bool failIdentity = false;
};

struct CardSpec {
  enum class Kind { Simulated };
  Kind kind = Kind::Simulated;
  std::string entry;  // the entry as written, for messages

  // Simulated cards
  std::string name;
  uint32_t deviceId = 0;
  std::string flashPath;
  SimCardOptions sim;
};

// Parses the whole list. An entry that cannot be understood is left out and a
// line saying what is wrong with it is added to `problems`.
std::vector<CardSpec> ParseCardList(std::string_view text, std::vector<std::string>& problems);

}  // namespace nuvrax
