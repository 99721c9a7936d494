// Hexadecimal text as typed in the offset and data fields: the conversion
// accepts exactly what the rule allows and gives the value of the digits.
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/hex_text.h"
#include "frontend/user_error.h"
#include "fuzz/require.h"

namespace {

constexpr uint32_t LastOffset = 0x7FFF;

bool IsHexDigit(char16_t u) {
  return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// The rule written out again, as plainly as possible: one or more of 0-9,
// a-f, A-F, and no more than 8 digits once the leading zeros are dropped.
std::optional<uint32_t> Expected(const QString& text) {
  std::string digits;
  for (QChar c : text) {
    if (!IsHexDigit(c.unicode())) return std::nullopt;
    digits += static_cast<char>(c.unicode());
  }
  if (digits.empty()) return std::nullopt;
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  const std::string significant = digits.substr(first);
  if (significant.size() > 8) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(significant, nullptr, 16));
}

std::string Printed(const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::optional<uint32_t> expected = Expected(text);

  Require(TryHexToUInt(text) == expected, "TryHexToUInt does not follow the rule");
  Require(IsValidOffset(text) == (expected && *expected <= LastOffset), "IsValidOffset disagrees with the rule");

  try {
    const uint32_t value = HexToUInt(text);
    Require(expected && value == *expected, "HexToUInt accepted a text the rule refuses");
  } catch (const UserError& error) {
    Require(!expected, "HexToUInt refused a text the rule accepts");
    // what() is a C string: a NUL typed or pasted into the field ends the
    // message there, as it would in any message box.
    std::string message = "'$" + text.toStdString() + "' is not a valid integer value";
    message.resize(std::min(message.size(), message.find('\0')));
    Require(error.what() == message, "the conversion error does not quote the text as typed");
  }

  if (expected) {
    Require(ByteToHex(static_cast<uint8_t>(*expected & 0xFF)).toStdString() == Printed("%02X", *expected & 0xFF),
            "a byte is not shown as two uppercase digits");
    Require(DeviceIdToHex(*expected).toStdString() == Printed("%04X", *expected),
            "a device ID is not shown in uppercase with at least four digits");
  }
  return 0;
}
