#include "card/flash_steps.h"

#include <cerrno>

#include "card/flash_progress.h"
#include "card/flash_protocol.h"
#include "nuvrax/nuvrax.h"

FlashStep<bool> ReadUpperHalf(CardRun& run, TWholeFlash& flash) {
  return ReadFlashRange(run, flash.data(), FlashSize - 1, FlashHalfSize, FlashPhase::ReadingUpperHalf,
                        Stoppable::Yes);
}

FlashStep<void> WaitOutAnErase(CardRun& run) { co_await PauseStep{run, EraseMilliseconds}; }

FlashStep<void> EraseWholeFlash(CardRun& run, uint32_t deviceId) {
  // The two guard words must reach the card back to back: any access in
  // between cancels the erase.
  WriteRegister32(run.card, AuxBar, FlashEraseRegister, EraseGuardFirstWord(deviceId));
  WriteRegister32(run.card, AuxBar, FlashEraseRegister, EraseGuardConfirm);
  FlashPhaseBegins(FlashPhase::Erasing, EraseMilliseconds);
  co_await PauseStep{run, EraseMilliseconds};
}

FlashStep<void> ProgramFlash(CardRun& run, const TWholeFlash& flash, uint32_t top, uint32_t bottom) {
  FlashPhaseBegins(bottom >= FlashHalfSize ? FlashPhase::RestoringUpperHalf : FlashPhase::Programming,
                   top + 1 - bottom);
  for (uint32_t a = top + 1; a-- > bottom;) {
    co_await ProgramByteStep{run, a, flash[a]};
    if ((a & ProgressStep) == 0) FlashBytesDone(top + 1 - a);
  }
}

FlashStep<uint32_t> VerifyWholeFlash(CardRun& run, const TWholeFlash& intended, FlashVerifyReport& report) {
  uint8_t together = 0xFF;
  FlashPhaseBegins(FlashPhase::Verifying, FlashSize);
  for (uint32_t a = FlashSize; a-- > 0;) {
    const uint8_t got = co_await ReadByteStep{run, a};
    if ((a & ProgressStep) == 0) FlashBytesDone(FlashSize - a);
    together &= got;
    if (got == intended[a]) continue;
    // Walking down, the last difference met is the lowest address.
    ++report.mismatches;
    report.firstAddress = a;
  }
  if (report.mismatches != 0) co_return EIO;
  // Empty flash and a card that no longer answers read alike, so a read-back
  // of nothing but 0xFF proves nothing until the card shows it is still there.
  if (together != 0xFF) co_return 0;
  uint32_t deviceId = 0;
  std::string name;
  const uint32_t code = QueryCardIdentity(run.card, name, deviceId);
  report.cardSilent = code != 0;
  co_return code;
}

std::string CardJournalPath(const std::string& name, uint32_t deviceId) {
  const std::string folder = JournalFolder();
  return folder.empty() ? std::string() : folder + "/" + JournalFileName(name, deviceId);
}
