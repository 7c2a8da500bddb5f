// The rtnetlink monitor against the kernel, in a network namespace of the test's own with a veth
// pair inside it (the root namespace's interfaces are never touched).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/net/reachability.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_main_loop.h"

namespace pivra::net {
namespace {

using namespace std::chrono_literals;

struct Report {
  ReachabilityStatus status;
  NetworkPath path;
};

class RtnetlinkReachability : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ns = std::make_unique<test::TestNetns>("pivra-rtnl");
    ASSERT_TRUE(ns->ok());
    ASSERT_TRUE(ns->run({"link", "add", "pvr0", "type", "veth", "peer", "name", "pvr1"}));
    ASSERT_TRUE(ns->run({"addr", "add", "10.78.0.1/24", "dev", "pvr0"}));
    ASSERT_TRUE(ns->run({"link", "set", "pvr0", "up"}));
    ASSERT_TRUE(ns->run({"link", "set", "pvr1", "up"}));
    // The pair's carrier comes a moment after both ends are up (seconds on a loaded machine);
    // a monitor started before it would first report the namespace unreachable.
    ASSERT_TRUE(test::runUntil([&] { return carrierUp("pvr0"); }, 20s)) << "pvr0 got no carrier";
    monitor = createReachabilityMonitor();
    monitor->setStatusHandler(nullptr, [this](ReachabilityStatus s) { reports.push_back({s, monitor->path()}); });
  }
  void TearDown() override {
    if (monitor) monitor->stop();
    test::drainMainQueue();
  }
  void startInNamespace() {
    test::NetnsScope inside(ns->name());
    ASSERT_TRUE(inside.ok());
    monitor->start();
  }
  bool carrierUp(const std::string& dev) const {
    test::ChildProcess show({"ip", "-n", ns->name(), "-o", "link", "show", "dev", dev});
    const auto line = show.readLine(20s);
    show.stop();
    return line && line->find("LOWER_UP") != std::string::npos;
  }
  bool waitForReports(size_t n) {
    return test::runUntil([&] { return reports.size() >= n; }, 20s);
  }
  // Waits for a report at or after `from` that satisfies `pred`.
  template <typename Pred>
  bool waitFor(Pred pred, size_t from = 0) {
    return test::runUntil(
        [&] { return std::any_of(reports.begin() + static_cast<std::ptrdiff_t>(std::min(from, reports.size())), reports.end(), pred); },
        20s);
  }
  static bool hasInterface(const NetworkPath& p, const std::string& name, const std::string& address = {}) {
    return std::any_of(p.interfaces.begin(), p.interfaces.end(), [&](const NetworkPath::Interface& i) {
      return i.name == name &&
             (address.empty() || std::find(i.ipv4.begin(), i.ipv4.end(), address) != i.ipv4.end());
    });
  }

  std::unique_ptr<test::TestNetns> ns;
  std::shared_ptr<ReachabilityMonitor> monitor;
  std::vector<Report> reports;  // main queue
};

TEST_F(RtnetlinkReachability, LinkDownAndUpAreReportedWithTheirPaths) {
  startInNamespace();
  ASSERT_TRUE(waitForReports(1));
  EXPECT_EQ(reports[0].status, ReachabilityStatus::Reachable) << reports[0].path.describe();
  EXPECT_TRUE(hasInterface(reports[0].path, "pvr0", "10.78.0.1/24")) << reports[0].path.describe();
  EXPECT_FALSE(hasInterface(reports[0].path, "pvr1")) << "up with a carrier, but no address";
  EXPECT_FALSE(hasInterface(reports[0].path, "lo")) << "loopback does not count";

  // Down: pvr0 leaves.
  ASSERT_TRUE(ns->run({"link", "set", "pvr0", "down"}));
  ASSERT_TRUE(waitFor([](const Report& r) { return r.status == ReachabilityStatus::NotReachable; }));
  EXPECT_FALSE(hasInterface(reports.back().path, "pvr0")) << reports.back().path.describe();

  const size_t before = reports.size();
  ASSERT_TRUE(ns->run({"link", "set", "pvr0", "up"}));
  ASSERT_TRUE(waitFor([](const Report& r) { return hasInterface(r.path, "pvr0", "10.78.0.1/24"); }, before));
  EXPECT_EQ(reports.back().status, ReachabilityStatus::Reachable);
}

TEST_F(RtnetlinkReachability, AddressesAndDefaultRoutesAreChangesToo) {
  startInNamespace();
  ASSERT_TRUE(waitForReports(1));
  // An interface coming up without an address changes nothing yet: the next report is the
  // address below.
  ASSERT_TRUE(ns->run({"link", "add", "pvr2", "type", "veth", "peer", "name", "pvr3"}));
  ASSERT_TRUE(ns->run({"link", "set", "pvr2", "up"}));
  ASSERT_TRUE(ns->run({"link", "set", "pvr3", "up"}));
  ASSERT_TRUE(ns->run({"addr", "add", "10.78.0.2/24", "dev", "pvr0"}));
  ASSERT_TRUE(waitForReports(2));
  EXPECT_FALSE(hasInterface(reports[1].path, "pvr2"));
  EXPECT_EQ(reports[1].status, ReachabilityStatus::Reachable);
  EXPECT_TRUE(hasInterface(reports[1].path, "pvr0", "10.78.0.2/24")) << reports[1].path.describe();

  ASSERT_TRUE(ns->run({"route", "add", "default", "via", "10.78.0.254", "dev", "pvr0"}));
  ASSERT_TRUE(waitForReports(3));
  ASSERT_EQ(reports[2].path.defaultRoutes.size(), 1u) << reports[2].path.describe();
  const auto& pvr0 = *std::find_if(reports[2].path.interfaces.begin(), reports[2].path.interfaces.end(),
                                   [](const NetworkPath::Interface& i) { return i.name == "pvr0"; });
  EXPECT_EQ(reports[2].path.defaultRoutes[0], pvr0.index);
}

TEST_F(RtnetlinkReachability, ABurstOfChangesSettlesIntoOneReport) {
  startInNamespace();
  ASSERT_TRUE(waitForReports(1));
  // Five addresses from one process: every event lands well inside the settle delay.
  const std::string batch = ::testing::TempDir() + "pivra-rtnl-batch-" + ns->name();
  {
    std::ofstream out(batch);
    for (int i = 10; i < 15; ++i) out << "addr add 10.78.0." << i << "/24 dev pvr0\n";
  }
  ASSERT_TRUE(ns->run({"-batch", batch}));
  std::remove(batch.c_str());
  ASSERT_TRUE(waitForReports(2));
  for (int i = 10; i < 15; ++i)
    EXPECT_TRUE(hasInterface(reports[1].path, "pvr0", "10.78.0." + std::to_string(i) + "/24")) << reports[1].path.describe();
  test::runFor(kMaxSettleDelay + 300ms);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RtnetlinkReachability, StoppedMonitorReportsNothingAndAStartReportsAfresh) {
  startInNamespace();
  ASSERT_TRUE(waitForReports(1));
  monitor->stop();
  ASSERT_TRUE(ns->run({"link", "set", "pvr0", "down"}));
  startInNamespace();
  ASSERT_TRUE(waitForReports(2));
  // The first report after the new start is the start's own, with the link already down.
  EXPECT_FALSE(hasInterface(reports[1].path, "pvr0")) << reports[1].path.describe();
  EXPECT_EQ(reports[1].status, ReachabilityStatus::NotReachable) << reports[1].path.describe();
}

}  // namespace
}  // namespace pivra::net
