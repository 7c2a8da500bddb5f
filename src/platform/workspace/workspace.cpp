/*
 * Starts other programs apart from this process, and this program again. Opening a URL or file and
 * relaunching both end in startDetached, which resolves the program, forks twice and learns over a
 * pipe whether the exec worked. Relaunching passes on the arguments saved by setLaunchArguments,
 * so that must run first or the new instance gets none. The saved list is shared and guarded by
 * one mutex.
 */
#include "platform/workspace/workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"

extern char** environ;

namespace pivra::workspace {

namespace {

std::mutex& argsMutex() {
  static std::mutex m;
  return m;
}
// Use the reference only while argsMutex() is held.
std::vector<std::string>& savedArgs() {
  static std::vector<std::string> a;
  return a;
}

}  // namespace

// The token is never null, and dropping it ends nothing; the options are only logged.
ActivityToken beginActivityWithOptionsReason(uint64_t options, const std::string& reason) {
  LOG_INFO("process activity \"{}\" (options {:#x}) begun; nothing on this system throttles the process", reason, options);
  return std::make_shared<std::string>(reason);
}

std::filesystem::path findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? std::filesystem::path(name) : std::filesystem::path();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    // Without a further colon, substr takes all that is left. An empty entry means the current
    // directory: "/a::/b" is searched as "/a", ".", "/b".
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Directories usually pass X_OK as well, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  const std::filesystem::path file = findProgram(program);
  if (file.empty()) {
    LOG_WARN("cannot start \"{}\": no such program", program);
    return false;
  }
  // Everything the children need is made before fork: after it only async-signal-safe calls.
  const std::string fileText = file.string();
  std::vector<std::string> argStore;
  argStore.reserve(arguments.size() + 1);
  argStore.push_back(fileText);
  for (const auto& a : arguments) argStore.push_back(a);
  std::vector<char*> argv;
  // argv points into argStore's strings, so argStore must not change from here on.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int errPipe[2];
  // Close-on-exec makes the pipe tell the outcome: a successful exec closes the write end and the
  // parent reads 0 bytes, a failed one sends its errno.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    LOG_WARN("cannot start \"{}\": {}", fileText, std::strerror(errno));
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, as close may change errno.
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    LOG_WARN("cannot start \"{}\": {}", fileText, std::strerror(e));
    return false;
  }
  if (child == 0) {
    ::close(errPipe[0]);
    const pid_t grandchild = ::fork();
    // The middle child exits at once, so the grandchild is not ours to reap and the waitpid below
    // is short. Exit code 1 reports that the second fork failed.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    // This process ignores SIGPIPE; a new program starts with the usual dispositions.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse this; the error does not matter.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // No descriptor of ours (sockets to the receiver, the X connection) leaks into it.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    // Reached only when execve failed. The pipe is still open, because close_range only marked it
    // close-on-exec.
    const int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  ssize_t n;
  // Waits for the exec or its failure. Our own write end had to be closed first, or the end of the
  // pipe would never come.
  while ((n = ::read(errPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOG_WARN("cannot start \"{}\": fork failed", fileText);
    return false;
  }
  if (n == static_cast<ssize_t>(sizeof execError)) {
    LOG_WARN("cannot start \"{}\": {}", fileText, std::strerror(execError));
    return false;
  }
  LOG_INFO("started \"{}\" with {} argument(s)", fileText, arguments.size());
  return true;
}

bool openURL(const std::string& url) { return startDetached("xdg-open", {url}); }

bool openFile(const std::filesystem::path& path) {
  // A relative name that begins with '-' must not read as an option.
  std::filesystem::path p = path.is_absolute() ? path : std::filesystem::absolute(path);
  return startDetached("xdg-open", {p.string()});
}

// A second call replaces the saved list. argv[0] is left out because startDetached puts the
// program's file first itself.
void setLaunchArguments(int argc, char** argv) {
  std::lock_guard lock(argsMutex());
  savedArgs().clear();
  for (int i = 1; i < argc; ++i) savedArgs().emplace_back(argv[i] ? argv[i] : "");
}

std::vector<std::string> launchArguments() {
  std::lock_guard lock(argsMutex());
  return savedArgs();
}

std::filesystem::path executablePath() {
  std::error_code ec;
  // With the error code given, a failed read yields an empty path instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// This process keeps running; ending it is up to the caller.
bool relaunch() {
  const auto exe = executablePath();
  if (exe.empty()) {
    LOG_WARN("cannot relaunch: the program's own file is unknown");
    return false;
  }
  LOG_INFO("relaunching {}", exe.string());
  return startDetached(exe.string(), launchArguments());
}

}  // namespace pivra::workspace
