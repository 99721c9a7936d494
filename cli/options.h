// What every subcommand gets from the command line besides its arguments.
#pragma once

#include <QStringList>
#include <QString>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "card/card_lock.h"

struct CliOptions {
  QStringList arguments;  // after the subcommand
  bool quiet = false;     // nothing on standard output or error but errors
  bool json = false;      // results as JSON on standard output
  bool yes = false;       // write, recover: no question asked
  bool discard = false;   // recover: set the journal aside instead of finishing the save
  bool useJournal = false;  // recover: finish even where the card's upper half cannot confirm its unit
  QString writtenBy;        // recover: take over the journal of this user (name or number)
  bool progress = false;  // standard error is a terminal and progress is wanted
  std::chrono::milliseconds wait = CardLockWait;  // for a card another program holds
  bool force = false;     // write: also a card that already holds the image
  QString sha256;         // write: the file's SHA-256 must be this (lowercase); empty: any file
  QString since;          // history: rows from this UTC time on; empty: all
  std::optional<int64_t> toEvent;  // restore: the image the card held before this history row
};
