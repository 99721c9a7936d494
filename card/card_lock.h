// Exclusive use of a card across programs and threads: whoever transfers to
// or from a card's flash (a read, a save, a recovery) holds its lock for the
// length of that transfer and no longer, so that no two programs interleave
// their register traffic on one card, and a program left idle blocks nobody.
//
// A card is known by its name and device ID as the driver library reports
// them (a real card's name is its PCI address; a simulated card's name is the
// one in the card list, so two simulated cards need two names). Its lock is
// an advisory lock (an open-file-description lock, which neither another
// thread nor the closing of another descriptor of the file can drop) on a
// file in the lock folder: $QUILLFERFLASH_LOCK_DIR when set, else /run/lock,
// else /tmp. Every program that shares cards must use the same folder. The
// files are made readable and writable by everyone, so that every user who
// may use the card may take its lock, and they are never removed: removing a
// lock file would let two programs lock two different files.
//
// The holder writes its process ID and program name into the file, so that a
// program that finds the card held can say who holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// How long a program waits for a card that another one holds.
inline constexpr std::chrono::milliseconds CardLockWait{5000};

// The environment variable that names the lock folder.
inline constexpr const char* CardLockFolderVariable = "QUILLFERFLASH_LOCK_DIR";

class CardLock {
 public:
  enum class Outcome {
    Held,          // this lock holds the card
    Busy,          // another program (or thread) held it for the whole wait
    Unidentified,  // the card did not answer its identity query
    Failed,        // the lock file could not be used
  };

  // Takes the lock of `card`, waiting up to `wait` while another holds it.
  explicit CardLock(int32_t card, std::chrono::milliseconds wait = CardLockWait);
  ~CardLock();
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;

  bool Held() const { return outcome_ == Outcome::Held; }
  Outcome Result() const { return outcome_; }
  // Why the card is not held, as the end of a sentence: "the card is in use
  // by process 1234 (quillferflash-cli)"; empty when it is held.
  const std::string& Problem() const { return problem_; }
  // The reason an identity query failed (an errno value), for Unidentified.
  uint32_t IdentityError() const { return identityError_; }
  // The process that holds the card, for Busy: 0 when it could not be told.
  long HolderPid() const { return holderPid_; }

 private:
  Outcome outcome_ = Outcome::Failed;
  std::string problem_;
  uint32_t identityError_ = 0;
  long holderPid_ = 0;
  int fd_ = -1;
};

// The lock file of the card with this name and device ID.
std::string CardLockPath(const std::string& name, uint32_t deviceId);
