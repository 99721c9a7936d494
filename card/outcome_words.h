// What became of a card, one kind for each end a command can come to, and the
// words that the records of it use: the history's `result` column and the
// command line's JSON `status`. Scripts read both, and every version of the
// utility reads the history that earlier ones wrote, so a word once written
// stays as it is. The front ends' sentences (frontend/transfer_result.h) are
// chosen by the same reading of a transfer (OutcomeOf).
#pragma once

#include <string_view>

struct CardTransfer;

enum class CardOutcome {
  Verified,    // a save or a finish programmed the card and read it back equal
  Read,        // the card's image was read
  SetAside,    // a journal of a save that did not finish was moved aside; the card not touched
  NoJournal,   // no save to the card was waiting to be finished
  Unchanged,   // the card already held the image: nothing was written
  Started,     // a save's journal is written and its erase comes next
  Matches,     // a compare: the card holds the file
  Differs,     // a compare: it does not
  NotReached,  // the card was never touched: no answer to its identity query, in use, or its lock failed
  Stopped,     // the program was asked to stop before anything was written
  Declined,    // the person asked said no: nothing was written
  Refused,     // a save or a finish ended before the erase: nothing was written
  Failed,      // a save or a finish erased the card, which does not hold what it must or cannot show it
  ReadFailed,  // a read: the card stopped answering, and there is no image
  FileError,   // the command line: a file could not be read or written
};

struct OutcomeWords {
  CardOutcome outcome;
  const char* history;  // the history's `result`; empty where no row tells of it
  const char* status;   // the command line's `status` of the card
  // The card does not hold what it should (a save or a finish that failed
  // after the erase, a compare that differs): the system journal tells of
  // the row as an error.
  bool error;
};

// The row of `outcome` in the table (outcome_words.cpp).
const OutcomeWords& WordsOf(CardOutcome outcome);

// Whether the history's `result` word `result` tells of an error, as its row
// of the table says; false for a word of no row, the empty one included.
bool HistoryResultIsError(std::string_view result);

// What a finished transfer came to: the one reading that the history's rows
// and the front ends' words share.
CardOutcome OutcomeOf(const CardTransfer& transfer);
