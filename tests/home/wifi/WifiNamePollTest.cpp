// The Wi-Fi name poll over a fake SSID source on the manual clock, and the network-change
// handling over a fake monitor.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "home/wifi/WifiNamePoll.h"
#include "platform/net/fake_net.h"
#include "protocol/NetServiceInfo.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra::home {
namespace {

using namespace std::chrono_literals;

// Keeps the texts of each call in order, so a test can count the shows as well as check their
// content. The thread check in the method matters because the tests read the vector from the main
// thread without a lock.
class RecordingWifiView : public WifiNameView {
 public:
  void showWifiName(const WifiNameTexts& texts) override {
    EXPECT_TRUE(dispatch::isMainThread());
    shown.push_back(texts);
  }
  std::vector<WifiNameTexts> shown;
};

// The console, from whichever queue writes it.
struct Console {
  // Guards the lines, since the poll's queue may write while the test reads.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned function captures this object by pointer, so the console has to outlive whatever
  // holds the sink.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while writers go on.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Wraps the key in angle brackets, so an expected text shows which part was looked up and which is
// a network name: "noNetwork" becomes "<noNetwork>", while "Office" stays bare.
std::string localized(const std::string& key) { return "<" + key + ">"; }

class WifiNamePollTest : public ::testing::Test {
 protected:
  // Reads the fixture's other members, so it may run only after they have been initialised.
  std::shared_ptr<WifiNamePoll> makePoll() {
    WifiNamePoll::Dependencies deps;
    deps.wifi = wifi;
    deps.queue = queue;
    deps.info = &info;
    deps.consoleLine = console.sink();
    deps.localized = localized;
    return WifiNamePoll::create(view, deps);
  }
  // The order matters: the poll is released first, then its queue is drained, then the main queue,
  // which takes in anything the queue's last work posted there. Afterwards no work is left that
  // could touch the members about to be destroyed.
  void TearDown() override {
    poll.reset();
    test::drainQueue(queue);
    test::drainMainQueue();
  }

