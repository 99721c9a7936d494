/*
 * Keeps the stop request in one atomic int: 0 for none, a positive signal number, or -1 for a
 * request without one, which StopSignal reports as 0.
 */
#include "card/transfer_stop.h"

#include <atomic>

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void RequestStop(int signal) {
  int none = 0;
  // Swaps only against 0, so the first signal stays when others follow.
  requested.compare_exchange_strong(none, signal > 0 ? signal : -1, std::memory_order_relaxed);
}

bool StopRequested() { return requested.load(std::memory_order_relaxed) != 0; }

int StopSignal() {
  const int signal = requested.load(std::memory_order_relaxed);
  return signal > 0 ? signal : 0;
}

void ClearStopRequest() { requested.store(0, std::memory_order_relaxed); }
