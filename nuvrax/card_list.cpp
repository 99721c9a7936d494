#include "nuvrax/card_list.h"

#include <charconv>
#include <optional>

namespace nuvrax {
namespace {

std::string_view Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t at = s.find(separator);
    fields.push_back(Trim(s.substr(0, at)));
    if (at == std::string_view::npos) return fields;
    s.remove_prefix(at + 1);
  }
}

// A 32-bit number, decimal or with a 0x prefix; nothing else around it.
std::optional<uint32_t> ParseU32(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

using EntryParser = std::optional<CardSpec> (*)(const std::vector<std::string_view>& fields,
                                                std::string& problem);

std::optional<CardSpec> ParseSimEntry(const std::vector<std::string_view>& fields,
                                      std::string& problem) {
  if (fields.size() < 4) {
    problem = "expected sim,NAME,DEVICE-ID,FLASH-FILE[,FLAG...]";
    return std::nullopt;
  }
  CardSpec spec;
  spec.kind = CardSpec::Kind::Simulated;
  spec.name = std::string(fields[1]);
  const std::optional<uint32_t> id = ParseU32(fields[2]);
  if (!id) {
    problem = "device ID '" + std::string(fields[2]) +
              "' is not a 32-bit number (decimal, or hexadecimal with 0x)";
    return std::nullopt;
  }
  spec.deviceId = *id;
  if (fields[3].empty()) {
    problem = "the flash file name is empty";
    return std::nullopt;
  }
  spec.flashPath = std::string(fields[3]);
  for (size_t i = 4; i < fields.size(); ++i) {
    if (fields[i] == "untimed") {
      spec.sim.timed = false;
    } else if (fields[i] == "fail-identity") {
      spec.sim.failIdentity = true;
    } else {
      problem = "unknown flag '" + std::string(fields[i]) + "' (known: untimed, fail-identity)";
      return std::nullopt;
    }
  }
  return spec;
}

struct EntryKind {
  std::string_view keyword;
  EntryParser parse;
};

constexpr EntryKind EntryKinds[] = {
    {"sim", ParseSimEntry},
};

}  // namespace

std::vector<CardSpec> ParseCardList(std::string_view text, std::vector<std::string>& problems) {
  std::vector<CardSpec> cards;
  int number = 0;
  for (std::string_view line : Split(text, '\n')) {
    for (std::string_view entry : Split(line, ';')) {
      if (entry.empty()) continue;
      ++number;
      const std::vector<std::string_view> fields = Split(entry, ',');
      std::string problem = "unknown kind '" + std::string(fields[0]) + "' (known: sim)";
      std::optional<CardSpec> spec;
      for (const EntryKind& kind : EntryKinds) {
        if (fields[0] == kind.keyword) {
          problem.clear();
          spec = kind.parse(fields, problem);
        }
      }
      if (!spec) {
        problems.push_back(std::string(CardListVariable) + " entry " + std::to_string(number) +
                           " \"" + std::string(entry) + "\": " + problem + "; entry skipped");
        continue;
      }
      spec->entry = std::string(entry);
      cards.push_back(std::move(*spec));
    }
  }
  return cards;
}

}  // namespace nuvrax
