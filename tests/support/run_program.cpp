/*
 * Starts a program with fork and exec and collects what it prints, over three pipes or over a
 * pseudo-terminal. With pipes, the constructor starts the program and writes its input, and Finish
 * then drains both outputs before waiting for the exit status. RunOnTerminal does the whole run in
 * one call and gets output and errors as one stream.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace run_program {

Running::Running(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A name the caller gives replaces the inherited one: PATH=/bin with PATH set to /opt leaves
    // only PATH=/opt. An Unset one is left out of both loops.
    if (environment.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) {
    if (value != Unset) env.push_back(name + "=" + value);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The pointer arrays were built before the fork, so the child has only dup2, execve and _exit
  // left to call; both borrow from argv and env.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // _exit leaves the parent's buffered output and exit handlers alone; 127 is the shell's code
    // for a command not found.
    _exit(127);
  }
  close(in[0]);
  // While the parent kept a write end open, reading that pipe would never reach its end.
  close(out[1]);
  close(err[1]);
  // The input is small (at most an image): it fits the pipe.
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(in[1]);
  out_ = out[0];
  err_ = err[0];
}

Running::~Running() {
  if (!finished_) Finish();
}

Result Running::Finish() {
  Result result;
  // Both pipes are polled together, since a program blocked on a full error pipe would never close
  // its output.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so a finished pipe is left out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  finished_ = true;
  return result;
}

std::pair<int, std::string> RunOnTerminal(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& environment,
                                          const std::string& input) {
  int terminal = -1;
  int program = -1;
  if (openpty(&terminal, &program, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    for (const auto& [name, value] : environment) {
      if (value == Unset) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // A session of its own, with the terminal as its controlling terminal.
    setsid();
    // Only a session leader can take a controlling terminal, so this follows setsid.
    ioctl(program, TIOCSCTTY, 0);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(program, stream);
    close(terminal);
    close(program);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The read loop ends only once no copy of this side is open, the parent's included.
  close(program);
  if (!input.empty() && write(terminal, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("typing on the terminal failed");
  }
  std::string shown;
  char buffer[4096];
  ssize_t got = 0;
  // Once the program's side is closed, reads on this side fail (EIO).
  while ((got = read(terminal, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) shown.append(buffer, static_cast<size_t>(got));
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

}  // namespace run_program
