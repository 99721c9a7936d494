// What the command line's exit status means. With several cards, the worst
// (highest) status of any card is the program's.
#pragma once

enum ExitCode : int {
  ExitSuccess = 0,
  ExitDifferences = 1,  // verify: the card does not hold the file
  ExitUsage = 2,        // the command line is wrong; nothing was done
  ExitCardError = 3,    // a card is missing, does not answer, is in use, or failed
  ExitFileError = 4,    // a file cannot be read or written, or has the wrong size
};

inline int Worse(int a, int b) { return a > b ? a : b; }
