// Byte-level access to the card's flash through its three BAR 3 registers.
// Every command is followed by a fixed busy wait; the card has no status
// register, so the wait is the only way to know that it has finished.
#pragma once

#include <cstdint>

#include "hw/card_registers.h"
#include "card/flash_image.h"

// Rates of the waits, in hertz: 1/250000 s = 4 us after a read command,
// 1/125000 s = 8 us after a program command.
inline constexpr int64_t FlashReadRate = 250000;
inline constexpr int64_t FlashWriteRate = 125000;

// Ticks per second of the performance counter; set once while the program loads.
extern int64_t PerfFrequency;

// Spins until the counter has moved more than PerfFrequency / rate ticks
// (fraction dropped) past its reading at entry. `rate` must be positive.
void SpinDelay(int64_t rate);

// One read command and its wait; the byte at `address` (low 24 bits used).
uint8_t FlashReadByte(int32_t card, uint32_t address);

// One program command and its wait. Returns 0.
int32_t FlashWriteByte(int32_t card, uint32_t address, uint8_t value);

// Reads flash addresses 0x7FFF down to 0x0000 into `image`. Returns 0.
int32_t ReadFlashImage(int32_t card, TFlashBuf& image);
