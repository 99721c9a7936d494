#include "card/step_driver.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "card/platform.h"

namespace {

// A wait longer than this is slept through rather than spun.
constexpr int64_t SleepAboveMilliseconds = 1;

// A card served more than this long after its wait ended was served late: a
// quarter of the shortest wait (4 us after a read command), well above what
// the clock readings and the jitter of a thread that keeps up add.
constexpr int64_t LateAboveNanoseconds = 1000;

// A thread's lateness is judged over this many of its serves at the least
// (a quarter of a millisecond of reads on a slow bus), and over four serves a
// card when it drives more: a thread descheduled once by another program
// makes one pass of its cards late, one serve a card, which is never half
// of them, so such a thread is not taken for one that cannot keep up; a
// thread that cannot is found, and its cards handed on, soon after it
// starts and soon after a core comes free.
constexpr uint32_t FewestServesJudged = 256;
constexpr uint32_t ServesJudgedPerCard = 4;

// How many serves of a thread driving `cards` cards are judged at a time; a
// thread that served at least half of them late hands cards away.
uint32_t ServesJudged(size_t cards) {
  return static_cast<uint32_t>(std::max<size_t>(FewestServesJudged, ServesJudgedPerCard * cards));
}

// Sleeps through a pause that ends at `readyAfter`, whole milliseconds
// rounded up, so that the card is ready when the thread wakes; a shorter
// wait is left to the caller to spin.
void SleepThroughLongPause(int64_t readyAfter, int64_t now, int64_t ticksPerMs) {
  const int64_t left = readyAfter - now;
  if (ticksPerMs > 0 && left > SleepAboveMilliseconds * ticksPerMs) {
    CurrentCardEnvironment().Sleep(static_cast<uint32_t>((left + ticksPerMs - 1) / ticksPerMs));
  }
}

}  // namespace

void WaitFrom(CardRun& run, int64_t ticks, std::coroutine_handle<> next) {
  run.waitedFrom = QueryPerfCounter();
  run.readyAfter = run.waitedFrom + ticks;
  run.resumeAt = next;
}

void PauseStep::await_suspend(std::coroutine_handle<> next) {
  WaitFrom(run, QueryPerfFrequency() / 1000 * int64_t{milliseconds}, next);
}

