// A card environment for tests that walk a save through every step: the
// journal's file operations (and the folder flushes) and the card's register
// accesses are counted, and at the chosen one the process ends there (as
// kill -9 would end it), the program is asked to stop, or the file operation
// fails. Each file operation is also recorded by name, with the file it works
// on, so that a test can check their order. The card code's clock is a
// scripted one, so that a save's pauses take no time.
//
// Its one card is a simulated one that answers at once, on the flash file it
// is given, and its journals and locks go to the folders it is given: each
// environment made on another card and folders is a world of its own, however
// many a process has made before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "card/card_environment.h"
#include "nuvrax/sim_card.h"
#include "tests/support/scripted_clock.h"

namespace fault_points {

enum class Fault { None, Crash, Stop, Error };
enum class Where { Files, Registers };

// The exit status of a process ended by Crash.
inline constexpr int CrashExit = 137;

// One file operation: "create", "write", "fsync", "close", "rename", "link",
// "unlink" or "flush folder", and the path it named (for write, fsync and
// close, the path the descriptor was created with); or "erase", where the
// card received its erase.
struct FileOperation {
  std::string name;
  std::string path;
  bool operator==(const FileOperation&) const = default;
  friend void PrintTo(const FileOperation& op, std::ostream* os) { *os << op.name << ' ' << op.path; }
};

// Where a fault environment's world is.
struct FaultWorld {
  std::string cardName;
  uint32_t deviceId = 0;
  std::string flashFile;    // the card's 64 KiB of flash, made when missing
  std::string stateFolder;  // journals and the history
  std::string lockFolder;
};

class FaultEnvironment : public CardEnvironment {
 public:
  explicit FaultEnvironment(const FaultWorld& world);
  ~FaultEnvironment() override;

  // Arms one fault: at the `at`-th operation (counted from 1) of `where`.
  // Error fails a file operation with `error` (a write with ENOSPC, the rest
  // with `error`); for registers it counts as Crash.
  void Arm(Where where, uint64_t at, Fault fault, int error = 5 /* EIO */);
  // Makes every operation of this name fail with `error`, however often it comes.
  void FailEvery(const std::string& name, int error = 5 /* EIO */);

  // Operations counted so far.
  uint64_t FileOperations() const { return files_; }
  uint64_t RegisterAccesses() const { return registers_; }
  const std::vector<FileOperation>& Recorded() const { return recorded_; }

  ScriptedClock clock;

  int32_t CountCards() override { return 0; }
  int32_t GetCardIdentity(int32_t card, uint32_t* deviceId, void* reserved, int32_t* nameSize,
                          char* name) override;
  uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) override;
  int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) override;
  int64_t Counter() override { return clock.Nanoseconds(); }
  void Sleep(uint32_t milliseconds) override { clock.Sleep(milliseconds); }
  int CreateFile(const char* path, int flags, mode_t mode) override;
  ssize_t WriteFile(int fd, const void* data, size_t size) override;
  int SyncFile(int fd) override;
  int CloseFile(int fd) override;
  int RenameFile(const char* from, const char* to) override;
  int LinkFile(const char* from, const char* to) override;
  int UnlinkFile(const char* path) override;
  uint32_t FlushFolder(const std::string& folder) override;
  StateFolders Folders() override;

 private:
  bool Hit(Where where, uint64_t count);
  // Records the operation; true when it is to fail (errno is then set).
  bool FileFault(const char* name, const std::string& path, int error);
  std::string PathOf(int fd) const;

  Where armedWhere_ = Where::Files;
  uint64_t armedAt_ = 0;
  Fault armedFault_ = Fault::None;
  int armedError_ = 5;
  std::string failEvery_;
  int failEveryError_ = 5;
  uint64_t files_ = 0;
  uint64_t registers_ = 0;
  std::vector<FileOperation> recorded_;
  std::map<int, std::string> open_;  // files created here and not yet closed, by descriptor
  FaultWorld world_;
  std::unique_ptr<nuvrax::SimCard> card_;
  UseCardEnvironment use_{*this};
};

}  // namespace fault_points
