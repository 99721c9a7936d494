// Work on several cards at once: each named card gets its own thread, its own
// result, and a share of the progress line.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cli/card_args.h"
#include "cli/exit_codes.h"
#include "cli/options.h"

struct CardResult {
  int32_t card = 0;
  QString entry;    // the card's text in the list
  QString file;     // the file the command used for this card
  int exitCode = ExitSuccess;
  QString message;  // one sentence for people, without the card's name
  std::optional<uint32_t> differingBytes;
  std::optional<uint32_t> firstAddress;
  QString journal;  // a journal kept for this card, when there is one
};

using CardJob = std::function<CardResult(const ListedCard& card)>;

// Runs `job` for every card in `chosen` concurrently and returns the results
// in the same order. Progress goes to standard error when options.progress.
std::vector<CardResult> RunOnCards(const std::vector<ListedCard>& cards, const std::vector<int32_t>& chosen,
                                   const CliOptions& options, const CardJob& job);

// Prints the results (lines, or one JSON document) and returns the worst exit code.
int ReportResults(const QString& command, const std::vector<CardResult>& results, const CliOptions& options);

// Prints one error that ends a command before any card is touched, as text on
// standard error or, with --json, as a JSON document on standard output.
int ReportFailure(const QString& command, int exitCode, const QString& message, const CliOptions& options);

// "card 2 (NAME[002A])" of a result.
QString DescribeResult(const CardResult& result);
