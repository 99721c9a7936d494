/*
 * Turns the text of a card list into CardSpec records, in the order written. ParseCardList cuts
 * the text into lines, lines into entries and entries into fields, then looks up the first field
 * in a table of kinds and hands the fields to that kind's parser. A parser returns a complete
 * spec, or nothing and a reason, so a bad entry costs only itself. The pieces are views into the
 * caller's text, which must stay alive during the parse; the strings kept in a spec are copies.
 */
#include "nuvrax/card_list.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace nuvrax {

std::string_view Trim(std::string_view s) {
  // Splitting a file with CRLF line ends at '\n' leaves a carriage return on each line; dropping
  // it here keeps it out of the last field.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// A field of the user's text between single quotes, for a message. Built by
// appending: GCC 12 at -O3 takes "'" + std::string(...) for an overlapping copy
// (a false -Wrestrict).
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

// Returns at least one field, so callers may read fields[0] unchecked. Empty fields are kept:
// "a,,b" gives three, "a," gives two and an empty text gives one. The trimmed fields are views
// into `s`, not copies.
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
  // A bare "0x" is too short for this test, stays decimal and is refused below at the 'x'. A
  // leading zero alone does not mean octal: "010" is ten.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow through
  // `ec`. Comparing `stop` with `end` refuses trailing text, as in "12ab", where it stops after
  // the 2.
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Plain hexadecimal as lspci prints it: 1 to `maxDigits` digits, no prefix.
std::optional<uint32_t> ParseHex(std::string_view text, size_t maxDigits, uint32_t maxValue) {
  // The length and the value are separate limits: for a PCI device number (2 digits, at most 0x1F)
  // "3F" passes here but fails the value test below. A 0x prefix fails as well, since parsing
  // stops at the 'x'.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, 16);
  if (ec != std::errc() || stop != end || value > maxValue) return std::nullopt;
  return value;
}

// [DDDD:]BB:DD.F
std::optional<PciAddress> ParsePciAddress(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, ':');
  // Supplies the domain when it is left out: "03:00.0" becomes "0", "03" and "00.0", the same
  // address as "0000:03:00.0".
  if (parts.size() == 2) parts.insert(parts.begin(), "0");
  if (parts.size() != 3) return std::nullopt;
  const size_t dot = parts[2].find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto domain = ParseHex(parts[0], 8, 0x7FFFFFFF);
  const auto bus = ParseHex(parts[1], 2, 0xFF);
  const auto device = ParseHex(parts[2].substr(0, dot), 2, 0x1F);
  const auto function = ParseHex(parts[2].substr(dot + 1), 1, 7);
  if (!domain || !bus || !device || !function) return std::nullopt;
  return PciAddress{*domain, static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device),
                    static_cast<uint8_t>(*function)};
}

// VVVV:DDDD
std::optional<PciId> ParsePciId(std::string_view text) {
  const std::vector<std::string_view> parts = Split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  const auto vendor = ParseHex(parts[0], 4, 0xFFFF);
  const auto device = ParseHex(parts[1], 4, 0xFFFF);
  if (!vendor || !device) return std::nullopt;
  return PciId{static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*device)};
}

using EntryParser = std::optional<CardSpec> (*)(const std::vector<std::string_view>& fields,
                                                std::string& problem);

// "NAME=VALUE" split at the first '='; the value is empty without one.
std::pair<std::string_view, std::string_view> SplitFlag(std::string_view flag) {
  const size_t at = flag.find('=');
  // A flag without '=' and one with nothing after it both give an empty value, so a caller that
  // must tell them apart has to look for the '=' itself. In "a=b=c" the value is "b=c".
  if (at == std::string_view::npos) return {flag, {}};
  return {Trim(flag.substr(0, at)), Trim(flag.substr(at + 1))};
}

