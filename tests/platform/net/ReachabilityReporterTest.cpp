// The settling and comparing of network paths, on the manual clock with a scripted path.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/net/reachability.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra::net {
namespace {

using namespace std::chrono_literals;

// Drives a ReachabilityReporter by hand: each test sets the path that the reader callback returns,
// calls event() on the reporter's serial queue, moves a manual clock and compares the collected
// statuses. The scripted path and the read counter are shared with that callback, so both are used
// under the mutex. Reports take two hops, from the reporter's queue to the handler's, and a test
// must let both run before it looks. The cases cover the start, settling, comparing with the last
// reported path, and ending.
NetworkPath pathWith(std::vector<std::string> addresses, std::vector<int> defaults = {}) {
  NetworkPath p;
  NetworkPath::Interface i;
  i.index = 2;
  i.name = "wlan0";
  i.ipv4 = std::move(addresses);
  p.interfaces.push_back(i);
  p.defaultRoutes = std::move(defaults);
  return p;
}

class ReachabilityReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporter = ReachabilityReporter::create(queue, [this]() -> std::optional<NetworkPath> {
      std::lock_guard lock(mutex);
      ++reads;
      return current;
    });
    // The null queue stands for the main queue, so these reports wait until the main queue is
    // served.
    reporter->setStatusHandler(nullptr, [this](ReachabilityStatus s) { reports.push_back(s); });
  }
  // The reader captures this fixture, so blocks still waiting on the queue are run here, while the
  // members they use exist.
  void TearDown() override {
    reporter.reset();
    test::drainQueue(queue);
  }
  void setPath(std::optional<NetworkPath> p) {
    std::lock_guard lock(mutex);
    current = std::move(p);
  }
  int readCount() {
    std::lock_guard lock(mutex);
    return reads;
  }
  // What rtnetlink's reader does when a message arrives.
  void event() {
    // sync returns once the call has run on the reporter's queue, so a test can advance the clock
    // straight afterwards.
    queue->sync([this] { reporter->event(); });
  }
  // The order matters: work on the reporter's queue posts reports to the main queue, so draining
  // the main queue first could leave a report undelivered.
  void settleQueues() {
    test::drainQueue(queue);
    test::drainMainQueue();
  }

  // Declared first, so the manual clock is in place before the queue and the reporter exist and
  // outlives both.
  test::ManualClockScope clock;
  dispatch::QueuePtr queue = dispatch::createSerialQueue("test.reachability");
  std::mutex mutex;
  std::optional<NetworkPath> current = pathWith({"10.0.0.5/24"});
  int reads = 0;
  std::shared_ptr<ReachabilityReporter> reporter;
  std::vector<ReachabilityStatus> reports;  // main queue
};

TEST_F(ReachabilityReporterTest, ReportsOnceAtTheStartOnTheHandlersQueue) {
  reporter->begin();
  settleQueues();
  EXPECT_EQ(reports, std::vector{ReachabilityStatus::Reachable});
  EXPECT_EQ(reporter->status(), ReachabilityStatus::Reachable);
  EXPECT_EQ(reporter->path(), pathWith({"10.0.0.5/24"}));
  clock.advance(10s);
  EXPECT_EQ(reports.size(), 1u) << "no events, no more reports";
}

TEST_F(ReachabilityReporterTest, StartWithoutAReadablePathReportsUnknown) {
  setPath(std::nullopt);
  reporter->begin();
  settleQueues();
  EXPECT_EQ(reports, std::vector{ReachabilityStatus::Unknown});
  // Once the kernel answers, the next event reports what it says.
  setPath(pathWith({}));
  // The path read now has an interface without an address. That is a readable answer, so the
  // status becomes NotReachable instead of Unknown.
  event();
  clock.advance(kSettleDelay);
  EXPECT_EQ(reports, (std::vector{ReachabilityStatus::Unknown, ReachabilityStatus::NotReachable}));
}

