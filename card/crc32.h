// CRC-32 as in zlib and Ethernet: the journal's checksum, and what keeps two
// card names that read alike in a file name apart.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 (reflected, polynomial 0xEDB88320), continued from `crc` (0 to start).
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
