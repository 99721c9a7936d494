// Byte-level access to the card's flash through its three BAR 3 registers.
// Every command is followed by a fixed wait; the card has no status register,
// so the wait is the only way to know that it has finished.
//
// Each command comes in two forms with the same register traffic: one that
// busy-waits on the calling thread (FlashReadByte, FlashWriteByte), and one
// that a card's transfer awaits (ReadByteStep, ProgramByteStep), whose wait
// the thread spends on other cards (step_driver.h).
#pragma once

#include <coroutine>
#include <cstdint>

#include "card/flash_image.h"
#include "card/step.h"
#include "hw/card_registers.h"

// Rates of the waits, in hertz: 1/250000 s = 4 us after a read command,
// 1/125000 s = 8 us after a program command.
inline constexpr int64_t FlashReadRate = 250000;
inline constexpr int64_t FlashWriteRate = 125000;

// Ticks per second of the performance counter; set once while the program
// loads and never written after: a test that wants its waits short moves its
// counter faster instead.
extern int64_t PerfFrequency;

// Spins until the counter has moved more than PerfFrequency / rate ticks
// (fraction dropped) past its reading at entry. `rate` must be positive.
void SpinDelay(int64_t rate);

// One read command and its wait; the byte at `address` (low 24 bits used).
uint8_t FlashReadByte(int32_t card, uint32_t address);

// One program command and its wait. Returns 0.
int32_t FlashWriteByte(int32_t card, uint32_t address, uint8_t value);

// Reads flash addresses 0x7FFF down to 0x0000 into `image`. Returns 0.
int32_t ReadFlashImage(int32_t card, TFlashBuf& image);

// The read command; the byte is fetched from the data register once the
// card's wait is over.
struct ReadByteStep {
  CardRun& run;
  uint32_t address;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> next);
  uint8_t await_resume() const;
};

// The program command; the card's next access waits for it to finish.
struct ProgramByteStep {
  CardRun& run;
  uint32_t address;
  uint8_t value;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> next);
  void await_resume() const noexcept {}
};

enum class FlashPhase : uint32_t;

// Whether a long read may end early when the program is asked to stop
// (transfer_stop.h).
enum class Stoppable : bool { No, Yes };

// Reads flash addresses `top` down to `bottom`, both included, into
// `flash[address]`, reporting progress as `phase`. A Stoppable read ends
// early once StopRequested(), leaving the rest of `flash` as it was, and
// gives false; so does any read once the card stops answering (run.lost).
// Otherwise true.
FlashStep<bool> ReadFlashRange(CardRun& run, uint8_t* flash, uint32_t top, uint32_t bottom, FlashPhase phase,
                               Stoppable stoppable);
