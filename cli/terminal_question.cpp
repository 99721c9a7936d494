/*
 * Asks a yes/no question on standard error and takes the answer from standard input.
 */
#include "cli/terminal_question.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

bool CanAskOnTerminal() { return isatty(STDIN_FILENO) != 0; }

bool AskOnTerminal(const QString& question) {
  if (!CanAskOnTerminal()) return false;
  std::fprintf(stderr, "%s [y/N] ", question.toLocal8Bit().constData());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  // The match is exact: "yEs", " y" and an empty line are all a no.
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}
