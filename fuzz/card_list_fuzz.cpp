// The driver library's card list comes from the environment, so any text can
// reach it: it must never crash, and every entry it leaves out must have
// exactly one message that names it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "nuvrax/card_list.h"

namespace {

using nuvrax::Trim;

void SplitInto(std::string_view s, char separator, std::vector<std::string_view>& parts) {
  size_t at = 0;
  while ((at = s.find(separator)) != std::string_view::npos) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
}

// Entries are separated by line breaks and ';'; blank ones do not count, nor
// do lines that start with '#'.
std::vector<std::string_view> Entries(std::string_view text) {
  std::vector<std::string_view> lines;
  SplitInto(text, '\n', lines);
  std::vector<std::string_view> pieces;
  for (std::string_view line : lines) {
    if (!Trim(line).empty() && Trim(line).front() == '#') continue;
    SplitInto(line, ';', pieces);
  }
  std::vector<std::string_view> entries;
  for (std::string_view piece : pieces) {
    if (!Trim(piece).empty()) entries.push_back(Trim(piece));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  const std::vector<nuvrax::CardSpec> cards = nuvrax::ParseCardList(text, problems);

  // Cards and messages both come in the order of the entries.
  size_t card = 0;
  size_t problem = 0;
  for (std::string_view entry : Entries(text)) {
    if (card < cards.size() && cards[card].entry == entry) {
      ++card;
      continue;
    }
    const std::string quoted = "\"" + std::string(entry) + "\"";
    Require(problem < problems.size() && problems[problem].find(quoted) != std::string::npos,
            "an entry was left out without a message naming it");
    ++problem;
  }
  Require(card == cards.size(), "a card was made from no entry");
  Require(problem == problems.size(), "more messages than entries left out");
  return 0;
}
