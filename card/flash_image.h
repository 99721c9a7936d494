#pragma once

#include <array>
#include <cstdint>

// The card image: the lower 32 KiB of the flash; element i is flash address i.
// It is also the whole content of an image file.
using TFlashBuf = std::array<uint8_t, 0x8000>;
