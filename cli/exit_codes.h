// What the command line's exit status means. With several cards, the worst
// (highest) status of any card is the program's.
#pragma once

#include "card/transfer_stop.h"
#include "frontend/transfer_result.h"

enum ExitCode : int {
  ExitSuccess = 0,
  ExitDifferences = 1,  // verify: the card does not hold the file
  ExitUsage = 2,        // the command line is wrong, or not confirmed; nothing was done
  ExitCardError = 3,    // a card is missing, does not answer, is in use, or failed
  ExitFileError = 4,    // a file cannot be read or written, or has the wrong size
};

inline int Worse(int a, int b) { return a > b ? a : b; }

// After a stop signal: 128 plus the signal's number, as a shell reports a
// program that the signal ended.
inline int StoppedExitCode() { return 128 + StopSignal(); }

// The exit status of a card's transfer, by what it came to.
inline int ExitCodeFor(ExitClass exitClass) {
  switch (exitClass) {
    case ExitClass::Success: return ExitSuccess;
    case ExitClass::CardError: return ExitCardError;
    case ExitClass::NotConfirmed: return ExitUsage;
    case ExitClass::Stopped: return StoppedExitCode();
  }
  return ExitCardError;
}
