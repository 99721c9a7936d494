// The window's own command line, read before Qt starts: --help and --version
// must answer on a terminal without a display, and an argument the window
// does not know must be refused before Qt's platform plugin can abort on it.
#pragma once

#include <string>
#include <vector>

struct WindowArguments {
  enum class Answer { OpenWindow, Help, Version, Refused };
  Answer answer = Answer::OpenWindow;
  // For Refused: what is wrong, one line without the program's name.
  std::string problem;
};

// Reads the arguments after the program's name. Besides --help and --version
// the window takes only the options of the Qt toolkit (with their values),
// which QApplication reads itself afterwards.
WindowArguments ReadWindowArguments(const std::vector<std::string>& arguments);

// The texts the window prints for each answer.
std::string WindowHelpText();
std::string WindowVersionText();
std::string WindowUsageLine();
