// The register mutex's futex word, as found through the kernel's robust-futex
// interface: it names the holder, is nothing when the mutex is free, and
// carries the kernel's mark of a holder that died.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "nuvrax/robust_mutex.h"

namespace {

// A mutex in memory shared with child processes, as a register file's is.
class SharedMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    void* map = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    mutex_ = static_cast<pthread_mutex_t*>(map);
    nuvrax::InitRobustSharedMutex(*mutex_);
  }
  void TearDown() override {
    if (mutex_ != nullptr) munmap(mutex_, sizeof(pthread_mutex_t));
  }
  int Word() const { return __atomic_load_n(nuvrax::RobustFutexWord(*mutex_), __ATOMIC_ACQUIRE); }

  pthread_mutex_t* mutex_ = nullptr;
};

TEST_F(SharedMutex, ItsFutexWordNamesTheHolderAndTheKernelsMarkOfItsDeath) {
  ASSERT_NE(nuvrax::RobustFutexWord(*mutex_), nullptr) << "no futex word found on this system";
  EXPECT_EQ(Word(), 0);
  ASSERT_EQ(pthread_mutex_lock(mutex_), 0);
  EXPECT_EQ(Word() & FUTEX_TID_MASK, static_cast<int>(syscall(SYS_gettid)));
  ASSERT_EQ(pthread_mutex_unlock(mutex_), 0);
  EXPECT_EQ(Word(), 0);

  const pid_t child = fork();
  if (child == 0) _exit(pthread_mutex_lock(mutex_) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Word() & FUTEX_OWNER_DIED, 0) << "the kernel marked the dead holder elsewhere";
  EXPECT_EQ(Word() & FUTEX_TID_MASK, 0);
  ASSERT_EQ(pthread_mutex_lock(mutex_), EOWNERDEAD);
  EXPECT_EQ(pthread_mutex_consistent(mutex_), 0);
  EXPECT_EQ(pthread_mutex_unlock(mutex_), 0);
}

}  // namespace
