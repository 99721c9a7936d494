// A yes/no question on the terminal, for the commands that erase a card.
#pragma once

#include <QString>

// Prints `question` and " [y/N] " on standard error and reads one line from
// standard input; true only for an explicit yes. Standard input that is not a
// terminal, or is closed, is a no.
bool AskOnTerminal(const QString& question);

// Whether anybody can be asked: standard input is a terminal.
bool CanAskOnTerminal();
