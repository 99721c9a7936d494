#include "card/save_steps.h"

#include <cerrno>

#include "card/flash_progress.h"
#include "card/flash_protocol.h"
#include "card/transfer_stop.h"
#include "card/card_environment.h"

FlashStep<bool> ReadUpperHalf(CardRun& run, TWholeFlash& flash, FlashPhase phase) {
  return ReadFlashRange(run, flash.data(), FlashSize - 1, FlashHalfSize, phase, Stoppable::Yes);
}

FlashStep<uint32_t> ReadUpperHalfTwice(CardRun& run, TWholeFlash& first, TWholeFlash& second,
                                       FlashVerifyReport& report) {
  // Each pass is a phase of its own, so that progress counts up twice under
  // two names rather than seeming to fall back.
  if (!co_await ReadUpperHalf(run, first, FlashPhase::ReadingUpperHalf) ||
      !co_await ReadUpperHalf(run, second, FlashPhase::ReadingUpperHalfAgain)) {
    if (run.lost != 0) {
      report.stoppedBefore = SaveStop::CardLost;
      co_return run.lost;
    }
    report.stoppedBefore = SaveStop::Stopped;
    co_return EINTR;
  }
  if (const uint32_t reason = CheckCardAnswers(run.card)) {
    report.stoppedBefore = SaveStop::CardQuiet;
    co_return reason;
  }
  for (uint32_t a = FlashSize; a-- > FlashHalfSize;) {
    if (first[a] == second[a]) continue;
    ++report.readDifferences;
    report.firstReadDifference = a;
  }
  if (report.readDifferences != 0) {
    report.stoppedBefore = SaveStop::ReadsDiffer;
    co_return EIO;
  }
  co_return 0;
}

void LeaveEraseGate(CardRun& run) {
  if (run.gate == nullptr || run.passedGate) return;
  run.passedGate = true;
  run.gate->before.fetch_sub(1, std::memory_order_acq_rel);
}

FlashStep<void> PassEraseGate(CardRun& run) {
  LeaveEraseGate(run);
  // How often a card at the gate looks again; the others are served meanwhile.
  constexpr uint32_t GateCheckMilliseconds = 1;
  while (run.gate != nullptr && run.gate->before.load(std::memory_order_acquire) > 0 && !StopRequested()) {
    co_await PauseStep{run, GateCheckMilliseconds};
  }
}

FlashStep<void> WaitOutAnErase(CardRun& run) { co_await PauseStep{run, EraseMilliseconds}; }

FlashStep<void> EraseWholeFlash(CardRun& run, uint32_t deviceId) {
  // The two guard words must reach the card back to back: any access in
  // between cancels the erase.
  errno = 0;
  const bool sent = CurrentCardEnvironment().WriteRegister32(run.card, AuxBar, FlashEraseRegister, EraseGuardFirstWord(deviceId)) != 0 &&
                    CurrentCardEnvironment().WriteRegister32(run.card, AuxBar, FlashEraseRegister, EraseGuardConfirm) != 0;
  if (!sent && errno != 0 && run.lost == 0) run.lost = static_cast<uint32_t>(errno);
  FlashPhaseBegins(run.progress, FlashPhase::Erasing, EraseMilliseconds);
  co_await PauseStep{run, EraseMilliseconds};
}

FlashStep<void> ProgramFlash(CardRun& run, const TWholeFlash& flash, uint32_t top, uint32_t bottom) {
  FlashPhaseBegins(run.progress, bottom >= FlashHalfSize ? FlashPhase::RestoringUpperHalf : FlashPhase::Programming,
                   top + 1 - bottom);
  for (uint32_t a = top + 1; a-- > bottom;) {
    // A card that stopped answering is not programmed blind.
    if (run.lost != 0) co_return;
    co_await ProgramByteStep{run, a, flash[a]};
    if ((a & ProgressStep) == 0) FlashBytesDone(run.progress, top + 1 - a);
  }
}

FlashStep<uint32_t> VerifyWholeFlash(CardRun& run, const TWholeFlash& intended, FlashVerifyReport& report) {
  uint8_t together = 0xFF;
  FlashPhaseBegins(run.progress, FlashPhase::Verifying, FlashSize);
  if (run.lost != 0) {
    report.cardSilent = true;
    co_return run.lost;
  }
  for (uint32_t a = FlashSize; a-- > 0;) {
    const uint8_t got = co_await ReadByteStep{run, a};
    if (run.lost != 0) {
      // What was read so far says nothing of what the card holds.
      report.mismatches = 0;
      report.firstAddress = 0;
      report.upperHalfMismatches = 0;
      report.differingHeld = 0xFF;
      report.cardSilent = true;
      co_return run.lost;
    }
    if ((a & ProgressStep) == 0) FlashBytesDone(run.progress, FlashSize - a);
    together &= got;
    if (got == intended[a]) continue;
    // Walking down, the last difference met is the lowest address.
    ++report.mismatches;
    report.firstAddress = a;
    report.firstWanted = intended[a];
    report.firstHeld = got;
    report.differingHeld &= got;
    if (a >= FlashHalfSize) ++report.upperHalfMismatches;
  }
  if (report.mismatches != 0) co_return EIO;
  // Empty flash and a card that no longer answers read alike, so a read-back
  // of nothing but 0xFF proves nothing until the card shows it is still there.
  if (together != 0xFF) co_return 0;
  const uint32_t code = CheckCardAnswers(run.card);
  report.cardSilent = code != 0;
  co_return code;
}
