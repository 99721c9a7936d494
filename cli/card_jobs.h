// Work on the named cards: their transfers run together (the card code's
// single sequence, on this thread and more when one cannot keep every card on
// time), with a progress line, and each card gets its
// own result line or JSON entry.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "card/card_listing.h"
#include "card/transfer.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "frontend/local_text.h"
#include "frontend/transfer_result.h"

// A journal of an earlier save that waits for a card: a save to the card
// takes it up before anything else (journal_decision.h).
struct WaitingJournal {
  QString path;
  QString problem;    // why it can never be programmed; empty when it can be
  QString writtenBy;  // the user who wrote it, when that is not this program's user
  // What to run about it: "quillferflash-cli recover 0" finishes the save
  // (with --written-by NAME for another user's journal); for one that can
  // never be programmed, "quillferflash-cli recover --discard 0" sets it aside.
  QString command;
  // The card's latest save or finish read back bytes other than it wrote
  // (the history's count and lowest address): a card that does not take a bit
  // fails the same way at the next try. Nothing when it did not, or when the
  // history does not say.
  std::optional<uint32_t> lastTryDiffering;
  uint32_t lastTryFirst = 0;
};

// The journal at the card's journal path, as a save to the card would find
// it: one that can never be programmed makes the save refuse, as does one
// that another user wrote; any other makes the save take its upper half.
// Nothing for a card that does not answer (it has no journal path) or none.
std::optional<WaitingJournal> JournalWaitingFor(const ListedCard& card);

// The same for JSON: path, command, and problem or writtenBy where they apply.
QJsonObject JournalWaitingJson(const WaitingJournal& waiting);

// "a save to this card did not finish and its journal PATH waits, so the card
// may hold only part of an image: 'quillferflash-cli recover 0' finishes it":
// what a person is told beside a card's result or list line.
QString JournalWaitingText(const WaitingJournal& waiting);

struct CardResult {
  int32_t card = 0;
  QString entry;    // the card's text in the list
  QString file;     // the file the command used for this card
  int exitCode = ExitSuccess;
  QString status;   // for JSON: the word of the card's outcome (card/outcome_words.h)
  QString message;  // one sentence for people, without the card's name
  std::optional<uint32_t> differingBytes;
  std::optional<uint32_t> firstAddress;  // the lowest differing address
  QString journal;            // a journal kept for this card, when there is one
  QString journalProblem;     // why that journal cannot be used
  QString journalSetAside;    // where an earlier journal of this card was moved
  QString historyProblem;     // why the history could not be written (the card's result stands)
  QString imageBefore;        // write, restore: SHA-256 of the image the card held, when read
  QString imageAfter;         // write, restore: SHA-256 of the image the card holds now, when known
  std::optional<WaitingJournal> journalWaiting;  // read, verify: a journal at the card's journal path
  std::optional<bool> erased;  // write, restore, recover: whether the card's flash was erased (and programmed)
};

// One transfer of `kind` for each of `cards`, in order.
std::vector<CardTransfer> TransfersFor(const std::vector<int32_t>& cards, TransferKind kind);

// Runs the transfers of every card at once. Progress goes to standard error
// when options.progress.
void RunCardTransfers(std::vector<CardTransfer>& transfers, const TransferSettings& settings,
                      const CliOptions& options);

// Takes what `transfer` came to (frontend/transfer_result.h) into `result`:
// its exit status, its status word and its sentence; returns that reading for
// what the command adds.
TransferResult TakeTransferResult(const CardTransfer& transfer, CardResult& result);

// A result for `card` with its number and list text filled in.
CardResult ResultFor(const ListedCard& card);

// Prints the results (lines, or one JSON document) and returns the program's
// exit status: the worst card's; after a stop signal, 3 when a card failed,
// else 128 plus the signal's number (StoppedExitCode). `warnings` (problems
// that belong to no card) come first, and go into the JSON document.
int ReportResults(const QString& command, const std::vector<CardResult>& results, const CliOptions& options,
                  const QStringList& warnings = {});

// Prints one error that ends a command before any card is touched, as text on
// standard error or, with --json, as a JSON document on standard output.
int ReportFailure(const QString& command, int exitCode, const QString& message, const CliOptions& options);

// What the person can do about a save or a finish that refused because of
// the card's earlier journal, naming the commands: ". 'quillferflash-cli
// recover 2' finishes ...". Empty when the refusal was for another reason.
QString JournalChoicesText(int32_t card, const FlashVerifyReport& report);

// "card 2 (NAME[002A])" of a result.
QString DescribeResult(const CardResult& result);
