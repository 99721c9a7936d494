// The subcommands. Each returns the program's exit code (cli/exit_codes.h).
#pragma once

#include "cli/options.h"

int ListCommand(const CliOptions& options);
int ReadCommand(const CliOptions& options);
int WriteCommand(const CliOptions& options);
int VerifyCommand(const CliOptions& options);
int RecoverCommand(const CliOptions& options);
int HistoryCommand(const CliOptions& options);
int RestoreCommand(const CliOptions& options);
