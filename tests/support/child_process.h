#pragma once
// Starts a real peer as a child process (argument vector, no shell) and stops it by its pid.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pivra::test {

class ChildProcess {
 public:
  // Starts argv[0] with the arguments; stdout is captured into a pipe readable by readLine(),
  // and with `captureStderr` stderr too, into the same pipe (the child's whole terminal output).
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {}, bool captureStderr = false);
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const;
  int pid() const { return pid_; }
  // One line of the child's stdout (without '\n'), or nullopt at end or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL after `grace`; returns the exit status (or -signal).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  int pid_ = -1;
  int stdoutFd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace pivra::test
