#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "card/card_lock.h"
#include "tests/support/card_lock_of.h"

// Another program holding a card: a child process takes the card's lock
// under a name of its own choosing (or its parent's), says so through a pipe
// and holds the card until this object is destroyed.
class LockingChild {
 public:
  explicit LockingChild(int32_t card, const char* name = nullptr) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      if (name != nullptr) prctl(PR_SET_NAME, name);
      const CardLock lock = LockOfCard(card);
      const char held = lock.Held() ? 'y' : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(2);
      char ignored;
      while (read(release[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char held = 'n';
    held_ = read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
  }
  ~LockingChild() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;
  pid_t Pid() const { return pid_; }
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};
