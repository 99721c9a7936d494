// The whole command line: parses the arguments, runs the command and returns
// the program's exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

class CardEnvironment;
class Clock;

int RunCommandLine(int argc, char** argv);

// What a run of the command line sees of the world besides its cards' own
// files: what a shell would give a new process, and the card code's world.
struct CommandLineWorld {
  std::vector<std::string> arguments;  // as argv: the program's name first
  // Variables of the process environment set for the run (nullopt: unset);
  // the others stay as they are.
  std::map<std::string, std::optional<std::string>> variables;
  std::string input;                 // standard input, read to its end
  CardEnvironment* cards = nullptr;  // the card code's environment; null: the one in use
  Clock* clock = nullptr;            // the program's clock (platform/clock.h); null: the one in use
};

// How a run ended: its exit status and everything it wrote.
struct CommandLineResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// One whole run of the command line inside this process, as RunCommandLine
// runs in quillferflash-cli, in `world`: standard input, output and error are
// files in memory for the run (so neither is a terminal, as under a pipe),
// the stop signals are caught as the program catches them, and what a run
// leaves in the process (the variables, the signals' handlers, a stop that
// was asked for, a report that failed, the program's name) is put back
// afterwards. For tests, which then pay no process start and can give the
// card code a scripted clock; one run at a time, on the thread that owns the
// process's standard streams, with no QCoreApplication alive.
CommandLineResult RunCommandLineInProcess(const CommandLineWorld& world);
