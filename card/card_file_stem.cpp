#include "card/card_file_stem.h"

#include "card/crc32.h"
#include "card/hex_format.h"

namespace {

constexpr size_t KeptNameLength = 48;

}  // namespace

std::string CardId::FileStem() const {
  std::string kept;
  for (const char c : name) {
    if (kept.size() == KeptNameLength) break;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    kept.push_back(plain ? c : '_');
  }
  const uint32_t nameSum = Crc32(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return CardFileStemPrefix + kept + "_" + UpperHex(deviceId, 8) + "_" + UpperHex(nameSum, 8);
}
