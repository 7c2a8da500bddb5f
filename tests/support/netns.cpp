/*
 * Runs the ip tool as a child process to make and delete network namespaces, and moves the calling
 * thread into one and back with setns(). netnsProblem() tries both steps once on a probe namespace
 * and keeps the verdict for the rest of the process.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "support/child_process.h"
#include "support/test_main_loop.h"

namespace pivra::test {

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv);
  runUntil([&] { return !p.running(); }, std::chrono::seconds(20));
  return p.stop() == 0;
}

TestNetns::TestNetns(const std::string& prefix) {
  static std::atomic<int> counter{0};
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  ok_ = ip({"netns", "add", name_});
  if (ok_) ok_ = run({"link", "set", "lo", "up"});
}

TestNetns::~TestNetns() {
  if (!name_.empty()) ip({"netns", "del", name_});
}

bool TestNetns::run(const std::vector<std::string>& args) const {
  std::vector<std::string> a{"-n", name_};
  a.insert(a.end(), args.begin(), args.end());
  return ip(a);
}

std::string netnsProblem() {
  static const std::string problem = [] {
    if (::geteuid() != 0) return std::string("network namespaces need root");
    TestNetns probe("pivra-probe");
    if (!probe.ok()) return std::string("cannot make a network namespace here (ip netns add failed)");
    NetnsScope enter(probe.name());
    if (!enter.ok()) return std::string("cannot enter a network namespace here (setns failed)");
    return std::string();
  }();
  return problem;
}

NetnsScope::NetnsScope(const std::string& name) {
  // setns() moves one thread, not the process, so the way back must be this thread's own
  // namespace, opened before the switch.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ >= 0 && target >= 0) ok_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

NetnsScope::~NetnsScope() {
  if (ok_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace pivra::test
