#include "history/sha256.h"

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>

// OpenSSL's libcrypto does the hashing: maintained, and as fast as the
// processor allows (it uses the SHA extensions where there are any).
Sha256Digest Sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size()) {
    // Only a libcrypto without SHA-256 (a broken installation) gets here.
    throw std::runtime_error("libcrypto cannot compute SHA-256");
  }
  return digest;
}

std::string DigestHex(const Sha256Digest& digest) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const uint8_t byte : digest) {
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
  }
  return text;
}

std::string Sha256Hex(const uint8_t* data, size_t size) { return DigestHex(Sha256(data, size)); }

bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
