// Runs a program as a person would from a shell: its own process, arguments,
// extra environment variables, standard input from a string, and standard
// output and error collected.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace run_program {

// As the value of a variable in `environment`: the program runs without it.
inline const std::string Unset = std::string("\0unset", 6);

struct Result {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

class Running {
 public:
  Running(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
          const std::string& input = "");
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the program to end, collecting what it printed.
  Result Finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool finished_ = false;
};

inline Result Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                  const std::string& input = "") {
  return Running(argv, environment, input).Finish();
}

// Runs a program on a terminal of its own (a pseudo-terminal's far end as its
// standard input, output and error), as a person at a shell would. `input` is
// typed on it first. Gives the exit status (-1 when it did not exit normally)
// and everything the terminal showed, typed input echoed included.
std::pair<int, std::string> RunOnTerminal(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& environment,
                                          const std::string& input = "");

}  // namespace run_program
