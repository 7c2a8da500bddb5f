// The receiver list over the real discovery manager and avahi-daemon in the test namespace
// (tests/platform/mdns/mdns_peer.h), and the network-change handling over the real rtnetlink
// monitor opened inside that namespace.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "home/list/HomeReceiverList.h"
#include "home/wifi/WifiNamePoll.h"
#include "platform/mdns/mdns_peer.h"
#include "platform/net/reachability.h"
#include "protocol/NetServiceInfo.h"
#include "support/capture_sink.h"
#include "support/netns.h"
#include "support/test_main_loop.h"

namespace pivra::home {
namespace {

using namespace std::chrono_literals;
using namespace mdnstest;

class RecordingListView : public ReceiverListView {
 public:
  void reloadData() override { ++reloads; }
  void setListHidden(bool hidden) override { listHidden = hidden; }
  void setNoReceiverViewsHidden(bool hidden) override { noReceiverHidden = hidden; }
  void setTipsPanelHidden(bool) override {}
  void setNoReceiverReason(const std::string& r) override { reason = r; }
  std::string reason;
  int reloads = 0;
  bool listHidden = false, noReceiverHidden = false;
};

class RecordingHost : public HomeListHost {
 public:
  void connectSocketIpInput(const std::string& address, bool input) override { connects.emplace_back(address, input); }
  void showConnectionError() override {}
  void prettyFunctionName() override {}
  std::vector<std::pair<std::string, bool>> connects;
};

class HomeReceiverListMdns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MDNS_PEER();
    manager = std::make_unique<NetServiceBrowserManager>(mdns::systemDiscovery());
    HomeReceiverList::Dependencies deps;
    deps.discovery = manager.get();
    deps.info = &info;
    deps.localized = [](const std::string& key) { return "<" + key + ">"; };
    list = HomeReceiverList::create(view, host, deps);
    list->applyInitialState();
    list->startSearchDevice();
  }
  void TearDown() override {
    if (manager) manager->stop();
    test::drainMainQueue();
  }
  // The row of the receiver announced under `instance`, if listed.
  std::optional<size_t> rowOf(const std::string& instance) const {
    if (!list->dataArray()) return std::nullopt;
    const auto& rows = *list->dataArray();
    for (size_t i = 0; i < rows.size(); ++i)
      if (!rows[i].service.empty() && rows[i].service.front()->name() == instance) return i;
    return std::nullopt;
  }
  bool waitListed(const std::string& instance) {
    return test::runUntil([&] { return rowOf(instance).has_value() && !view->listHidden; }, 20s);
  }

  std::unique_ptr<NetServiceBrowserManager> manager;
  NetServiceInfo info;
  std::shared_ptr<RecordingListView> view = std::make_shared<RecordingListView>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<HomeReceiverList> list;
};

TEST_F(HomeReceiverListMdns, PublishedReceiversAreListedPickedAndGone) {
  const std::string room = unique("Room L");
  const std::string named = room + "\nkey-l-" + std::to_string(::getpid()) + "\n000001";
  const std::string plain = unique("Plain L");
  auto publisher = publish(named);
  auto plainPublisher = publish(plain);

  ASSERT_TRUE(waitListed(named)) << "the three-line receiver is not listed";
  ASSERT_TRUE(waitListed(plain)) << "the one-line receiver is not listed";
  EXPECT_TRUE(view->noReceiverHidden);
  const ReceiverCell cell = list->cellForRow(*rowOf(named));
  EXPECT_EQ(cell.nameText, room) << "listed by its first line";
  ASSERT_TRUE(cell.pickable());
  const ReceiverCell inert = list->cellForRow(*rowOf(plain));
  EXPECT_EQ(inert.nameText, "<noNetwork>");
  EXPECT_FALSE(inert.pickable());

  // The pick resolves through the daemon to the namespace's address. It comes at the first
  // sighting, which may be the loopback one (the daemon's echo) with the veth's still on its
  // way, and the loopback answer may come first: the address is the veth's all the same.
  cell.netServiceBlcok();
  ASSERT_TRUE(test::runUntil([&] { return !host->connects.empty(); }, 15s));
  EXPECT_EQ(host->connects.front(), std::make_pair(std::string(kVethAddress), false));
  EXPECT_EQ(info.code(), std::optional<std::string>(""));

  // Unpublished: the rows stay until a refresh, which then shows the no-receiver state.
  publisher.reset();
  plainPublisher.reset();
  ASSERT_TRUE(test::runUntil([&] { return manager->serviceInfoData().size() == 0; }, 20s)) << "removals not seen";
  // The list takes each result in a block of its own on the main queue; a click comes after
  // those already posted. Refreshing before them let the result of the first removal (one
  // receiver still there) land after the refresh and keep the list filled.
  test::drainMainQueue();
  EXPECT_TRUE(view->noReceiverHidden) << "the rows stay until a refresh";
  list->clickRefresh(true);
  EXPECT_EQ(list->numberOfRowsInTableView(), 0u);
  ASSERT_TRUE(test::runUntil([&] { return !view->noReceiverHidden && view->listHidden; }, 20s));
  EXPECT_EQ(view->reason, "<home_noDevice_reason>") << "the daemon runs: the usual reasons";
  test::runFor(std::chrono::duration_cast<std::chrono::milliseconds>(kEmptyListCheckDelay));
  EXPECT_EQ(list->numberOfRowsInTableView(), 0u) << "nothing came back";
}

