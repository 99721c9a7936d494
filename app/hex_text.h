// Hexadecimal text as typed in the window's fields, and the way the window
// shows numbers.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// One or more of 0-9, A-F, a-f with at most 8 significant digits (leading
// zeros do not count); any other text, including an empty one, gives nothing.
std::optional<uint32_t> TryHexToUInt(const QString& text);

// As TryHexToUInt, but a text that does not convert throws UserError
// "'$TEXT' is not a valid integer value" with the text exactly as typed.
uint32_t HexToUInt(const QString& text);

// True when the text converts and names a byte of the image (0 to 7FFF).
bool IsValidOffset(const QString& text);

// Exactly two uppercase digits: 05, AB.
QString ByteToHex(uint8_t value);

// Uppercase, at least four digits: 002A, ABCD, 12345.
QString DeviceIdToHex(uint32_t value);
