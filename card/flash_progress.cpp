/*
 * Passes a transfer's progress between threads through the atomics of FlashProgress: a phase
 * resets the counters, then byte counts overwrite `done` until the next phase begins.
 */
#include "card/flash_progress.h"

#include <chrono>

void FlashPhaseBegins(FlashProgress* progress, FlashPhase phase, uint32_t total) {
  if (progress == nullptr) return;
  progress->done.store(0, std::memory_order_relaxed);
  progress->total.store(total, std::memory_order_relaxed);
  progress->phaseStartMs.store(ProgressClockMs(), std::memory_order_relaxed);
  // Stored last, with release, so a reader that loads this phase with acquire also sees its total
  // and start time, not those of the phase before.
  progress->phase.store(phase, std::memory_order_release);
}

void FlashBytesDone(FlashProgress* progress, uint32_t done) {
  if (progress != nullptr) progress->done.store(done, std::memory_order_relaxed);
}

int64_t ProgressClockMs() {
  // Only the difference between two readings means anything; changes to the wall clock do not
  // disturb it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* FlashPhaseName(FlashPhase phase) {
  switch (phase) {
    case FlashPhase::Idle: return "waiting";
    case FlashPhase::Reading: return "reading";
    case FlashPhase::ReadingUpperHalf: return "reading upper half (1 of 2)";
    case FlashPhase::ReadingUpperHalfAgain: return "reading upper half (2 of 2)";
    case FlashPhase::Erasing: return "erasing";
    case FlashPhase::RestoringUpperHalf: return "restoring upper half";
    case FlashPhase::Programming: return "programming";
    case FlashPhase::Verifying: return "verifying";
  }
  return "";
}
