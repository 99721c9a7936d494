// The command line run inside the calling process (command_line.h).
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "card/card_environment.h"
#include "card/transfer_stop.h"
#include "cli/command_line.h"
#include "cli/library_reasons.h"
#include "cli/report_output.h"
#include "platform/clock.h"

namespace {

// A file in memory holding `content`, read from its start.
int MemoryFile(const char* name, const std::string& content) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("writing standard input: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string Contents(int fd) {
  std::string content;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// Standard input, output and error on files in memory while it lives.
class MemoryStreams {
 public:
  explicit MemoryStreams(const std::string& input)
      : files_{MemoryFile("stdin", input), MemoryFile("stdout", {}), MemoryFile("stderr", {})} {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 0; stream < 3; ++stream) {
      saved_[stream] = fcntl(stream, F_DUPFD_CLOEXEC, 3);
      dup2(files_[stream], stream);
    }
  }
  ~MemoryStreams() {
    Flush();
    for (int stream = 0; stream < 3; ++stream) {
      dup2(saved_[stream], stream);
      close(saved_[stream]);
      close(files_[stream]);
    }
  }
  MemoryStreams(const MemoryStreams&) = delete;
  MemoryStreams& operator=(const MemoryStreams&) = delete;

  std::string Out() {
    Flush();
    return Contents(files_[1]);
  }
  std::string Err() {
    Flush();
    return Contents(files_[2]);
  }

 private:
  // What the streams hold goes to the files, and what is left of the input
  // is dropped, so that nothing of this run reaches the next.
  static void Flush() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::clearerr(stdout);
    __fpurge(stdin);
    std::clearerr(stdin);
  }

  int files_[3];
  int saved_[3] = {-1, -1, -1};
};

// The process environment's variables set as the world says while it lives.
class Variables {
 public:
  explicit Variables(const std::map<std::string, std::optional<std::string>>& variables) {
    for (const auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~Variables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The handlers of the signals the command line sets, put back when it ends.
class SignalHandlers {
 public:
  SignalHandlers() {
    for (size_t i = 0; i < std::size(Signals); ++i) sigaction(Signals[i], nullptr, &saved_[i]);
  }
  ~SignalHandlers() {
    for (size_t i = 0; i < std::size(Signals); ++i) sigaction(Signals[i], &saved_[i], nullptr);
  }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  static constexpr int Signals[] = {SIGPIPE, StopSignals[0].signal, StopSignals[1].signal, StopSignals[2].signal};
  static_assert(std::size(StopSignals) == 3);
  struct sigaction saved_[std::size(Signals)] {};
};

// The program's name as the C library keeps it (the history names the
// program that wrote a row by it), the run's for as long as it lives.
class ProgramName {
 public:
  explicit ProgramName(const std::string& argv0) : name_(argv0) {
    const size_t slash = name_.rfind('/');
    shortName_ = slash == std::string::npos ? name_ : name_.substr(slash + 1);
    program_invocation_name = name_.data();
    program_invocation_short_name = shortName_.data();
  }
  ~ProgramName() {
    program_invocation_name = savedName_;
    program_invocation_short_name = savedShortName_;
  }
  ProgramName(const ProgramName&) = delete;
  ProgramName& operator=(const ProgramName&) = delete;

 private:
  char* const savedName_ = program_invocation_name;
  char* const savedShortName_ = program_invocation_short_name;
  std::string name_;
  std::string shortName_;
};

}  // namespace

CommandLineResult RunCommandLineInProcess(const CommandLineWorld& world) {
  if (world.arguments.empty()) throw std::invalid_argument("a command line starts with the program's name");
  std::vector<std::string> arguments = world.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  CommandLineResult result;
  const Variables variables(world.variables);
  const ProgramName name(world.arguments.front());
  const SignalHandlers handlers;
  std::optional<UseCardEnvironment> cards;
  if (world.cards != nullptr) cards.emplace(*world.cards);
  std::optional<UseClock> clock;
  if (world.clock != nullptr) clock.emplace(*world.clock);
  ClearStopRequest();
  {
    MemoryStreams streams(world.input);
    ForgetReportOutputError();
    ForgetLibraryMessages();
    result.exitCode = RunCommandLine(static_cast<int>(arguments.size()), argv.data());
    result.out = streams.Out();
    result.err = streams.Err();
  }
  ClearStopRequest();
  ForgetReportOutputError();
  return result;
}
