// The cards the driver library lists, each with its answer to the identity
// query: what the window's card list, the command line's card names and the
// search for interrupted saves are all made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListedCard {
  int32_t number = 0;
  uint32_t error = 0;     // 0, or why the identity query failed (an errno value)
  std::string name;       // as the library reports it (bytes)
  uint32_t deviceId = 0;  // the whole word the library reports
  bool Answers() const { return error == 0; }
};

// Every card from 0 to the highest number CountCards reports; none when it
// reports no card.
std::vector<ListedCard> ListCards();
