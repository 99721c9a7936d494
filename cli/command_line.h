// The whole command line: parses the arguments, runs the command and returns
// the program's exit status.
#pragma once

int RunCommandLine(int argc, char** argv);
