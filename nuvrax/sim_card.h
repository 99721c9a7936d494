// A simulated card: the flash register map of a real card over 64 KiB of NOR
// flash kept in a file, so the card keeps its content from one run to the next
// and a person or a test can look at it.
//
// It behaves like flash rather than like an array: programming only clears
// bits, only an erase sets them, and it needs time. A fetched byte reaches the
// data register ReadNs after the read command (an earlier read of the data
// register gets the value it held before); a program command less than
// ProgramNs after the previous one is dropped; an erase runs for EraseNs, and
// every command that arrives meanwhile is ignored. All of this can be switched
// off per card ("untimed") for functional tests. Time is the program's one
// clock (platform/clock.h); an untimed card never reads it for its flash.
//
// Like a real card, it is one card however many processes reach it: its
// registers (address, data, a fetch under way, the erase guard, an erase in
// progress and the timing of the last commands) live in a small file next to
// the flash file, FLASH-FILE.registers, mapped shared by every process that
// opens the card. Each register access is one step under a process-shared
// mutex, so accesses from two programs interleave as they would on the bus,
// and a program killed in the middle of one leaves the card usable. The
// flash file itself stays the raw 64 KiB.
//
// The kernel frees that mutex when its holder dies, but only a holder it saw
// die: a register file copied while an access was under way, left on disk by
// a power cut, or planted can name a holder that is gone without the kernel
// ever knowing. So an access that waits for the mutex longer than
// StaleLockCheckNs (the mutex itself is never held for more than an access)
// looks at the holder the mutex names, in the mutex's futex word (found
// through the kernel's public robust-futex interface, never through the C
// library's private layout: robust_mutex.h; where it cannot be found, the
// holder is waited for, and that is said once on standard error). A thread that no longer
// exists, or whose process does not have this register file mapped (an ID given to
// another program since, or the program that a copy was taken from), holds
// nothing: the card's registers are set up afresh and the mutex is released
// as the kernel would have released it, once, by whichever process gets an
// exclusive lock on the register file first (the kernel drops it when its
// holder dies) and still finds the same holder gone. A process of another
// user, whose mappings are not for us to read, has the card open when it
// holds its mark, a shared lock on the register file that every process
// takes when it opens the card. A holder that cannot be judged is waited for.
// A register file set up in an earlier boot is set up afresh when a card
// opens it, as no process of this boot can be using it. Any other failure of
// the mutex fails the access (a read gives 0xFFFFFFFF, a write is lost, errno
// EIO) and is said once on standard error. An access through a free mutex
// costs what it did: one try at it.
//
// A card can also be told to fail the way worn or broken hardware does
// (SimCardOptions): identity queries that fail now and then, a card that goes
// silent after a number of register accesses (for good, or for a while with
// its identity queries still answered, as a real card's are from the
// kernel's cached files), bits that no longer program,
// an erase that is taken but does nothing. A card without such faults pays
// one predictable branch per access for them.
//
// And it can be put to sleep, as a real card that drops out of D0 (a driver
// leaves it in D3hot, runtime power management powers it down): after a
// number of register accesses (sleeps-at), or at once from a test
// (SetAsleep). Asleep, it is what the library makes of a real card there:
// its reads give 0xFFFFFFFF and its writes are lost, both with errno ENODEV
// (lost, as a card gone silent is), and its identity queries are refused
// (errno EIO) with its power state named, until it is woken.
//
// And it can be given the time a register read takes on the bus
// (SimCardOptions::readLatencyNs): a read over PCI Express waits for the
// card's answer, so each Read32 then busy-waits on the program's clock until
// that long has passed since it began, after the access itself and outside
// the mutex. A write is posted, but the library reads a real card's register
// back after every write except to the erase register (pci_card.h), so such
// a Write32 waits as long too, as a real card's does; the erase register's
// writes do not. This is the bus's time, not the flash's: it holds for an
// untimed card too, which otherwise never reads the clock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nuvrax/card_device.h"
#include "nuvrax/card_list.h"

