// The simulated card's register mutex: a process-shared robust pthread mutex,
// so that a process killed while it holds it does not leave the card stuck
// (the next locker gets EOWNERDEAD), and the one way to look at its holder.
#pragma once

#include <pthread.h>

namespace nuvrax {

// Sets the mutex up in memory that nobody is using as a mutex yet.
void InitRobustSharedMutex(pthread_mutex_t& mutex);

// The kernel's futex word of a mutex set up by InitRobustSharedMutex: the
// holder's thread ID (0 when free) with the FUTEX_WAITERS and
// FUTEX_OWNER_DIED bits of linux/futex.h, the word the kernel marks when a
// holder it knows of dies. Null when it cannot be found on this system.
//
// Its place is not taken from the C library's private layout but asked of the
// kernel, whose robust-futex interface is public (robust_futex_word.cpp).
int* RobustFutexWord(pthread_mutex_t& mutex);

// How the simulated card finds that word, chosen at run time: RobustFutexWord,
// unless something (a test playing a system whose C library keeps its robust
// mutexes otherwise) has put another way in use for a while.
using FutexWordFinder = int* (*)(pthread_mutex_t& mutex);
int* FutexWordOf(pthread_mutex_t& mutex);

// Puts `finder` in use for its own lifetime, then gives back the one before.
class UseFutexWordFinder {
 public:
  explicit UseFutexWordFinder(FutexWordFinder finder);
  ~UseFutexWordFinder();
  UseFutexWordFinder(const UseFutexWordFinder&) = delete;
  UseFutexWordFinder& operator=(const UseFutexWordFinder&) = delete;

 private:
  FutexWordFinder previous_;
};

}  // namespace nuvrax