TEST_F(HomeReceiverListMdns, ALinkDownAndUpEmptiesTheListAndRestartsDiscovery) {
  REQUIRE_NETNS();
  const std::string named = unique("Room N") + "\nkey-n-" + std::to_string(::getpid()) + "\n000001";
  auto publisher = publish(named);
  ASSERT_TRUE(waitListed(named));

  // An interface pair of the test's own inside the daemon's namespace.
  const std::string a = "pvn" + std::to_string(::getpid() % 100000), b = a + "b";
  ASSERT_TRUE(test::ip({"-n", netns(), "link", "add", a, "type", "veth", "peer", "name", b}));
  struct Cleanup {
    std::string link;
    ~Cleanup() { test::ip({"-n", netns(), "link", "del", link}); }
  } cleanup{a};
  ASSERT_TRUE(test::ip({"-n", netns(), "addr", "add", "10.79.0.1/24", "dev", a}));
  ASSERT_TRUE(test::ip({"-n", netns(), "link", "set", b, "up"}));
  ASSERT_TRUE(test::ip({"-n", netns(), "link", "set", a, "up"}));

  auto monitor = net::createReachabilityMonitor();
  auto pathHas = [&](const std::string& name) {
    const auto p = monitor->path();
    return std::any_of(p.interfaces.begin(), p.interfaces.end(), [&](const auto& i) { return i.name == name; });
  };
  // Per report: whether the path held our link, and whether the refresh left the list empty.
  struct Seen {
    bool linkInPath;
    bool emptied;
  };
  std::vector<Seen> reports;
  NetworkStatusWatch::Dependencies deps;
  deps.monitor = monitor;
  auto watch = NetworkStatusWatch::create(
      [&] {
        list->clickRefresh(false);
        reports.push_back({pathHas(a), list->dataArray() && list->dataArray()->empty()});
      },
      deps);
  {
    test::NetnsScope inside(netns());
    ASSERT_TRUE(inside.ok());
    watch->monitorNetworkStatus();
  }
  // The report at the start empties the list too; the restarted browse lists the receiver again.
  ASSERT_TRUE(test::runUntil([&] { return !reports.empty(); }, 10s));
  ASSERT_TRUE(waitListed(named));

  for (const std::string state : {"down", "up"}) {
    SCOPED_TRACE(state);
    const bool up = state == "up";
    test::CaptureSink logs;
    const size_t before = reports.size();
    ASSERT_TRUE(test::ip({"-n", netns(), "link", "set", a, state}));
    auto found = [&]() -> const Seen* {
      for (size_t i = before; i < reports.size(); ++i)
        if (reports[i].linkInPath == up) return &reports[i];
      return nullptr;
    };
    ASSERT_TRUE(test::runUntil([&] { return found() != nullptr; }, 10s)) << "no reachability report";
    EXPECT_TRUE(found()->emptied) << "the list was not emptied";
    EXPECT_TRUE(logs.contains("重新搜索设备")) << "discovery did not restart";
    ASSERT_TRUE(waitListed(named)) << "the receiver did not come back";
  }
  monitor->stop();
}

}  // namespace
}  // namespace pivra::home
