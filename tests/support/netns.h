#pragma once
// Network namespaces a test makes for itself (ip netns), and entering one on the calling thread
// for a moment, so sockets made meanwhile (rtnetlink, say) belong to it. The root namespace's
// interfaces are never touched. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).

#include <string>
#include <vector>

namespace pivra::test {

// Runs `ip` with the arguments and waits for it; true when it exits with 0.
bool ip(const std::vector<std::string>& args);

// A namespace named "<prefix>-<pid>-<n>", deleted (with its interfaces) when destroyed.
class TestNetns {
 public:
  explicit TestNetns(const std::string& prefix);
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `ip -n <name> args...`
  bool run(const std::vector<std::string>& args) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Why namespaces cannot be made here, or "" when they can (checked once).
std::string netnsProblem();

// The calling thread is in namespace `name` (/run/netns/<name>) for the scope's life.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace pivra::test

// Skips where namespaces are not allowed; in CI that is a failure, never a silent skip.
#define REQUIRE_NETNS()                                           \
  do {                                                            \
    const std::string problem_ = ::pivra::test::netnsProblem();   \
    if (!problem_.empty()) {                                      \
      const char* ci_ = std::getenv("CI");                        \
      if (ci_ && std::string(ci_) == "true") FAIL() << problem_;  \
      GTEST_SKIP() << problem_;                                   \
    }                                                             \
  } while (0)
