// Exclusive use of a card across programs and threads: whoever transfers to
// or from a card's flash (a read, a save, a recovery) holds its lock for the
// length of that transfer and no longer, so that no two programs interleave
// their register traffic on one card, and a program left idle blocks nobody.
//
// A card is known by its name and device ID as the driver library reports
// them (a real card's name is its PCI address; a simulated card's name is the
// one in the card list, so two simulated cards need two names). Its lock is
// an advisory lock (an open-file-description lock, which neither another
// thread nor the closing of another descriptor of the file can drop) on the
// file CardId::FileStem() + ".lock" in the lock folder
// (state_folders.h): /run/quillferflash where the package is installed, which
// only root and the group quillfer may write; else the user's own, or the
// one QUILLFERFLASH_LOCK_DIR names. Every program that shares cards must use
// the same folder. A lock file is created (mode 0660, never over an existing
// file) by the first program that needs it and never removed: removing it
// would let two programs lock two different files. Anything but a regular
// file by that name (a symbolic link, a FIFO, a folder) fails the lock, and
// is neither followed nor waited on.
//
// Nobody writes into a lock file. A program that finds the card held learns
// who holds it from the kernel: the holder also sets a shared record lock on
// the file's second byte, a lock that belongs to its process, and the kernel
// reports that process's ID to whoever asks (fcntl F_OFD_GETLK) without the
// holder or anyone else being able to put another number there. Its name
// comes from /proc/PID/comm, cut short and stripped of control characters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "card/card_identity.h"
#include "card/state_folders.h"

// How long a program waits for a card that another one holds, and how often
// it tries the lock again meanwhile (transfer.cpp).
inline constexpr std::chrono::milliseconds CardLockWait{5000};
inline constexpr uint32_t CardLockRetryMilliseconds = 50;

// The environment variable that names the lock folder.
inline constexpr const char* CardLockFolderVariable = LockFolderVariable;

// The most bytes of a holder's name that are kept (the kernel keeps 15).
inline constexpr size_t HolderNameRoom = 64;

class CardLock {
 public:
  enum class Outcome {
    Held,          // this lock holds the card
    Busy,          // another program (or thread) holds it
    Failed,        // the lock file could not be used
  };

  // Tries once to take the lock of the card with this identity (as its
  // identity query reported it). A card held by another is Busy; the
  // transfer that wants it tries again (transfer.h).
  explicit CardLock(const CardId& card);
  ~CardLock();
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;

  bool Held() const { return outcome_ == Outcome::Held; }
  Outcome Result() const { return outcome_; }
  // Why the card is not held, as the end of a sentence: "the card is in use
  // by process 1234 (quillferflash-cli)"; empty when it is held.
  const std::string& Problem() const { return problem_; }
  // The process that holds the card, for Busy: 0 when it could not be told.
  long HolderPid() const { return holderPid_; }
  // That process's name as the system reports it, for Busy: printable ASCII
  // only (anything else becomes '?'), at most HolderNameRoom bytes; empty
  // when it could not be told.
  const std::string& HolderName() const { return holderName_; }

 private:
  Outcome outcome_ = Outcome::Failed;
  std::string problem_;
  long holderPid_ = 0;
  std::string holderName_;
  int fd_ = -1;
};

// The lock file of the card with this identity, in the lock folder in use
// now; empty when there is no lock folder.
std::string CardLockPath(const CardId& card);
