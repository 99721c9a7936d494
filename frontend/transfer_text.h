// The words for what a transfer did to a card, the same in the window's log
// and boxes and on the command line: whether anything was written, where a
// journal is kept, who holds a card.
#pragma once

#include <cstdint>
#include <string>

#include "card/transfer.h"
#include "card/save.h"

// "1 byte differs, the first at address 0042" (the lowest differing address).
std::string DifferencesText(uint32_t count, uint32_t first, const char* verb = "differs",
                            const char* verbPlural = "differ");

// "address 1234: bits 0x01 cannot be programmed (they stay 1)": the bits of a
// byte that the card did not take.
std::string BitsNotTakenText(const BitsNotTaken& bits);

// The error box and log text of a save or of the finishing of an interrupted
// save that failed with `code`: what happened, whether anything was written,
// and where the journal to finish it with is kept.
std::string SaveFailureText(uint32_t code, const FlashVerifyReport& report);

// Why a transfer never reached the card (Unidentified, InUse, LockFailed,
// Stopped), as the middle of a sentence: "the card is in use by process 1234
// (quillferflash-cli)". Empty for the other outcomes.
std::string NotReachedText(const CardTransfer& transfer);

// What a save that went well has to say besides: an earlier journal set
// aside, an upper half taken from a journal, a journal that could not be
// removed. One line each; empty when there is nothing.
std::string SaveNotesText(const FlashVerifyReport& report);

// A journal's time, local, as "2026-12-15 15:40:00".
std::string SavedAtText(int64_t secondsSinceEpoch);

// The name of a signal for people: "SIGTERM".
std::string SignalName(int signal);
