/*
 * Converts between hexadecimal text and numbers. HexToUInt and IsValidOffset both go through
 * TryHexToUInt, so which characters count as digits is decided in one place.
 */
#include "app/hex_text.h"

#include "frontend/user_error.h"
#include "card/flash_image.h"
#include "card/hex_format.h"

namespace {

constexpr int MaxSignificantDigits = 8;
constexpr uint32_t MaxOffset = std::tuple_size_v<TFlashBuf> - 1;

std::optional<uint32_t> DigitValue(QChar c) {
  // Only ASCII digits count; QChar::isDigit would also take fullwidth and
  // other scripts' digits.
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> TryHexToUInt(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  uint32_t value = 0;
  int significant = 0;
  for (QChar c : text) {
    const std::optional<uint32_t> digit = DigitValue(c);
    if (!digit) return std::nullopt;
    // Zeros ahead of the first other digit are not counted, so 0000000012 gives 0x12 despite its
    // ten characters.
    if (significant == 0 && *digit == 0) continue;
    // Tested before the shift, so a ninth significant digit is refused instead of pushing the top
    // four bits out of the value.
    if (++significant > MaxSignificantDigits) return std::nullopt;
    value = (value << 4) | *digit;
  }
  return value;
}

uint32_t HexToUInt(const QString& text) {
  // Tests whether there is a value, not whether it is nonzero: 0 returns 0.
  if (const std::optional<uint32_t> value = TryHexToUInt(text)) return *value;
  throw UserError("'$" + text.toStdString() + "' is not a valid integer value");
}

bool IsValidOffset(const QString& text) {
  const std::optional<uint32_t> value = TryHexToUInt(text);
  return value && *value <= MaxOffset;
}

QString ByteToHex(uint8_t value) { return QString::fromStdString(UpperHex(value, 2)); }

QString DeviceIdToHex(uint32_t value) { return QString::fromStdString(UpperHex(value, 4)); }