TEST_F(ReachabilityReporterTest, ABurstSettlesIntoOneReportAfterTheLastEvent) {
  reporter->begin();
  settleQueues();
  const int readsAtStart = readCount();
  setPath(pathWith({}));
  for (int i = 0; i < 5; ++i) {
    event();
    clock.advance(100ms);  // each event comes before the settle delay is over
  }
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(readCount(), readsAtStart) << "no dump while events keep coming";
  // The last event came at 400 ms and the loop ended at 500 ms, so 100 ms of its settle delay have
  // already passed.
  clock.advance(kSettleDelay - 100ms);
  EXPECT_EQ(reports, (std::vector{ReachabilityStatus::Reachable, ReachabilityStatus::NotReachable}));
  EXPECT_EQ(readCount(), readsAtStart + 1);
}

TEST_F(ReachabilityReporterTest, EventsThatChangeNothingReportNothing) {
  reporter->begin();
  settleQueues();
  // This event leads to a read that equals the path already reported, so it stays silent.
  event();
  clock.advance(kSettleDelay);
  EXPECT_EQ(reports.size(), 1u);
  // The same status but another address or default route is a change of network.
  setPath(pathWith({"10.0.0.6/24"}));
  event();
  clock.advance(kSettleDelay);
  setPath(pathWith({"10.0.0.6/24"}, {2}));
  event();
  clock.advance(kSettleDelay);
  EXPECT_EQ(reports, (std::vector{ReachabilityStatus::Reachable, ReachabilityStatus::Reachable,
                                  ReachabilityStatus::Reachable}));
  EXPECT_EQ(reporter->path(), pathWith({"10.0.0.6/24"}, {2}));
}

TEST_F(ReachabilityReporterTest, EndlessEventsStillReportWithinTheLongestDelay) {
  reporter->begin();
  settleQueues();
  setPath(pathWith({}));
  // Events come at 0, 100, ... 1100 ms and the clock ends at 1200 ms, so the quiet period never
  // completes. The later events find the path already reported and add no second report.
  for (int i = 0; i < 12; ++i) {
    event();
    clock.advance(100ms);
  }
  // The first event came 1.2 s ago: the report is due 1 s after it.
  EXPECT_EQ(reports, (std::vector{ReachabilityStatus::Reachable, ReachabilityStatus::NotReachable}));
}

TEST_F(ReachabilityReporterTest, NothingIsReportedAfterTheEndAndBeginStartsAfresh) {
  reporter->begin();
  settleQueues();
  setPath(pathWith({}));
  event();
  // Ends the run while the event's settle delay is still pending, so the changed path must not be
  // reported by that delay.
  reporter->end();
  clock.advance(2s);
  settleQueues();
  EXPECT_EQ(reports.size(), 1u);
  event();  // the kernel socket of an ended run can still deliver
  clock.advance(2s);
  EXPECT_EQ(reports.size(), 1u);

  reporter->begin();
  settleQueues();
  EXPECT_EQ(reports, (std::vector{ReachabilityStatus::Reachable, ReachabilityStatus::NotReachable}));
}

TEST_F(ReachabilityReporterTest, AReportQueuedBeforeTheEndIsDropped) {
  reporter->begin();
  // A serial queue runs its blocks in order, so this empty one returns only after the start's work
  // is done.
  queue->sync([] {});  // the start's report now waits on the main queue
  reporter->end();
  test::drainMainQueue();
  EXPECT_TRUE(reports.empty());
}

TEST_F(ReachabilityReporterTest, AReplacedHandlerGetsTheLaterReportsOnItsQueue) {
  auto other = dispatch::createSerialQueue("test.reachability.handler");
  std::mutex m;
  std::vector<ReachabilityStatus> seen;
  bool onOther = false;
  reporter->setStatusHandler(other, [&](ReachabilityStatus s) {
    std::lock_guard lock(m);
    seen.push_back(s);
    onOther = other->isCurrent();
  });
  reporter->begin();
  test::drainQueue(queue);
  test::drainQueue(other);
  // The handler writes these variables on the other queue, hence the lock here as well.
  std::lock_guard lock(m);
  EXPECT_EQ(seen, std::vector{ReachabilityStatus::Reachable});
  EXPECT_TRUE(onOther);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace pivra::net