namespace {

// One card on its own: its waits are spun as SpinDelay spins them, with
// nothing else between the end of a wait and the card's next access.
void DriveAlone(CardRun& run, int64_t ticksPerMs) {
  while (run.resumeAt) {
    int64_t now = run.waitedFrom;
    SleepThroughLongPause(run.readyAfter, now, ticksPerMs);
    while (!CounterIsPast(now, run.readyAfter)) now = QueryPerfCounter();
    const std::coroutine_handle<> next = run.resumeAt;
    run.resumeAt = nullptr;
    next.resume();
  }
  run.finished = true;
}

// What the threads driving one set of cards share.
struct Rack {
  int64_t ticksPerMs = 0;
  int64_t lateTicks = 0;
  std::mutex mutex;
  // Guarded by the mutex: the threads started so far, joined by the caller,
  // and how many more may start.
  std::vector<std::thread> threads;
  unsigned threadsLeft = 0;
  // Whether cards may go to other threads at all; false after a failure to
  // start one.
  bool spreading = false;
};

void DriveShare(Rack& rack, std::vector<CardRun*> share);
void DriveHandedShare(Rack& rack, std::vector<CardRun*> share, int startersCore);
void GiveCoreBack(Rack& rack);

// Hands about half of `share`'s unfinished cards to a new thread, when the
// rack may have one more. Runs of one card number go together. On any
// failure (no thread, no memory) every card stays here and no more threads
// are tried.
void SpreadHalf(Rack& rack, std::vector<CardRun*>& share) {
  const std::lock_guard<std::mutex> lock(rack.mutex);
  if (rack.threadsLeft == 0) return;
  try {
    std::vector<CardRun*> kept;
    std::vector<int32_t> cards;
    for (CardRun* run : share) {
      if (run->finished) continue;
      kept.push_back(run);
      if (std::find(cards.begin(), cards.end(), run->card) == cards.end()) cards.push_back(run->card);
    }
    if (cards.size() < 2) return;
    const std::vector<int32_t> handed(cards.begin() + static_cast<std::ptrdiff_t>(cards.size() / 2), cards.end());
    std::vector<CardRun*> given;
    std::erase_if(kept, [&](CardRun* run) {
      if (std::find(handed.begin(), handed.end(), run->card) == handed.end()) return false;
      given.push_back(run);
      return true;
    });
    // Reserved when the rack was made (a thread a card at most): the new
    // thread is the last thing here that can fail, and once it runs its cards are no longer touched
    // on this thread (starting it orders their state before its first use).
    rack.threads.emplace_back(DriveHandedShare, std::ref(rack), std::move(given), sched_getcpu());
    --rack.threadsLeft;
    share = std::move(kept);
  } catch (...) {
    rack.threadsLeft = 0;
    rack.spreading = false;
  }
}

// Serves the cards of `share` in turn until every one has finished, and
// spreads them over one more thread when they are served late too often.
void DriveShare(Rack& rack, std::vector<CardRun*> share) {
  uint32_t served = 0;
  uint32_t late = 0;
  for (;;) {
    bool anyLeft = false;
    bool servedInPass = false;
    int64_t soonest = 0;
    int64_t now = QueryPerfCounter();
    // Read again only when a card that was served since ended: one that
    // waits again read the clock after its last access (WaitFrom), which
    // is as good a "now" and costs nothing more.
    bool stale = false;
    for (CardRun* run : share) {
      if (run->finished) continue;
      if (stale) {
        now = QueryPerfCounter();
        stale = false;
      }
      if (!CounterIsPast(now, run->readyAfter)) {
        if (!anyLeft || CounterIsPast(soonest, run->readyAfter)) soonest = run->readyAfter;
        anyLeft = true;
        continue;
      }
      late += CounterIsPast(now, run->readyAfter + rack.lateTicks);
      ++served;
      const std::coroutine_handle<> next = run->resumeAt;
      run->resumeAt = nullptr;
      next.resume();
      // A step that did not wait again has reached its end.
      if (!run->resumeAt) {
        run->finished = true;
        stale = true;
      } else {
        now = run->waitedFrom;
        if (!anyLeft || CounterIsPast(soonest, run->readyAfter)) soonest = run->readyAfter;
        anyLeft = true;
      }
      servedInPass = true;
    }
    if (!anyLeft) break;
    if (served >= ServesJudged(share.size())) {
      if (late >= served / 2 && share.size() > 1) SpreadHalf(rack, share);
      served = 0;
      late = 0;
    }
    // Nobody was ready: the soonest card may be in a long pause.
    if (!servedInPass) SleepThroughLongPause(soonest, now, rack.ticksPerMs);
  }
  GiveCoreBack(rack);
}

// The cards handed to a new thread, driven from a core of its own.
void DriveHandedShare(Rack& rack, std::vector<CardRun*> share, int startersCore) {
  LeaveStartersCore(startersCore);
  DriveShare(rack, std::move(share));
}

// A thread whose cards have all finished frees its core (the calling thread
// only waits for the others from now on): a thread still serving its cards
// late hands half of them to a new thread there, so that the threads end
// about together instead of one driving its cards alone to the end.
void GiveCoreBack(Rack& rack) {
  const std::lock_guard<std::mutex> lock(rack.mutex);
  if (rack.spreading) ++rack.threadsLeft;
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // A machine with more processors than a cpu_set_t holds fails the call:
  // it has plenty to go round.
  if (sched_getaffinity(0, sizeof(cores), &cores) != 0) return std::max(std::thread::hardware_concurrency(), 1u);
  return static_cast<unsigned>(std::max(CPU_COUNT(&cores), 1));
}

int LeaveStartersCore(int startersCore) {
  if (startersCore < 0 || sched_getcpu() != startersCore) return -1;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(startersCore, &elsewhere);
  if (CPU_COUNT(&elsewhere) == 0) return -1;
  // Leaving the core takes effect before the call returns; being allowed on
  // it again does not bring the thread back.
  if (sched_setaffinity(0, sizeof(elsewhere), &elsewhere) != 0) return -1;
  const int movedTo = sched_getcpu();
  sched_setaffinity(0, sizeof(allowed), &allowed);
  return movedTo;
}

void DriveCards(const std::vector<CardRun*>& runs, DrivingThreads threads) {
  for (CardRun* run : runs) {
    run->waitedFrom = QueryPerfCounter();
    run->readyAfter = run->waitedFrom - 1;
  }
  // Pauses are in real time, whatever PerfFrequency says the byte waits take.
  const int64_t ticksPerMs = QueryPerfFrequency() / 1000;
  if (runs.size() == 1) {
    DriveAlone(*runs[0], ticksPerMs);
    return;
  }
  Rack rack;
  rack.ticksPerMs = ticksPerMs;
  rack.lateTicks = QueryPerfFrequency() * LateAboveNanoseconds / 1'000'000'000;
  if (threads == DrivingThreads::AsNeeded) {
    try {
      const auto others = static_cast<unsigned>(std::min<size_t>(UsableCores(), runs.size()) - 1);
      rack.threads.reserve(runs.size());
      rack.threadsLeft = others;
      rack.spreading = true;
    } catch (...) {
      rack.threadsLeft = 0;
    }
  }
  DriveShare(rack, runs);
  // A thread may still start another until it ends: join until none is left.
  for (;;) {
    std::thread next;
    {
      const std::lock_guard<std::mutex> lock(rack.mutex);
      if (rack.threads.empty()) break;
      next = std::move(rack.threads.back());
      rack.threads.pop_back();
    }
    next.join();
  }
}