// ADDRESS:MASK of a stuck= flag; says what is wrong when it cannot be used.
std::optional<StuckBits> ParseStuckBits(std::string_view value, std::string& problem) {
  const size_t colon = value.find(':');
  const std::optional<uint32_t> address =
      colon == std::string_view::npos ? std::nullopt : ParseU32(Trim(value.substr(0, colon)));
  const std::optional<uint32_t> mask =
      colon == std::string_view::npos ? std::nullopt : ParseU32(Trim(value.substr(colon + 1)));
  if (!address || !mask) {
    problem = "stuck='" + std::string(value) + "' is not ADDRESS:MASK (as in stuck=0x1234:0x01)";
    return std::nullopt;
  }
  if (*address >= 0x10000) {
    problem = "stuck address '" + std::string(Trim(value.substr(0, colon))) +
              "' is beyond the flash (0x0000-0xFFFF)";
    return std::nullopt;
  }
  // An empty mask would hold no bit, and one above 0xFF would lose its upper bits in the cast to
  // uint8_t below.
  if (*mask == 0 || *mask > 0xFF) {
    problem = "stuck mask '" + std::string(Trim(value.substr(colon + 1))) + "' is not a bit mask 0x01-0xFF";
    return std::nullopt;
  }
  return StuckBits{*address, static_cast<uint8_t>(*mask)};
}

// One FLAG of a sim entry, into `options`.
bool ParseSimFlag(std::string_view flag, SimCardOptions& options, std::string& problem) {
  const auto [name, value] = SplitFlag(flag);
  // Keeps the plain switches strict: "untimed=" or "untimed=1" matches none of them and ends up as
  // an unknown flag.
  const bool hasValue = flag.find('=') != std::string_view::npos;
  if (!hasValue && name == "untimed") {
    options.timed = false;
  } else if (!hasValue && name == "fail-identity") {
    options.failIdentity = true;
  } else if (!hasValue && name == "no-erase") {
    options.noErase = true;
  } else if (name == "flaky-identity") {
    const std::optional<uint32_t> every = ParseU32(value);
    // A missing value fails in ParseU32, so "flaky-identity" alone is refused here too. Zero is
    // refused because the option uses 0 to mean that the flag was not given.
    if (!every || *every == 0) {
      problem = "flaky-identity needs a number of 1 or more (every Nth identity query fails), not '" +
                std::string(value) + "'";
      return false;
    }
    options.flakyIdentityEvery = *every;
  } else if (name == "dies-after") {
    // Zero is a valid count here: the option then holds 0, which differs from the empty optional
    // of a card without this flag.
    const std::optional<uint32_t> accesses = ParseU32(value);
    if (!accesses) {
      problem = "dies-after needs a 32-bit number of register accesses, not '" + std::string(value) + "'";
      return false;
    }
    options.diesAfter = *accesses;
  } else if (name == "sleeps-at") {
    const std::optional<uint32_t> accesses = ParseU32(value);
    if (!accesses) {
      problem = "sleeps-at needs a 32-bit number of register accesses, not '" + std::string(value) + "'";
      return false;
    }
    options.sleepsAt = *accesses;
  } else if (name == "silent-at" || name == "silent-until") {
    const std::optional<uint32_t> accesses = ParseU32(value);
    if (!accesses) {
      problem = std::string(name) + " needs a 32-bit number of register accesses, not '" + std::string(value) + "'";
      return false;
    }
    (name == "silent-at" ? options.silentAt : options.silentUntil) = *accesses;
  } else if (name == "read-latency-ns") {
    const std::optional<uint32_t> latency = ParseU32(value);
    if (!latency || *latency > MaxSimReadLatencyNs) {
      problem = "read-latency-ns needs a number of nanoseconds from 0 to " + std::to_string(MaxSimReadLatencyNs) +
                " (1 s), not '" + std::string(value) + "'";
      return false;
    }
    options.readLatencyNs = *latency;
  } else if (name == "stuck") {
    const std::optional<StuckBits> bits = ParseStuckBits(value, problem);
    if (!bits) return false;
    options.stuck.push_back(*bits);
  } else {
    problem = "unknown flag '" + std::string(flag) +
              "' (known: untimed, fail-identity, flaky-identity=N, dies-after=N, silent-at=N, "
              "silent-until=M, sleeps-at=N, stuck=ADDRESS:MASK, no-erase, read-latency-ns=N)";
    return false;
  }
  return true;
}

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
  // Flags start after the keyword and the three required fields. A trailing comma, as in
  // "sim,a,1,f,", yields an empty fifth field, which is refused as an unknown flag.
  for (size_t i = 4; i < fields.size(); ++i) {
    if (!ParseSimFlag(fields[i], spec.sim, problem)) return std::nullopt;
  }
  const SimCardOptions& sim = spec.sim;
  // The two flags are compared only once all are read, since they may come in either order. The
  // test is for presence, so silent-at=0 counts as given; silent-at without silent-until is
  // accepted.
  if (sim.silentUntil && !sim.silentAt) {
    problem = "silent-until needs silent-at (the access at which the card stops answering)";
    return std::nullopt;
  }
  if (sim.silentUntil && *sim.silentUntil <= *sim.silentAt) {
    problem = "silent-until=" + std::to_string(*sim.silentUntil) + " must come after silent-at=" +
              std::to_string(*sim.silentAt);
    return std::nullopt;
  }
  return spec;
}

