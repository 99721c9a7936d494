#include "card/flash_erase.h"

#include <cerrno>
#include <cstddef>

#include "hw/card_registers.h"
#include "card/flash_protocol.h"
#include "card/platform.h"
#include "nuvrax/nuvrax.h"

std::vector<bool> EraseAllowed;

namespace {

// The card gives no sign when an erase is done; this pause is the only wait.
constexpr uint32_t EraseMilliseconds = 2000;

constexpr uint32_t UpperHalfStart = FlashHalfSize;

bool HasPermissionElement(int32_t card) {
  return card >= 0 && static_cast<std::size_t>(card) < EraseAllowed.size();
}

// The erase itself; `upper` receives the upper half as it was read before it,
// so that WriteFlashImage can check the card against it afterwards.
uint32_t EraseKeepingUpperHalf(int32_t card, TFlashBuf& upper) {
  uint32_t deviceId = 0;
  if (GetCardIdentity(card, &deviceId, nullptr, nullptr, nullptr) == 0) {
    const uint32_t reason = LastErrorCode();
    // A failure must never read as success: a driver that gives no reason
    // still gets one.
    return reason != 0 ? reason : EIO;
  }
  if (!HasPermissionElement(card) || !EraseAllowed[static_cast<std::size_t>(card)]) return EACCES;
  // Used up here, before the flash is touched, and never given back.
  EraseAllowed[static_cast<std::size_t>(card)] = false;

  for (uint32_t n = FlashHalfSize; n-- > 0;) upper[n] = FlashReadByte(card, UpperHalfStart + n);
  // The two guard words must reach the card back to back: any access in
  // between cancels the erase.
  WriteRegister32(card, AuxBar, FlashEraseRegister, EraseGuardFirstWord(deviceId));
  WriteRegister32(card, AuxBar, FlashEraseRegister, EraseGuardConfirm);
  SleepMilliseconds(EraseMilliseconds);
  for (uint32_t n = FlashHalfSize; n-- > 0;) FlashWriteByte(card, UpperHalfStart + n, upper[n]);
  return 0;
}

// Reads the whole flash from the top down and counts the bytes that are not
// what the card was given. `allOnes` tells whether every byte read was 0xFF.
FlashVerifyReport VerifyFlash(int32_t card, const TFlashBuf& upper, const TFlashBuf& image, bool& allOnes) {
  FlashVerifyReport report;
  uint8_t together = 0xFF;
  for (uint32_t a = FlashSize; a-- > 0;) {
    const uint8_t expected = a >= UpperHalfStart ? upper[a - UpperHalfStart] : image[a];
    const uint8_t got = FlashReadByte(card, a);
    together &= got;
    if (got == expected) continue;
    if (report.mismatches++ == 0) report.firstAddress = a;
  }
  allOnes = together == 0xFF;
  return report;
}

// Empty flash and a card that no longer answers read alike, so a read-back of
// nothing but 0xFF proves nothing until the card shows it is still there.
uint32_t CheckCardStillAnswers(int32_t card) {
  uint32_t deviceId = 0;
  if (GetCardIdentity(card, &deviceId, nullptr, nullptr, nullptr) != 0) return 0;
  const uint32_t reason = LastErrorCode();
  return reason != 0 ? reason : EIO;
}

}  // namespace

uint32_t AllowFlashErase(int32_t card) {
  if (!HasPermissionElement(card)) return ENODEV;
  EraseAllowed[static_cast<std::size_t>(card)] = true;
  return 0;
}

uint32_t EraseFlash(int32_t card) {
  TFlashBuf upper;
  return EraseKeepingUpperHalf(card, upper);
}

uint32_t WriteFlashImage(int32_t card, const TFlashBuf& image, FlashVerifyReport* report) {
  FlashVerifyReport found;
  if (report != nullptr) *report = found;
  TFlashBuf upper;
  const uint32_t result = EraseKeepingUpperHalf(card, upper);
  if (result != 0) return result;
  for (uint32_t a = FlashHalfSize; a-- > 0;) FlashWriteByte(card, a, image[a]);

  bool allOnes = false;
  found = VerifyFlash(card, upper, image, allOnes);
  found.flashTouched = true;
  uint32_t code = found.mismatches == 0 ? 0 : EIO;
  if (code == 0 && allOnes) {
    code = CheckCardStillAnswers(card);
    found.cardSilent = code != 0;
  }
  if (report != nullptr) *report = found;
  return code;
}
