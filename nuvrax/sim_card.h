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
// clock (platform/clock.h); an untimed card never reads it.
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
// A card can also be told to fail the way worn or broken hardware does
// (SimCardOptions): identity queries that fail now and then, a card that goes
// silent after a number of register accesses, bits that no longer program,
// an erase that is taken but does nothing. A card without such faults pays
// one predictable branch per access for them.
#pragma once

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
};

// What a newly created flash file holds at `address`: a pattern that is easy
// to recognise and differs between the two halves.
uint8_t SimFlashPattern(uint32_t address);

// The card's registers as every process that opens it shares them.
struct SharedRegisters;

// The register file that goes with a flash file.
std::string SimRegistersPath(const std::string& flashPath);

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

 private:
  SimCard(const CardSpec& spec, uint8_t* flash, SharedRegisters* registers);
  int64_t Now() const;
  bool Erasing(int64_t now) const;
  bool StillAnswers();
  void Command(uint32_t word, int64_t now);
  void GuardWord(uint32_t word, int64_t now);
  void SettleData(int64_t now);

  std::string name_;
  uint32_t deviceId_;
  SimCardOptions options_;
  uint8_t* flash_;  // FlashSize bytes, mapped shared from the flash file
  SharedRegisters* registers_;  // mapped shared from the register file

  // Faults, which belong to this process's view of the card
  uint32_t identityQueries_ = 0;
  bool goesSilent_ = false;    // dies-after was given
  uint32_t accessesLeft_ = 0;  // register accesses still answered, when goesSilent_
  std::vector<uint8_t> stuckMask_;  // per flash address, bits that stay 1; empty when none
};

}  // namespace nuvrax
