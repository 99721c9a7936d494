// The card's flash interface as seen from the host: three 32-bit registers in
// BAR 3 and the two words that unlock an erase. It is the hardware's contract:
// the utility's protocol (card/) and the driver library's simulated and real
// cards (nuvrax/) both include it, and it includes neither, so the card and the
// utility can never disagree.
#pragma once

#include <cstdint>

inline constexpr uint32_t AuxBar = 3;

inline constexpr uint32_t FlashAddressRegister = 0x70;  // write: issues a command
inline constexpr uint32_t FlashDataRegister = 0x74;     // the byte to program, or the byte fetched
inline constexpr uint32_t FlashEraseRegister = 0x78;    // takes the two erase guard words

// What a register read gives when nothing answers: an absent or removed PCI
// device, a card that has gone silent, or a card number the library does not know.
inline constexpr uint32_t NoAnswerRegisterValue = 0xFFFFFFFF;

// Layout of a command word written to FlashAddressRegister.
inline constexpr uint32_t FlashAddressMask = 0x00FFFFFF;  // bits 0-23: byte address
inline constexpr uint32_t FlashWriteStrobe = 0x80000000;  // bit 31: program instead of fetch

// The flash is 64 KiB; the utility's image is the lower half.
inline constexpr uint32_t FlashSize = 0x10000;
inline constexpr uint32_t FlashHalfSize = 0x8000;

// An erase happens only when FlashEraseRegister receives, back to back,
// (EraseGuardTag << 16 | low 16 bits of the card's device ID) and then
// EraseGuardConfirm. Anything else in between cancels it.
inline constexpr uint16_t EraseGuardTag = 0xE7A5;
inline constexpr uint32_t EraseGuardConfirm = 0x5AFEC1EA;

constexpr uint32_t EraseGuardFirstWord(uint32_t deviceId) {
  return (uint32_t{EraseGuardTag} << 16) | (deviceId & 0xFFFFu);
}
