#include "card/flash_protocol.h"

#include "card/flash_progress.h"
#include "card/platform.h"
#include "nuvrax/nuvrax.h"

int64_t PerfFrequency = QueryPerfFrequency();

void SpinDelay(int64_t rate) {
  const int64_t start = QueryPerfCounter();
  const int64_t deadline = start + PerfFrequency / rate;
  // Compared as a difference so that a counter that wraps still ends the wait;
  // a reading equal to the deadline is not yet past it.
  while (static_cast<int64_t>(static_cast<uint64_t>(QueryPerfCounter()) - static_cast<uint64_t>(deadline)) <= 0) {
  }
}

uint8_t FlashReadByte(int32_t card, uint32_t address) {
  WriteRegister32(card, AuxBar, FlashAddressRegister, address & FlashAddressMask);
  SpinDelay(FlashReadRate);
  return static_cast<uint8_t>(ReadRegister32(card, AuxBar, FlashDataRegister) & 0xFF);
}

int32_t FlashWriteByte(int32_t card, uint32_t address, uint8_t value) {
  WriteRegister32(card, AuxBar, FlashDataRegister, value);
  WriteRegister32(card, AuxBar, FlashAddressRegister, (address & FlashAddressMask) | FlashWriteStrobe);
  SpinDelay(FlashWriteRate);
  return 0;
}

int32_t ReadFlashImage(int32_t card, TFlashBuf& image) {
  FlashPhaseBegins(FlashPhase::Reading, FlashHalfSize);
  for (uint32_t a = FlashHalfSize; a-- > 0;) {
    image[a] = FlashReadByte(card, a);
    if ((a & ProgressStep) == 0) FlashBytesDone(FlashHalfSize - a);
  }
  return 0;
}