namespace nuvrax {

struct SimTiming {
  // Below the utility's waits of 4 us after a read command and 8 us after a
  // program command, and well below its 2 s pause after an erase.
  static constexpr int64_t ReadNs = 2'000;
  static constexpr int64_t ProgramNs = 5'000;
  static constexpr int64_t EraseNs = 100'000'000;
  // How long an access waits for the register mutex before it looks whether
  // the holder still exists. An access holds it for well under a microsecond.
  static constexpr int64_t StaleLockCheckNs = 250'000'000;
};

// What a newly created flash file holds at `address`: a pattern that is easy
// to recognise and differs between the two halves.
uint8_t SimFlashPattern(uint32_t address);

// The card's registers as every process that opens it shares them.
struct SharedRegisters;

// The register file that goes with a flash file.
std::string SimRegistersPath(const std::string& flashPath);

// Where a register file keeps its mutex (a process-shared robust
// pthread_mutex_t) and the boot it was set up in (the 36 characters of
// /proc/sys/kernel/random/boot_id), for tests that leave a register file as a
// crash, a copy or a power cut would.
size_t SimRegisterMutexOffset();
size_t SimRegisterBootIdOffset();

class SimCard final : public CardDevice {
 public:
  // Maps the card's flash file, creating it when missing. Returns null and
  // says why in `problem` when the file cannot be used.
  static std::unique_ptr<SimCard> Open(const CardSpec& spec, std::string& problem);
  ~SimCard() override;
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  bool Identify(CardIdentity& identity) override;
  uint32_t Read32(uint32_t offset) override;
  bool Write32(uint32_t offset, uint32_t value) override;

  const uint8_t* Flash() const { return flash_; }
  // Puts the card into D3hot, or wakes it, from now on in this process.
  void SetAsleep(bool asleep);
  bool Asleep() const { return asleep_; }

 private:
  class RegisterAccess;  // one access under the register mutex

  SimCard(const CardSpec& spec, uint8_t* flash, SharedRegisters* registers, int registerFd,
          std::string registersPath);
  uint32_t ReadRegister(uint32_t offset);
  bool WriteRegister(uint32_t offset, uint32_t value);
  // The register mutex when it was not free at once: waits for it, setting
  // the registers up afresh when its holder is gone. Returns what locking it
  // last returned: 0, EOWNERDEAD or an error.
  int WaitForRegisters(int busy);
  // After a wait that timed out: frees the mutex when the holder it names
  // cannot be holding it. Returns 0, or an error that fails the access.
  int FreeIfHolderGone();
  bool HolderGone(pid_t holder);
  const std::string& MappingIdentity();
  void LockFailed(int error);
  int64_t Now() const;
  bool Erasing(int64_t now) const;
  bool StillAnswers();
  bool Answers();
  void Command(uint32_t word, int64_t now);
  void GuardWord(uint32_t word, int64_t now);
  void SettleData(int64_t now);

  std::string name_;
  uint32_t deviceId_;
  SimCardOptions options_;
  uint8_t* flash_;  // FlashSize bytes, mapped shared from the flash file
  SharedRegisters* registers_;  // mapped shared from the register file
  int registerFd_;              // kept open for the set-up lock and this process's mark
  std::string registersPath_;
  std::string mappingIdentity_;  // "DEVICE INODE" of the register file as /proc/PID/maps shows it
  bool lockFailureSaid_ = false;
  bool holderUnknownSaid_ = false;  // the mutex's holder cannot be looked at here
  bool registersUnrecoverable_ = false;  // the mutex said ENOTRECOVERABLE: every access fails

  // Faults, which belong to this process's view of the card
  uint32_t identityQueries_ = 0;
  bool goesSilent_ = false;    // dies-after was given
  uint32_t accessesLeft_ = 0;  // register accesses still answered, when goesSilent_
  bool fallsSilent_ = false;   // silent-at was given
  bool silenceFaults_ = false;  // either, or sleep: each access is counted
  uint64_t accessesMade_ = 0;  // register accesses so far, when silenceFaults_
  bool asleep_ = false;        // in D3hot: sleeps-at was reached, or a test said so
  std::vector<uint8_t> stuckMask_;  // per flash address, bits that stay 1; empty when none
};

}  // namespace nuvrax
