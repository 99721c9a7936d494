#include "card/card_driving.h"

#include "card/platform.h"

namespace {

// A wait longer than this is slept through rather than spun.
constexpr int64_t SleepAboveMilliseconds = 1;

bool IsPast(int64_t reading, int64_t mark) {
  return static_cast<int64_t>(static_cast<uint64_t>(reading) - static_cast<uint64_t>(mark)) > 0;
}

// Sleeps through a pause that ends at `readyAfter`, whole milliseconds
// rounded up, so that the card is ready when the thread wakes; a shorter
// wait is left to the caller to spin.
void SleepThroughLongPause(int64_t readyAfter, int64_t now, int64_t ticksPerMs) {
  const int64_t left = readyAfter - now;
  if (ticksPerMs > 0 && left > SleepAboveMilliseconds * ticksPerMs) {
    SleepMilliseconds(static_cast<uint32_t>((left + ticksPerMs - 1) / ticksPerMs));
  }
}

// One card on its own: its waits are spun as SpinDelay spins them, with
// nothing else between the end of a wait and the card's next access.
void DriveAlone(CardRun& run, int64_t ticksPerMs) {
  ReportFlashProgressTo(run.progress);
  while (run.resumeAt) {
    int64_t now = QueryPerfCounter();
    SleepThroughLongPause(run.readyAfter, now, ticksPerMs);
    while (!IsPast(now, run.readyAfter)) now = QueryPerfCounter();
    const std::coroutine_handle<> next = run.resumeAt;
    run.resumeAt = nullptr;
    next.resume();
  }
  run.finished = true;
}

}  // namespace

void DriveCards(const std::vector<CardRun*>& runs) {
  FlashProgress* const callersProgress = FlashProgressTarget();
  for (CardRun* run : runs) run->readyAfter = QueryPerfCounter() - 1;
  // Pauses are in real time, whatever PerfFrequency says the byte waits take.
  const int64_t ticksPerMs = QueryPerfFrequency() / 1000;
  if (runs.size() == 1) {
    DriveAlone(*runs[0], ticksPerMs);
    ReportFlashProgressTo(callersProgress);
    return;
  }
  for (;;) {
    bool anyLeft = false;
    bool served = false;
    int64_t soonest = 0;
    int64_t now = QueryPerfCounter();
    // Read again only when a card was served since: its accesses took time.
    bool stale = false;
    for (CardRun* run : runs) {
      if (run->finished) continue;
      if (stale) {
        now = QueryPerfCounter();
        stale = false;
      }
      if (!IsPast(now, run->readyAfter)) {
        if (!anyLeft || IsPast(soonest, run->readyAfter)) soonest = run->readyAfter;
        anyLeft = true;
        continue;
      }
      ReportFlashProgressTo(run->progress);
      const std::coroutine_handle<> next = run->resumeAt;
      run->resumeAt = nullptr;
      next.resume();
      // A step that did not wait again has reached its end.
      if (!run->resumeAt) {
        run->finished = true;
      } else {
        if (!anyLeft || IsPast(soonest, run->readyAfter)) soonest = run->readyAfter;
        anyLeft = true;
      }
      served = true;
      stale = true;
    }
    if (!anyLeft) break;
    // Nobody was ready: the soonest card may be in a long pause.
    if (!served) SleepThroughLongPause(soonest, now, ticksPerMs);
  }
  ReportFlashProgressTo(callersProgress);
}
