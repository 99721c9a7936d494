#include "card/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

// zlib's crc32 is the same CRC (reflected, 0xEDB88320, inverted in and out)
// and continues from a previous value the same way.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
  uLong sum = crc;
  while (size > 0) {
    const size_t part = std::min<size_t>(size, std::numeric_limits<uInt>::max());
    sum = crc32(sum, data, static_cast<uInt>(part));
    data += part;
    size -= part;
  }
  return static_cast<uint32_t>(sum);
}
