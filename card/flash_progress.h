// How far a card's transfer has got, for a front end that shows it while the
// transfer runs on another thread. The card code reports phases and bytes to
// the progress its run holds (CardRun::progress); nothing is reported when
// that is null.
#pragma once

#include <atomic>
#include <cstdint>

enum class FlashPhase : uint32_t {
  Idle,
  Reading,             // the image, 0x7FFF down to 0x0000
  ReadingUpperHalf,    // before the erase, the first of two reads
  ReadingUpperHalfAgain,  // the second, which must give the same bytes
  Erasing,             // the pause after the guard words; `total` is its length in ms
  RestoringUpperHalf,  // after the erase
  Programming,         // the image
  Verifying,           // the read-back of the whole flash
};

struct FlashProgress {
  std::atomic<FlashPhase> phase{FlashPhase::Idle};
  std::atomic<uint32_t> done{0};   // bytes of the phase so far
  std::atomic<uint32_t> total{0};  // bytes of the phase (ms for Erasing)
  std::atomic<int64_t> phaseStartMs{0};  // steady clock, when the phase began
};

// For the card code: bytes are reported every ProgressStep + 1 of them.
inline constexpr uint32_t ProgressStep = 0xFF;
// Both do nothing when `progress` is null.
void FlashPhaseBegins(FlashProgress* progress, FlashPhase phase, uint32_t total);
void FlashBytesDone(FlashProgress* progress, uint32_t done);

// Milliseconds on the steady clock, as phaseStartMs counts them.
int64_t ProgressClockMs();

// A short name of the phase for people: "reading", "erasing", ...
const char* FlashPhaseName(FlashPhase phase);
