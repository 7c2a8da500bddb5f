/*
 * Checks the helpers that other tests rely on: loopback addresses, child processes and the
 * sanitizer report at exit. The child tests start real programs and read their output by line with
 * a time limit. An empty readLine() means either that the time passed or that the output ended, so
 * running() is asked to tell them apart. stop() returns the exit status, or the negated signal
 * number when a signal ended the child.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/sanitizer_exit.h"
#include "support/loopback.h"

using namespace std::chrono_literals;
using pivra::test::ChildProcess;

namespace {

// The socket is bound but does not listen. The caller owns the descriptor and closes it; -1 means
// the bind failed.
int bindTcp(const std::string& addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Loopback, AddressesAreDistinctHeldAndUsableWithFixedPorts) {
  std::set<std::string> seen;
  std::vector<int> sockets;
  for (int i = 0; i < 8; ++i) {
    const std::string a = pivra::test::allocateLoopbackAddress();
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_EQ(a.rfind("127.", 0), 0u) << a;
    EXPECT_TRUE(seen.insert(a).second) << "handed out twice: " << a;
    // The fixed session port binds on each address at once.
    const int fd = bindTcp(a, 3056);
    EXPECT_GE(fd, 0) << a;
    // Kept open until the loop is over, so the eight binds of port 3056 exist together, which
    // needs distinct addresses.
    sockets.push_back(fd);
    // Another process cannot take the address: its lock is held.
    const std::string lock = "/tmp/pivra-loopback/" + a + ".lock";
    const int lfd = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(lfd, 0);
    // An flock() lock belongs to the open file description, so this second open() conflicts with
    // the held lock even inside one process.
    EXPECT_NE(::flock(lfd, LOCK_EX | LOCK_NB), 0);
    ::close(lfd);
  }
  for (int fd : sockets) ::close(fd);
}

TEST(ChildProcessTest, ArgumentsGoUnchangedAndStdoutIsRead) {
  // printf itself expands the \n. A shell in between would split the argument at the semicolon and
  // replace $HOME.
  ChildProcess p({"printf", "%s\\n%s\\n", "a b;c $HOME", "second"});
  EXPECT_EQ(p.readLine(20s), "a b;c $HOME");
  EXPECT_EQ(p.readLine(20s), "second");
  EXPECT_EQ(p.readLine(20s), std::nullopt);  // end of output
  // The pipe closes just before the process ends; wait for the end, then collect the status.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (p.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.stop(), 0);
}

TEST(ChildProcessTest, ExtraEnvironmentReachesTheChild) {
  ChildProcess p({"sh", "-c", "echo \"$PIVRA_CHILD_TEST\""}, {"PIVRA_CHILD_TEST=forty two"});
  EXPECT_EQ(p.readLine(20s), "forty two");
}

TEST(ChildProcessTest, ReadLineTimesOutAndStopEndsTheChild) {
  ChildProcess p({"sleep", "30"});
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.readLine(50ms), std::nullopt);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.stop(), -SIGTERM);
  EXPECT_FALSE(p.running());
  // Signal 0 only probes. A zombie would still be found, so -1 shows that stop() also waited for
  // the child.
  EXPECT_EQ(::kill(p.pid(), 0), -1);  // reaped, gone
}

TEST(ChildProcessTest, AChildThatIgnoresSigtermIsKilled) {
  // An ignored signal stays ignored across exec, so sleep inherits it. Reading "ready" first
  // ensures the trap is set before stop() sends SIGTERM.
  ChildProcess p({"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"});
  ASSERT_EQ(p.readLine(20s), "ready");
  EXPECT_EQ(p.stop(200ms), -SIGKILL);
}

// A thread that faults while the process exits, after the tests passed: the report comes out
// whole (its frames named) and fails the run, instead of the run hanging after its first line.
TEST(SanitizerExitTest, AFaultOfAThreadAtExitIsReportedWholeAndFailsTheRun) {
  if (!pivra::test::kAddressSanitizerBuild) GTEST_SKIP() << "needs an AddressSanitizer build";
  ChildProcess child({PIVRA_EXIT_FAULT_CHILD}, {}, true);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A second without output does not end the loop while the child runs: it pauses for 2 s as its
    // report starts.
    if (auto line = child.readLine(1s)) {
      out += *line + "\n";
    } else if (!child.running()) {
      break;
    }
  }
  while (auto line = child.readLine(200ms)) out += *line + "\n";
  // Taken before stop(), which would end a hanging child and hide the hang.
  const bool ended = !child.running();
  const int status = child.stop();
  EXPECT_TRUE(ended) << "still running after 120 s; its output:\n" << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("heap-use-after-free"), std::string::npos) << out;
  EXPECT_NE(out.find("in readFreedAtExit"), std::string::npos) << out;
  EXPECT_NE(out.find("SUMMARY: AddressSanitizer"), std::string::npos) << out;
  EXPECT_NE(status, 0) << out;
}

TEST(ChildProcessTest, AMissingProgramIsReported) {
  EXPECT_THROW(ChildProcess({"/nonexistent/pivra-peer"}), std::system_error);
}

}  // namespace
