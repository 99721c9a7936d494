// Everything the card code reaches outside itself, in one place: the driver
// library's four functions, the clock, the file operations that put a save's
// journal on disk, the listing of the journals' folder, the opening of a
// card's lock file, and the folders where journals and locks go. The card
// code calls nothing of these by its own name; it asks the environment in
// use.
//
// A program runs in the system's environment (SystemCardEnvironment): the
// driver library (nuvrax/nuvrax.h), the clock in use (platform/clock.h) and
// the system calls. A test derives its own from CardEnvironment, overrides
// what it replaces (simulated cards, a scripted clock, a file operation that
// fails or ends the process at a chosen step) and puts it in use for its
// length with UseCardEnvironment. Every function of the base class is the
// system's, so an environment replaces only what it names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card/state_folders.h"

class CardEnvironment {
 public:
  virtual ~CardEnvironment() = default;

  // The driver library's functions, as nuvrax/nuvrax.h declares them.
  virtual int32_t CountCards();
  virtual int32_t GetCardIdentity(int32_t card, uint32_t* deviceId, void* reserved, int32_t* nameSize,
                                  char* name);
  virtual uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset);
  virtual int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value);
  // One of the library's optional entry points (nuvrax_messages.h,
  // nuvrax_card_list.h), looked up at run time as a library that lacks it
  // still serves its cards; null when it has none by that name.
  virtual void* LibraryEntryPoint(const char* name);

  // The performance counter in nanoseconds, and a sleep.
  virtual int64_t Counter();
  virtual void Sleep(uint32_t milliseconds);

  // The calls that put a save's journal on disk, take it away or set it
  // aside; each behaves as the system call it names.
  virtual int CreateFile(const char* path, int flags, mode_t mode);  // open(2)
  virtual ssize_t WriteFile(int fd, const void* data, size_t size);
  virtual int SyncFile(int fd);
  virtual int CloseFile(int fd);
  virtual int RenameFile(const char* from, const char* to);
  virtual int LinkFile(const char* from, const char* to);
  virtual int UnlinkFile(const char* path);
  // lstat(2): whether a card's journal is there, without following a link.
  virtual int LookUpFile(const char* path, struct stat* st);
  // opendir(3) and readdir(3): the names of every entry in `folder`, "." and
  // ".." included, in the folder's order. Returns 0, or the system error code
  // of the open or of a read that failed part-way (then `names` is empty).
  virtual uint32_t ListFolder(const std::string& folder, std::vector<std::string>& names);
  // fsync of a folder, so that a file made, renamed or removed in it survives
  // a power cut. Returns 0 or the system error code.
  virtual uint32_t FlushFolder(const std::string& folder);

  // Whether transfers lock the cards they drive (card_lock.h); only a test
  // that shows what two programs do to a card without the lock says no.
  virtual bool LocksCards();
  // open(2) of a card's lock file.
  virtual int OpenLockFile(const char* path, int flags, mode_t mode);

  // Where journals, the history and the cards' locks go.
  virtual StateFolders Folders();
};

// The system's environment.
CardEnvironment& SystemCardEnvironment();

// The environment in use now.
CardEnvironment& CurrentCardEnvironment();

// Puts `environment` in use until this is destroyed, then the one before it
// again. Made and destroyed on one thread, while no transfer runs.
class UseCardEnvironment {
 public:
  explicit UseCardEnvironment(CardEnvironment& environment);
  ~UseCardEnvironment();
  UseCardEnvironment(const UseCardEnvironment&) = delete;
  UseCardEnvironment& operator=(const UseCardEnvironment&) = delete;

 private:
  CardEnvironment* previous_;
};
