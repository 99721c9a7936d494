// Where a robust mutex keeps the kernel's futex word, asked of the kernel.
//
// A thread hands the kernel the head of a list of the robust mutexes it holds
// (the C library does it when the thread starts; get_robust_list gives it
// back), so that the kernel can mark them when the thread dies. The head says
// how far from an entry of that list the mutex's futex word lies. So a mutex
// of our own is taken, its entry is the newest in the list, and its word is
// found from it, and checked: inside the mutex, naming this thread while it is
// held and nothing once it is free. The same C library puts its word at the
// same place in every such mutex. When anything does not check out (a C
// library that keeps its robust mutexes otherwise), there is no word.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "nuvrax/robust_mutex.h"

namespace nuvrax {
namespace {

int WordOf(const pthread_mutex_t& mutex, ptrdiff_t at) {
  int value = 0;
  std::memcpy(&value, reinterpret_cast<const char*>(&mutex) + at, sizeof value);
  return value;
}

std::optional<ptrdiff_t> FindWord() {
  pthread_mutex_t mutex;
  InitRobustSharedMutex(mutex);
  std::optional<ptrdiff_t> found;
  if (pthread_mutex_lock(&mutex) == 0) {
    robust_list_head* head = nullptr;
    size_t length = 0;
    if (syscall(SYS_get_robust_list, 0, &head, &length) == 0 && head != nullptr && length == sizeof *head) {
      // The lowest bit of an entry marks a priority-inheriting mutex.
      const auto entry = reinterpret_cast<intptr_t>(head->list.next) & ~intptr_t{1};
      const ptrdiff_t at = entry + head->futex_offset - reinterpret_cast<intptr_t>(&mutex);
      if (at >= 0 && static_cast<size_t>(at) + sizeof(int) <= sizeof mutex && at % alignof(int) == 0 &&
          (WordOf(mutex, at) & FUTEX_TID_MASK) == static_cast<int>(syscall(SYS_gettid))) {
        found = at;
      }
    }
    pthread_mutex_unlock(&mutex);
    if (found && WordOf(mutex, *found) != 0) found.reset();
  }
  pthread_mutex_destroy(&mutex);
  return found;
}

}  // namespace

int* RobustFutexWord(pthread_mutex_t& mutex) {
  static const std::optional<ptrdiff_t> at = FindWord();
  if (!at) return nullptr;
  return reinterpret_cast<int*>(reinterpret_cast<char*>(&mutex) + *at);
}

}  // namespace nuvrax
