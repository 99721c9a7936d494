/*
 * Sets up process-shared robust mutexes and sends futex word lookups through one atomic function
 * pointer, which a scoped object swaps.
 */
#include "nuvrax/robust_mutex.h"

#include <atomic>

namespace nuvrax {
namespace {
std::atomic<FutexWordFinder> finderInUse{RobustFutexWord};
}  // namespace

int* FutexWordOf(pthread_mutex_t& mutex) { return finderInUse.load(std::memory_order_relaxed)(mutex); }

UseFutexWordFinder::UseFutexWordFinder(FutexWordFinder finder) : previous_(finderInUse.exchange(finder)) {}
// Overlapping objects must end in reverse order of creation, or a retired finder comes back into
// use.
UseFutexWordFinder::~UseFutexWordFinder() { finderInUse.store(previous_); }

void InitRobustSharedMutex(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&mutex, &attributes);
  // The initialised mutex no longer depends on its attributes.
  pthread_mutexattr_destroy(&attributes);
}

}  // namespace nuvrax
