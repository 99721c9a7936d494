#include "card/flash_protocol.h"

#include <cerrno>

#include "card/flash_progress.h"
#include "card/platform.h"
#include "card/step_driver.h"
#include "card/transfer_stop.h"

int64_t PerfFrequency = QueryPerfFrequency();

namespace {

// A card that does not answer reads as all ones, as an erased byte does. The
// driver tells the two apart: it sets errno only when the card is gone (a
// write that did not reach the card fails the same way). `lost` keeps the
// first such reason.
void Lose(uint32_t* lost) {
  if (lost != nullptr && *lost == 0 && errno != 0) *lost = static_cast<uint32_t>(errno);
}

void WriteOrLose(int32_t card, uint32_t offset, uint32_t value, uint32_t* lost) {
  errno = 0;
  if (CurrentCardEnvironment().WriteRegister32(card, AuxBar, offset, value) == 0) Lose(lost);
}

// The register traffic of the two commands, shared by both forms of each.
void IssueReadCommand(int32_t card, uint32_t address, uint32_t* lost = nullptr) {
  WriteOrLose(card, FlashAddressRegister, address & FlashAddressMask, lost);
}

uint8_t FetchReadByte(int32_t card, uint32_t* lost = nullptr) {
  errno = 0;
  const uint32_t value = CurrentCardEnvironment().ReadRegister32(card, AuxBar, FlashDataRegister);
  if (value == NoAnswerRegisterValue) Lose(lost);
  return static_cast<uint8_t>(value & 0xFF);
}

void IssueProgramCommand(int32_t card, uint32_t address, uint8_t value, uint32_t* lost = nullptr) {
  WriteOrLose(card, FlashDataRegister, value, lost);
  WriteOrLose(card, FlashAddressRegister, (address & FlashAddressMask) | FlashWriteStrobe, lost);
}

// How often a long read looks for a request to stop: every 256 bytes.
constexpr uint32_t StopCheckMask = 0xFF;

}  // namespace

void SpinDelay(int64_t rate) {
  const int64_t start = QueryPerfCounter();
  const int64_t deadline = start + PerfFrequency / rate;
  // A reading equal to the deadline is not yet past it.
  while (!CounterIsPast(QueryPerfCounter(), deadline)) {
  }
}

uint8_t FlashReadByte(int32_t card, uint32_t address) {
  IssueReadCommand(card, address);
  SpinDelay(FlashReadRate);
  return FetchReadByte(card);
}

int32_t FlashWriteByte(int32_t card, uint32_t address, uint8_t value) {
  IssueProgramCommand(card, address, value);
  SpinDelay(FlashWriteRate);
  return 0;
}

void ReadByteStep::await_suspend(std::coroutine_handle<> next) {
  IssueReadCommand(run.card, address, &run.lost);
  WaitFrom(run, PerfFrequency / FlashReadRate, next);
}

uint8_t ReadByteStep::await_resume() const { return FetchReadByte(run.card, &run.lost); }

void ProgramByteStep::await_suspend(std::coroutine_handle<> next) {
  IssueProgramCommand(run.card, address, value, &run.lost);
  WaitFrom(run, PerfFrequency / FlashWriteRate, next);
}

FlashStep<bool> ReadFlashRange(CardRun& run, uint8_t* flash, uint32_t top, uint32_t bottom, FlashPhase phase,
                               Stoppable stoppable) {
  FlashPhaseBegins(run.progress, phase, top + 1 - bottom);
  for (uint32_t a = top + 1; a-- > bottom;) {
    if (stoppable == Stoppable::Yes && (a & StopCheckMask) == StopCheckMask && StopRequested()) co_return false;
    flash[a] = co_await ReadByteStep{run, a};
    if (run.lost != 0) co_return false;
    if ((a & ProgressStep) == 0) FlashBytesDone(run.progress, top + 1 - a);
  }
  co_return true;
}

int32_t ReadFlashImage(int32_t card, TFlashBuf& image) {
  DriveCard(card, [&](CardRun& run) {
    return ReadFlashRange(run, image.data(), FlashHalfSize - 1, 0, FlashPhase::Reading, Stoppable::No);
  });
  return 0;
}
