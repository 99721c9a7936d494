// The steps of the save pipeline (save.cpp): a save of an image and the
// finishing of an interrupted save run the same ones.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_identity.h"
#include "card/flash_progress.h"
#include "card/journal.h"
#include "card/save_report.h"
#include "card/step.h"

// The card gives no sign when an erase is done; this pause is the only wait.
inline constexpr uint32_t EraseMilliseconds = 2000;

// A card whose save was cut short may still be erasing (the process died in
// the pause after the guard words): what it reads then is not its flash. A
// transfer that decides from the upper half whether a journal is the card's
// first waits out such an erase.
FlashStep<void> WaitOutAnErase(CardRun& run);

// Reads the upper half, 0xFFFF down to 0x8000, into `flash`, as progress
// phase `phase`. False when the
// program was asked to stop first (the rest of `flash` is then as it was).
FlashStep<bool> ReadUpperHalf(CardRun& run, TWholeFlash& flash, FlashPhase phase);

// The card's upper half read twice into `first` and `second`, both from
// 0xFFFF down, and the card asked who it is after them: a card whose answers
// change from one read to the next cannot be trusted with the only copy of its
// upper half. Returns 0, or the reason with report.stoppedBefore set: Stopped
// (EINTR), CardLost (the card stopped answering), CardQuiet (its identity
// query failed after the reads), ReadsDiffer (EIO, with the count and the
// lowest differing address).
FlashStep<uint32_t> ReadUpperHalfTwice(CardRun& run, TWholeFlash& first, TWholeFlash& second,
                                       FlashVerifyReport& report);

// The card has passed its questions and is about to be erased: waits until
// every card of its batch has done the same or ended (run.gate). The wait ends
// early on a request to stop, which the caller then honours.
FlashStep<void> PassEraseGate(CardRun& run);

// Counts a card whose transfer ends without reaching its erase as past the
// gate, so that the others do not wait for it.
void LeaveEraseGate(CardRun& run);

// Sends the two guard words back to back and waits out the erase.
FlashStep<void> EraseWholeFlash(CardRun& run, uint32_t deviceId);

// Programs flash addresses `top` down to `bottom`, both included, from `flash`.
FlashStep<void> ProgramFlash(CardRun& run, const TWholeFlash& flash, uint32_t top, uint32_t bottom);

// Reads the whole flash from 0xFFFF down and compares it with `intended`,
// filling mismatches, firstAddress and cardSilent of `report`. Returns 0, EIO
// when a byte differs, or the reason a card that read back nothing but 0xFF
// failed its identity query.
FlashStep<uint32_t> VerifyWholeFlash(CardRun& run, const TWholeFlash& intended, FlashVerifyReport& report);