std::optional<CardSpec> ParsePciEntry(const std::vector<std::string_view>& fields,
                                      std::string& problem) {
  if (fields.size() != 2) {
    problem = "expected pci,DDDD:BB:DD.F";
    return std::nullopt;
  }
  const std::optional<PciAddress> address = ParsePciAddress(fields[1]);
  if (!address) {
    problem = Quoted(fields[1]) + " is not a PCI address (DDDD:BB:DD.F in hexadecimal)";
    return std::nullopt;
  }
  CardSpec spec;
  spec.kind = CardSpec::Kind::PciSlot;
  spec.pciAddress = *address;
  return spec;
}

std::optional<CardSpec> ParsePciIdsEntry(const std::vector<std::string_view>& fields,
                                         std::string& problem) {
  if (fields.size() < 2) {
    problem = "expected pci-ids,VENDOR:DEVICE[,VENDOR:DEVICE...]";
    return std::nullopt;
  }
  CardSpec spec;
  spec.kind = CardSpec::Kind::PciScan;
  // The whole entry becomes one spec holding all its IDs, and one malformed ID rejects the entry,
  // including the IDs already read.
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::optional<PciId> id = ParsePciId(fields[i]);
    if (!id) {
      problem = Quoted(fields[i]) + " is not a VENDOR:DEVICE pair of 16-bit hexadecimal IDs (as in 1234:5678)";
      return std::nullopt;
    }
    spec.pciIds.push_back(*id);
  }
  return spec;
}

struct EntryKind {
  std::string_view keyword;
  EntryParser parse;
};

// A new kind needs just a row here: both the lookup in ParseCardList and the kinds named in its
// messages come from this table. Keywords must differ, because that lookup does not stop at the
// first match.
constexpr EntryKind EntryKinds[] = {
    {"sim", ParseSimEntry},
    {"pci", ParsePciEntry},
    {"pci-ids", ParsePciIdsEntry},
};

std::string KnownKinds() {
  std::string known;
  for (const EntryKind& kind : EntryKinds) known += (known.empty() ? "" : ", ") + std::string(kind.keyword);
  return known;
}

}  // namespace

std::vector<CardSpec> ParseCardList(std::string_view text, std::vector<std::string>& problems,
                                    std::string_view file) {
  std::vector<CardSpec> cards;
  int number = 0;
  int lineNumber = 0;
  for (std::string_view line : Split(text, '\n')) {
    // Counted before blank and comment lines are skipped, so that the number matches the one an
    // editor shows.
    ++lineNumber;
    // The line is already trimmed, so an indented '#' counts too. After an entry on the same line,
    // '#' starts no comment and is read as part of the list.
    if (!line.empty() && line.front() == '#') continue;
    for (std::string_view entry : Split(line, ';')) {
      if (entry.empty()) continue;
      // Empty entries are not counted but refused ones are: in ";usb,x;pci,03:00.0" the pci entry
      // is number 2.
      ++number;
      // A file names an entry by its line, as editors and compilers do; the
      // environment variable, often a single line, by its position.
      const std::string where = file.empty()
                                    ? std::string(CardListVariable) + " entry " + std::to_string(number)
                                    : std::string(file) + ":" + std::to_string(lineNumber) + ": entry";
      const std::vector<std::string_view> fields = Split(entry, ',');
      // Stands unless a keyword matches; the match clears it and the parser writes its own reason.
      // "usb,x" matches none and is reported as unknown kind 'usb' (known: sim, pci, pci-ids).
      std::string problem = "unknown kind '" + std::string(fields[0]) + "' (known: " + KnownKinds() + ")";
      std::optional<CardSpec> spec;
      for (const EntryKind& kind : EntryKinds) {
        if (fields[0] == kind.keyword) {
          problem.clear();
          spec = kind.parse(fields, problem);
        }
      }
      if (!spec) {
        problems.push_back(where + " \"" + std::string(entry) + "\": " + problem + "; entry skipped");
        continue;
      }
      spec->entry = std::string(entry);
      spec->where = where;
      cards.push_back(std::move(*spec));
    }
  }
  return cards;
}

}  // namespace nuvrax
