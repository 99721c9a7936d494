// Linked ahead of nuvrax/robust_futex_word.cpp: a system on which the register
// mutex's futex word cannot be found, so no holder can be looked at.
#include "nuvrax/robust_mutex.h"

namespace nuvrax {

int* RobustFutexWord(pthread_mutex_t& /*mutex*/) { return nullptr; }

}  // namespace nuvrax