  // Members are built in declaration order and destroyed in reverse, so the manual clock is in
  // place before the queue and the poll exist and outlives them both.
  test::ManualClockScope clock;
  std::shared_ptr<net::FakeWifiClient> wifi = std::make_shared<net::FakeWifiClient>();
  dispatch::QueuePtr queue = dispatch::createSerialQueue("test.wifiPoll");
  NetServiceInfo info;
  Console console;
  std::shared_ptr<RecordingWifiView> view = std::make_shared<RecordingWifiView>();
  // Has to stay the last member: its initialiser calls makePoll(), which uses the members above.
  std::shared_ptr<WifiNamePoll> poll = makePoll();
};

TEST_F(WifiNamePollTest, NameAtTheFirstTickIsShownOnce) {
  wifi->setSsid("Office");
  poll->prettyFunctionName();
  EXPECT_TRUE(poll->onSearchWifi());
  // Advancing by nothing is enough, because the first tick is due at the start itself and not one
  // interval later.
  clock.advance(0ns);
  ASSERT_EQ(view->shown.size(), 1u);
  EXPECT_EQ(view->shown[0].label, "Office");
  EXPECT_EQ(view->shown[0].field, "<home_notwork>\xEF\xBC\x9A" "Office");
  EXPECT_EQ(info.wifiName(), std::optional<std::string>("Office"));
  EXPECT_FALSE(poll->onSearchWifi());
  EXPECT_EQ(console.all(), std::vector<std::string>{"SSID: Office"});
  // The poll's timer is gone: no more reads, no second show.
  clock.advance(100 * kWifiPollInterval);
  EXPECT_EQ(wifi->ssidReads(), 1);
  EXPECT_EQ(view->shown.size(), 1u);
}

TEST_F(WifiNamePollTest, FiveMissesThenTheNoNetworkTexts) {
  // A name left from earlier, so the null expected at the end proves that a failed poll clears it.
  info.setWifiName(std::string("Old"));
  wifi->setSsid(std::nullopt);
  poll->prettyFunctionName();
  // Ticks at 0, 1, 2, 3 and 4 intervals: the fifth miss ends the poll.
  clock.advance(4 * kWifiPollInterval - 1ns);
  // One nanosecond short of the fourth interval, the ticks at 0, 1, 2 and 3 have run: four reads
  // and no result yet. The missing nanosecond brings the fifth.
  EXPECT_TRUE(view->shown.empty());
  EXPECT_EQ(wifi->ssidReads(), 4);
  clock.advance(1ns);
  ASSERT_EQ(view->shown.size(), 1u);
  EXPECT_EQ(view->shown[0], (WifiNameTexts{"<noNetwork>", "<home_notwork>\xEF\xBC\x9A<noNetwork>"}));
  EXPECT_EQ(info.wifiName(), std::nullopt);
  EXPECT_FALSE(poll->onSearchWifi());
  // Each miss logs its running count, and the null result gets a line of its own after the fifth.
  EXPECT_EQ(console.all(),
            (std::vector<std::string>{"SSID: 1", "SSID: 2", "SSID: 3", "SSID: 4", "SSID: 5", "SSID: (null)"}));
  clock.advance(100 * kWifiPollInterval);
  EXPECT_EQ(wifi->ssidReads(), 5);
}

TEST_F(WifiNamePollTest, NoWifiInterfaceMissesWithoutReading) {
  wifi->setHasInterface(false);
  poll->prettyFunctionName();
  clock.advance(10 * kWifiPollInterval);
  ASSERT_EQ(view->shown.size(), 1u);
  EXPECT_EQ(view->shown[0].label, "<noNetwork>");
  EXPECT_EQ(wifi->interfaceCalls(), 1) << "the interface is taken once per poll";
  EXPECT_EQ(wifi->ssidReads(), 0);
}

// A wired network is a network: without a Wi-Fi name the primary connection is shown, by its
// name or, nameless, as Ethernet; the Wi-Fi name wins where there is one.
TEST_F(WifiNamePollTest, WithoutAWifiNameTheWiredPrimaryConnectionIsShown) {
  // The label is the expected text; the ssid serves both as the fake's input and as the name
  // expected in the session state.
  const struct {
    const char* what;
    bool wifiDevice;
    std::optional<std::string> ssid;
    std::optional<net::OtherConnection> other;
    std::string label;
  } cases[] = {
      {"wired, named", false, std::nullopt, net::OtherConnection{"802-3-ethernet", "Wired connection 1"},
       "Wired connection 1"},
      {"wired, nameless", false, std::nullopt, net::OtherConnection{"802-3-ethernet", std::nullopt}, "<ethernetNetwork>"},
      {"a Wi-Fi device joined to nothing beside the wire", true, std::nullopt,
       net::OtherConnection{"802-3-ethernet", "Office LAN"}, "Office LAN"},
      {"Wi-Fi joined as well: its name", true, std::string("Office"), net::OtherConnection{"802-3-ethernet", "LAN"},
       "Office"},
      {"no connection at all", false, std::nullopt, std::nullopt, "<noNetwork>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One poll object serves all the cases, so the earlier case's texts are dropped and the fake
    // is set up before the next start.
    view->shown.clear();
    wifi->setHasInterface(c.wifiDevice);
    wifi->setSsid(c.ssid);
    wifi->setOtherPrimaryConnection(c.other);
    poll->prettyFunctionName();
    // Ten intervals outlast the longest poll, whose fifth miss falls at four.
    clock.advance(10 * kWifiPollInterval);
    test::drainMainQueue();
    ASSERT_EQ(view->shown.size(), 1u);
    EXPECT_EQ(view->shown[0], (WifiNameTexts{c.label, "<home_notwork>\xEF\xBC\x9A" + c.label}));
    EXPECT_EQ(info.wifiName(), c.ssid) << "the session state keeps the Wi-Fi name only";
  }
}

TEST_F(WifiNamePollTest, ANameAfterMissesEndsThePollAtThatTick) {
  // The reads at 0 and 1 intervals miss and the one at 2 finds the name, hence three reads and two
  // counted misses before it.
  wifi->scriptSsids({std::nullopt, std::nullopt, std::string("Home")});
  poll->prettyFunctionName();
  clock.advance(10 * kWifiPollInterval);
  ASSERT_EQ(view->shown.size(), 1u);
  EXPECT_EQ(view->shown[0].label, "Home");
  EXPECT_EQ(wifi->ssidReads(), 3);
  EXPECT_EQ(console.all(), (std::vector<std::string>{"SSID: 1", "SSID: 2", "SSID: Home"}));
}

TEST_F(WifiNamePollTest, AStartWhileAPollRunsDoesNothing) {
  wifi->setSsid(std::nullopt);
  poll->prettyFunctionName();
  // Two ticks have run by now, so the extra starts fall in mid-poll. Had one begun the count
  // afresh, there would be more than five reads in the end.
  clock.advance(kWifiPollInterval);
  poll->prettyFunctionName();  // a non-empty discovery result meanwhile
  poll->prettyFunctionName();
  clock.advance(10 * kWifiPollInterval);
  EXPECT_EQ(view->shown.size(), 1u);
  EXPECT_EQ(wifi->interfaceCalls(), 1);
  EXPECT_EQ(wifi->ssidReads(), 5);

  // Idle again: the next start runs a poll of its own.
  wifi->setSsid("Second");
  poll->prettyFunctionName();
  clock.advance(0ns);
  ASSERT_EQ(view->shown.size(), 2u);
  EXPECT_EQ(view->shown[1].label, "Second");
  EXPECT_EQ(wifi->interfaceCalls(), 2);
}

TEST_F(WifiNamePollTest, APollGoneBeforeItsResultShowsNothingAndStopsReading) {
  wifi->setSsid(std::nullopt);
  poll->prettyFunctionName();
  // The ticks at 0 and 1 intervals make the two reads expected below; releasing the poll must
  // prevent a third.
  clock.advance(kWifiPollInterval);
  poll.reset();
  clock.advance(10 * kWifiPollInterval);
  EXPECT_TRUE(view->shown.empty());
  EXPECT_EQ(wifi->ssidReads(), 2);
}

// Polls back to back on the real clock, ticking at once: each poll's first tick races its own
// start. Every poll shows once and reads once; a tick that cancelled another poll's timer (or a
// timer started before it was stored) would leave a timer ticking and show again.
TEST(WifiNamePollRealClock, BackToBackPollsEachShowOnce) {
  auto wifi = std::make_shared<net::FakeWifiClient>();
  wifi->setSsid("Lab");
  auto view = std::make_shared<RecordingWifiView>();
  NetServiceInfo info;
  WifiNamePoll::Dependencies deps;
  deps.wifi = wifi;
  deps.info = &info;
  deps.consoleLine = [](const std::string&) {};
  deps.localized = localized;
  auto poll = WifiNamePoll::create(view, deps);
  constexpr int kPolls = 30;
  for (int i = 0; i < kPolls; ++i) {
    poll->prettyFunctionName();
    // Waiting for the poll to go idle is essential: a start during a running poll does nothing,
    // and the totals would then fall short of kPolls.
    ASSERT_TRUE(test::runUntil([&] { return !poll->onSearchWifi(); }, 20s)) << "poll " << i;
  }
  test::runFor(50ms);  // many intervals: a stray timer would read and show again
  EXPECT_EQ(view->shown.size(), static_cast<size_t>(kPolls));
  EXPECT_EQ(wifi->ssidReads(), kPolls);
}

TEST(WifiNameTexts, FullWidthColonBetweenTitleAndName) {
  // The literal is split after the colon's UTF-8 bytes because a hex escape takes in every hex
  // digit that follows, and the C of the name is one.
  EXPECT_EQ(wifiNameTexts(std::string("Caf\xC3\xA9"), localized),
            (WifiNameTexts{"Caf\xC3\xA9", "<home_notwork>\xEF\xBC\x9A" "Caf\xC3\xA9"}));
  EXPECT_EQ(wifiNameTexts(std::string(""), localized).label, "") << "a name, even empty, is shown as it is";
}

// ---- network changes ------------------------------------------------------------------------

TEST(NetworkStatusWatchTest, EveryReportRefreshesTheListAndLogs) {
  auto monitor = std::make_shared<net::FakeReachabilityMonitor>();
  int refreshes = 0;
  std::vector<std::string> lines;
  NetworkStatusWatch::Dependencies deps;
  deps.monitor = monitor;
  deps.consoleLine = [&](const std::string& l) { lines.push_back(l); };
  auto watch = NetworkStatusWatch::create([&] { ++refreshes; }, deps);
  watch->monitorNetworkStatus();
  EXPECT_TRUE(monitor->running());
  // The first report reaches the callback through the main queue, so it is counted only after the
  // drain.
  test::drainMainQueue();
  EXPECT_EQ(refreshes, 1) << "the report shortly after the start";
  monitor->report(net::ReachabilityStatus::NotReachable);
  monitor->report(net::ReachabilityStatus::Reachable);
  test::drainMainQueue();
  EXPECT_EQ(refreshes, 3) << "whatever the status";
  EXPECT_EQ(lines, std::vector<std::string>(3, "---- 网络发生变化 ----"));

  watch.reset();
  // The test still holds the monitor, so it can report after the watch has gone; the count must
  // stay at 3.
  monitor->report(net::ReachabilityStatus::NotReachable);
  test::drainMainQueue();
  EXPECT_EQ(refreshes, 3);
  EXPECT_TRUE(monitor->running()) << "monitoring is never stopped";
}

}  // namespace
}  // namespace pivra::home
