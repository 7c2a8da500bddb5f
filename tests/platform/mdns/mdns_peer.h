#pragma once
// The avahi-daemon peer of the mdns tests: it runs inside the network namespace that
// scripts/test-peers.sh makes (PIVRA_MDNS_NETNS) and is reached over the system bus.
// Receivers are published there with avahi-publish; the only non-loopback address involved,
// 10.77.0.1, exists only inside that namespace.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/mdns/mdns.h"
#include "support/child_process.h"
#include "support/test_main_loop.h"

namespace pivra::mdnstest {

using namespace std::chrono_literals;

inline constexpr const char* kVethAddress = "10.77.0.1";

inline const char* netns() {
  const char* ns = std::getenv("PIVRA_MDNS_NETNS");
  return ns && *ns ? ns : nullptr;
}

// Why the daemon's namespace cannot be used here, or "" when it can.
inline std::string mdnsPeerProblem() {
  static const std::string problem = [] {
    if (!netns())
      return std::string("PIVRA_MDNS_NETNS is not set: this test needs the avahi-daemon that "
                         "scripts/test-peers.sh starts in a network namespace (./build.sh test)");
    test::ChildProcess probe({"ip", "netns", "exec", netns(), "true"});
    test::runUntil([&] { return !probe.running(); }, std::chrono::seconds(10));
    if (probe.stop() != 0)
      return "cannot enter network namespace " + std::string(netns()) + " (network namespaces not allowed here?)";
    return std::string();
  }();
  return problem;
}

// Skips where the machine forbids namespaces; in CI, where they are allowed, a missing peer
// is a failure, never a silent skip.
#define REQUIRE_MDNS_PEER()                                        \
  do {                                                             \
    const std::string problem = ::pivra::mdnstest::mdnsPeerProblem();               \
    if (!problem.empty()) {                                        \
      const char* ci = std::getenv("CI");                          \
      if (ci && std::string(ci) == "true") FAIL() << problem;      \
      GTEST_SKIP() << problem;                                     \
    }                                                              \
  } while (0)

// A name no other run of this test holds.
inline std::string unique(const std::string& base) { return base + " " + std::to_string(::getpid()); }

inline std::unique_ptr<test::ChildProcess> publish(const std::string& name, int port = 3056) {
  return std::make_unique<test::ChildProcess>(std::vector<std::string>{
      "ip", "netns", "exec", netns(), "avahi-publish", "-s", name, "_pivra._tcp", std::to_string(port)});
}

// Waits for a short-lived command (main queue served meanwhile) and gives its exit status.
inline int exitStatus(test::ChildProcess& p) {
  test::runUntil([&] { return !p.running(); }, 20s);
  return p.stop();
}

struct Events {
  std::vector<std::pair<bool, mdns::ServicePtr>> all;  // (found?, service)
  int count(bool found, const std::string& name) const {
    int n = 0;
    for (const auto& [f, s] : all)
      if (f == found && s->name() == name) ++n;
    return n;
  }
  mdns::ServicePtr last(const std::string& name) const {
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->first && it->second->name() == name) return it->second;
    return nullptr;
  }
};

inline std::unique_ptr<mdns::Browser> browse(Events& events) {
  auto b = mdns::systemDiscovery()->createBrowser();
  b->setHandlers([&events](const mdns::ServicePtr& s, bool) { events.all.emplace_back(true, s); },
                 [&events](const mdns::ServicePtr& s, bool) { events.all.emplace_back(false, s); });
  b->searchForServices("_pivra._tcp.", "local.");
  return b;
}

}  // namespace pivra::mdnstest
