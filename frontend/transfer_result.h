// What a finished transfer comes to for a person: the one reading of a
// CardTransfer's outcome and report that the window and every command of the
// command line share, so that both tell the same of the same card and neither
// decides on its own what an outcome means.
#pragma once

#include <string>

#include "card/outcome_words.h"
#include "card/transfer.h"

// How the program's exit status tells of a card (cli/exit_codes.h has the numbers).
enum class ExitClass {
  Success,
  CardError,     // the card failed, does not answer, or is in use
  NotConfirmed,  // the person asked did not agree
  Stopped,       // a stop signal: the status tells the signal
};

struct TransferResult {
  // What became of the card (card/outcome_words.h): it chooses the status
  // word, the exit class and the front ends' sentences.
  CardOutcome outcome = CardOutcome::Failed;
  std::string word;  // the card's status in one word, from the outcome: "ok", "unchanged", "stopped", "card-error"
  ExitClass exitClass = ExitClass::CardError;
  bool success = false;  // the card is as the person asked, or nothing needed doing
  // Why the card was never reached, as the middle of a sentence ("the card is
  // in use by ..."); empty when the transfer reached the card.
  std::string reason;
  // One sentence, without the card's name, that says what happened to the
  // card: whether anything was written, and where a journal is kept.
  std::string message;
  // A save's extra lines (an earlier journal set aside, an upper half taken
  // from a journal), one a line; empty when there are none.
  std::string notes;
  // The window's log line of the transfer's end, a whole sentence that names
  // what the window was doing ("Saved flash to card.", "Saving flash to card
  // failed: ..."). When the transfer did not succeed it is also the text of
  // the error box.
  std::string windowLine;
  // The window's log line when the transfer's history was not written, with
  // the problem; empty when it was (or there was none to write).
  std::string historyLine;
};

TransferResult DescribeTransfer(const CardTransfer& transfer);
