// SHA-256 (FIPS 180-4, computed by libcrypto) of a card's image or half of its flash: what names a
// kept image and what the history holds of every image, so that two images
// are told apart without keeping both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(const uint8_t* data, size_t size);

// The digest as 64 lowercase hexadecimal digits.
std::string Sha256Hex(const uint8_t* data, size_t size);
std::string DigestHex(const Sha256Digest& digest);

// Whether `text` is 64 hexadecimal digits (either case).
bool IsSha256Hex(const std::string& text);
