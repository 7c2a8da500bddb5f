/*
 * Starts a program as a child with its stdout, and stderr on request, on a pipe, and hands the
 * output out line by line. The constructor builds the environment and spawns; readLine() polls the
 * pipe and gathers bytes in buffer_ until a line is complete; stop() ends the child and reaps it.
 * Once stop() has set status_, running() is false and the pid is not signalled again, since the
 * system may reuse it. Output left in the pipe can still be read after stop().
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace pivra::test {
namespace {

// An exit code comes back as it is, a death by signal as the negated signal number: exit(3) gives
// 3, SIGKILL gives -9.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv, bool captureStderr) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argument vector");
  int fds[2];
  // Close-on-exec keeps stray copies of the write end out of spawned programs; one left open would
  // hold off the end of file readLine() waits for. The dup2 copies made below do not carry the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");

  // The environment: ours, with extraEnv's entries replacing those of the same name.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  // A name keeps its first position but its last value: A=1, B=2, then A=3 yields A=3, B=2.
  auto put = [&](const std::string& kv) {
    const auto eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    if (!env.count(key)) order.push_back(key);
    env[key] = kv;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : extraEnv) put(kv);
  std::vector<std::string> envStrings;
  for (const auto& k : order) envStrings.push_back(env[k]);
  std::vector<char*> envp;
  // The pointers lead into envStrings' own strings, so it must not change between here and the
  // spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (captureStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // A process group of its own, so a terminal's signals to the test do not reach the peer
  // before stop() does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // SIGPIPE is ignored by the test main; the peer gets the default handling back.
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
  pid_ = pid;
  stdoutFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  stop();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool ChildProcess::running() const {
  if (pid_ <= 0 || status_) return false;
  siginfo_t info{};
  // WNOWAIT: look without reaping; stop() collects the status.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also succeeds when the child has not ended, and si_pid then stays 0.
  return info.si_pid == 0;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdoutFd_ < 0) {
      // After end of file, a last line without a newline is still handed out, once; later calls
      // return nullopt.
      if (buffer_.empty()) return std::nullopt;
      std::string rest = std::move(buffer_);
      buffer_.clear();
      return rest;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On a timeout an incomplete line stays in buffer_ for the next call to finish.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ::close(stdoutFd_);
      stdoutFd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no deadline; only an interrupted
      // call is repeated.
      while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
    }
  }
  status_ = r == pid_ ? decodeStatus(status) : -1;
  return *status_;
}

}  // namespace pivra::test
