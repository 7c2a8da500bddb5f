// The receiver list over the real discovery manager with a scripted browser, on the manual
// clock: rows, the no-receiver state and its timers, the pick, a typed code, the tips panel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/NetService/CastingCode.h"
#include "Utils/NetService/NetServiceBrowserManager.h"
#include "home/list/HomeReceiverList.h"
#include "home/list/fake_mdns.h"
#include "protocol/NetServiceInfo.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"

namespace pivra::home {
namespace {

using namespace std::chrono_literals;

using test::home::FakeBrowser;
using FakeDiscovery = test::home::FakeMdns;

// Keeps the last value each setter was given, so a test reads the state the user would see. Only
// the two visibility switches also go into `calls`; tips, reason and reloads stay out, so a test
// can compare `calls` exactly.
class RecordingListView : public ReceiverListView {
 public:
  void reloadData() override { ++reloads; }
  void setListHidden(bool hidden) override {
    listHidden = hidden;
    calls.push_back(hidden ? "list hidden" : "list shown");
  }
  void setNoReceiverViewsHidden(bool hidden) override {
    noReceiverHidden = hidden;
    calls.push_back(hidden ? "no-receiver hidden" : "no-receiver shown");
  }
  void setTipsPanelHidden(bool hidden) override { tipsHidden = hidden; }
  void setNoReceiverReason(const std::string& r) override { reason = r; }
  std::string reason;
  int reloads = 0;
  bool listHidden = false, noReceiverHidden = false, tipsHidden = false;
  // The order of the visibility switches. It grows from SetUp on, so a test that judges a single
  // step clears it first.
  std::vector<std::string> calls;
};

class RecordingHost : public HomeListHost {
 public:
  void connectSocketIpInput(const std::string& address, bool input) override {
    connects.emplace_back(address, input);
  }
  void showConnectionError() override { ++errors; }
  // The list starts the Wi-Fi poll through this oddly named hook, so the count shows how often a
  // result asked for the poll.
  void prettyFunctionName() override { ++wifiPolls; }
  std::vector<std::pair<std::string, bool>> connects;
  int errors = 0;
  int wifiPolls = 0;
};

// An overlay someone else showed (a connect, the connected screen waiting for the moderator).
class RecordingOverlay : public views::OverlayService {
 public:
  void showLoading(views::LoadingFinishBlock b) override { block = std::move(b); }
  // Runs the stored block as a finished load would, and keeps it. A hide the list had no right to
  // make therefore shows twice: in `hides` and in the effect of the block.
  void hideLoading() override {
    ++hides;
    if (block) block(true);
  }
  // Errors and infos share one vector, so a test checks the text and the order but not which kind
  // was shown.
  void showErrorMessage(const std::string& text) override { toasts.push_back(text); }
  void showInfoMessage(const std::string& text) override { toasts.push_back(text); }
  views::LoadingFinishBlock block;
  int hides = 0;
  std::vector<std::string> toasts;
};

mdns::ServicePtr svc(const std::string& name) { return test::home::receiverService(name); }
using test::home::v4;

// Drives the list from both ends: the scripted browser and resolver feed it from below, the
// recorders take what it does to the view, the host and the overlay. Time passes only when a test
// advances the clock, and posted blocks run when the main queue is drained.
class HomeReceiverListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    views::setOverlayService(overlay);
    HomeReceiverList::Dependencies deps;
    deps.discovery = &manager;
    deps.info = &info;
    deps.center = &center;
    deps.decodeCode = [this](const std::string& code) {
      ++decodes;
      return castingcode::analysisCode6BitToIp(code, [] { return std::optional<std::string>("10.77.5.9"); });
    };
    deps.consoleLine = [this](const std::string& l) { console.push_back(l); };
    // Hands back the key in angle brackets, so a test sees which text was chosen whatever the
    // language.
    deps.localized = [](const std::string& key) { return "<" + key + ">"; };
    list = HomeReceiverList::create(view, host, deps);
    list->applyInitialState();
    list->startSearchDevice();
  }
  // The overlay service is global, so it is taken back for the next test. The drain then runs
  // leftover blocks while the fixture's members still exist.
  void TearDown() override {
    views::setOverlayService(nullptr);
    test::drainMainQueue();
  }
  FakeBrowser& browser() { return *discovery->browser; }
  // The browser finds a service; discovery hands the list the whole table.
  void find(const mdns::ServicePtr& s) {
    // The list takes a result in a block on the main queue; without the drain the rows would still
    // be the old ones when this returns.
    browser().found(s, false);
    test::drainMainQueue();
  }
  void remove(const mdns::ServicePtr& s) {
    browser().removed(s, false);
    test::drainMainQueue();
  }
  // Reads the rows as a table would, through the row count and the cells, so it gives the
  // displayed texts and not the service names.
  std::vector<std::string> rowNames() {
    std::vector<std::string> out;
    for (size_t i = 0; i < list->numberOfRowsInTableView(); ++i) out.push_back(list->cellForRow(i).nameText);
    return out;
  }

  // Declared first, so the manual clock is in place before the manager and the list are made, and
  // outlives them.
  test::ManualClockScope clock;
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  NetServiceBrowserManager manager{discovery};
  NetServiceInfo info;
  notify::NotificationCenter center;
  std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
  std::shared_ptr<RecordingListView> view = std::make_shared<RecordingListView>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  // Holds plain pointers to the manager, info and center. Being declared after them, it is
  // destroyed before them.
  std::shared_ptr<HomeReceiverList> list;
  std::vector<std::string> console;
  int decodes = 0;
};

TEST_F(HomeReceiverListTest, StartsHiddenAndSearching) {
  EXPECT_TRUE(view->listHidden);
  EXPECT_TRUE(view->tipsHidden);
  // The recorder starts with this flag false as well, so this says only that nothing hid the
  // views. The two flags above start false and prove that a call was made.
  EXPECT_FALSE(view->noReceiverHidden);
  EXPECT_EQ(browser().stops, 1);
  EXPECT_EQ(browser().searches, 1);
  EXPECT_FALSE(list->dataArray().has_value()) << "nil until the first result";
  EXPECT_EQ(list->numberOfRowsInTableView(), 0u);
}

// Room B comes first because it was found first; by name, key or code it would come second. The
// second result carries both receivers, yet adds one reload and one console line: these go by
// result, not by receiver.
TEST_F(HomeReceiverListTest, AResultIsListedInItsOrderAndStartsTheWifiPoll) {
  find(svc("Room B\nkeyB\n000002"));
  find(svc("Room A\nkeyA\n000001"));
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"Room B", "Room A"}));
  EXPECT_TRUE(view->noReceiverHidden);
  EXPECT_FALSE(view->listHidden);
  EXPECT_EQ(view->reloads, 2);
  EXPECT_EQ(host->wifiPolls, 2) << "every non-empty result (the poll itself ignores a start while it runs)";
  EXPECT_EQ(console, (std::vector<std::string>{"搜索到设备", "搜索到设备"}));
}

TEST_F(HomeReceiverListTest, AResultLeavesAnotherPartsOverlayAlone) {
  // The connected screen waits for the moderator under the loading overlay.
  bool finished = false;
  // The block runs only if somebody hides the overlay, so `finished` would give away a hide made
  // by the list.
  views::overlayService()->showLoading([&](bool) { finished = true; });
  find(svc("Room\nkey\n000001"));
  clock.advance(1s);
  EXPECT_EQ(overlay->hides, 0);
  EXPECT_FALSE(finished);
}

TEST_F(HomeReceiverListTest, AnEmptyResultKeepsTheRowsAndTheCheckFindsThem) {
  auto a = svc("Room\nkey\n000001");
  find(a);
  remove(a);  // discovery's table is empty now: the result is empty
  EXPECT_EQ(rowNames(), std::vector<std::string>{"Room"});
  // The check goes by the rows still held, not by discovery's empty table, so the list stays in
  // view.
  clock.advance(kEmptyListCheckDelay);
  EXPECT_TRUE(view->noReceiverHidden);
  EXPECT_FALSE(view->listHidden);
}

TEST_F(HomeReceiverListTest, UserRefreshWithNothingFoundShowsTheNoReceiverViewsAndAResultSwapsBack) {
  find(svc("Room\nkey\n000001"));
  // The find above has already reloaded the view, so the refresh is measured from here.
  const int reloads = view->reloads;
  list->clickRefresh(true);
  ASSERT_TRUE(list->dataArray().has_value()) << "an empty list, not nil";
  EXPECT_TRUE(list->dataArray()->empty());
  test::drainMainQueue();
  EXPECT_EQ(view->reloads, reloads + 1) << "the emptied list is reloaded";
  EXPECT_EQ(list->numberOfRowsInTableView(), 0u);

  // Stops one nanosecond short of the restart: the count is still the one search from SetUp. The
  // next nanosecond brings the stop and the second search.
  clock.advance(kRefreshRestartDelay - 1ns);
  EXPECT_EQ(browser().searches, 1);
  clock.advance(1ns);
  EXPECT_EQ(browser().stops, 2);
  EXPECT_EQ(browser().searches, 2) << "discovery restarts 0.3 s later";
  EXPECT_FALSE(view->listHidden) << "nothing judged yet";

  // Restart delay plus this remainder is exactly the check delay, so the check is timed from the
  // click and not from the restart.
  clock.advance(kEmptyListCheckDelay - kRefreshRestartDelay);
  EXPECT_FALSE(view->noReceiverHidden);
  EXPECT_TRUE(view->listHidden);

  find(svc("Room\nkey\n000001"));
  EXPECT_TRUE(view->noReceiverHidden);
  EXPECT_FALSE(view->listHidden);
  EXPECT_EQ(rowNames(), std::vector<std::string>{"Room"});
}

// With the daemon unreachable nothing can be found: the no-receiver views say so, and say the
// usual reasons again once it is back.
TEST_F(HomeReceiverListTest, TheNoReceiverViewsTellWhenDiscoveryIsNotRunning) {
  discovery->reachable = false;
  list->clickRefresh(true);
  clock.advance(kEmptyListCheckDelay);
  EXPECT_FALSE(view->noReceiverHidden);
  EXPECT_EQ(view->reason, "<home_noDevice_noDiscovery>");
  discovery->reachable = true;
  // The reason is renewed by a later check, so the daemon's return needs another refresh and
  // another full delay before it shows.
  list->clickRefresh(true);
  clock.advance(kEmptyListCheckDelay);
  EXPECT_EQ(view->reason, "<home_noDevice_reason>");
}

TEST_F(HomeReceiverListTest, ReceiversFoundWithinTheFifthOfASecondKeepTheNoReceiverViewsHidden) {
  find(svc("Room\nkey\n000001"));
  list->clickRefresh(true);
  clock.advance(kRefreshRestartDelay);
  // The restarted browse finds the receiver again before the check.
  find(svc("Room\nkey\n000001"));
  // Brings the time since the click to the full check delay. The check then finds a row and leaves
  // the list shown.
  clock.advance(kEmptyListCheckDelay - kRefreshRestartDelay);
  EXPECT_TRUE(view->noReceiverHidden);
  EXPECT_FALSE(view->listHidden);
}

// Before the first result there is no array at all, and a refresh must not turn that into an empty
// one. With nothing emptied there is no reload, but the check still runs.
TEST_F(HomeReceiverListTest, RefreshBeforeAnyResultEmptiesNothingButStillChecks) {
  list->clickRefresh(true);
  EXPECT_FALSE(list->dataArray().has_value());
  test::drainMainQueue();
  EXPECT_EQ(view->reloads, 0);
  // Drops the switches made at startup, so the comparison below holds just those of the check, in
  // their order.
  view->calls.clear();
  clock.advance(kEmptyListCheckDelay);
  EXPECT_EQ(view->calls, (std::vector<std::string>{"no-receiver shown", "list hidden"}));
}

TEST_F(HomeReceiverListTest, ANetworkChangeRestartsAtOnceAndStillChecks) {
  find(svc("Room\nkey\n000001"));
  list->clickRefresh(false);
  // Neither the clock nor the queue has moved since the call, so the restart happened inside
  // clickRefresh.
  EXPECT_EQ(browser().searches, 2) << "no 0.3 s delay";
  EXPECT_EQ(list->numberOfRowsInTableView(), 0u);
  clock.advance(kEmptyListCheckDelay);
  EXPECT_FALSE(view->noReceiverHidden);
  EXPECT_TRUE(view->listHidden);
  // Still two after the delay: the immediate restart is not followed by a delayed one.
  EXPECT_EQ(browser().searches, 2);
}

TEST_F(HomeReceiverListTest, TheNotificationRefreshesLikeTheUser) {
  list->observeRefreshDeviceList();
  find(svc("Room\nkey\n000001"));
  center.post(kRefreshDeviceListNotification);
  test::drainMainQueue();
  EXPECT_EQ(list->numberOfRowsInTableView(), 0u);
  // Still the first search: the notification takes the delayed path of a user refresh. The path of
  // a network change would have restarted by now.
  EXPECT_EQ(browser().searches, 1);
  clock.advance(kRefreshRestartDelay);
  EXPECT_EQ(browser().searches, 2);
}

TEST_F(HomeReceiverListTest, RowNamesAndWhichRowsCanBePicked) {
  struct Case {
    std::string instance;
    std::string shown;
    bool pickable;
  };
  // The text before the first line feed is shown, and having a line feed at all makes the row
  // pickable. So "\nkeyonly" can be picked under an empty name, while "Plain" gets the no-network
  // text and no pick.
  const std::vector<Case> cases = {
      {"Room 1\nkey1\n001023", "Room 1", true},
      {"Plain", "<noNetwork>", false},
      {"Two\nlines", "Two", true},
      {"\nkeyonly", "", true},
  };
  for (const auto& c : cases) find(svc(c.instance));
  ASSERT_EQ(list->numberOfRowsInTableView(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const ReceiverCell cell = list->cellForRow(i);
    EXPECT_EQ(cell.nameText, cases[i].shown) << cases[i].instance;
    EXPECT_EQ(cell.pickable(), cases[i].pickable) << cases[i].instance;
  }
  // One past the last row: index 4 of four rows gives the inert placeholder cell rather than a
  // read out of range.
  const ReceiverCell beyond = list->cellForRow(cases.size());
  EXPECT_EQ(beyond.nameText, "<noNetwork>");
  EXPECT_FALSE(beyond.pickable());

  // A name ending in its only line feed: two parts, the second empty (the key "" that "Plain"
  // had, so it is looked at on its own).
  list->clickRefresh(false);
  find(svc("Trailing\n"));
  ASSERT_EQ(list->numberOfRowsInTableView(), 1u);
  EXPECT_EQ(list->cellForRow(0).nameText, "Trailing");
  EXPECT_TRUE(list->cellForRow(0).pickable());
}

TEST_F(HomeReceiverListTest, PickResolvesAndConnectsAtTheAddressAsAPick) {
  auto s = svc("Room\nkey\n000001");
  find(s);
  // An old code is put in first, so that its change to the empty string can be seen.
  info.setCode(std::string("OLD"));
  list->cellForRow(0).netServiceBlcok();
  EXPECT_EQ(info.code(), std::optional<std::string>("")) << "set before the resolve starts";
  ASSERT_EQ(discovery->resolves.size(), 1u);
  EXPECT_EQ(discovery->resolves[0].service, s);
  // The name goes to the shared instance, not to the `info` handed in through the dependencies.
  EXPECT_EQ(NetServiceInfo::sharedManager().deviceName(), std::optional<std::string>(s->name()));
  EXPECT_TRUE(host->connects.empty()) << "nothing until the address is known";
  // The IPv6 address comes first in the answer, yet the IPv4 one is connected. The false below
  // marks a pick as opposed to a typed code.
  discovery->answer({{mdns::Family::IPv6, "fe80::1", 3056}, v4("10.77.0.1")});
  EXPECT_EQ(host->connects, (std::vector<std::pair<std::string, bool>>{{"10.77.0.1", false}}));
}

TEST_F(HomeReceiverListTest, AFailedResolveConnectsNothingAndKeepsTheCodeEmpty) {
  find(svc("Room\nkey\n000001"));
  list->cellForRow(0).netServiceBlcok();
  discovery->answer({});
  EXPECT_TRUE(host->connects.empty());
  // This text comes from the application's own localization, not from the injected one, so it has
  // no angle brackets.
  EXPECT_EQ(overlay->toasts, std::vector<std::string>{views::LocalizedString("connect_error_tips")});
  EXPECT_EQ(info.code(), std::optional<std::string>(""));
  EXPECT_EQ(list->numberOfRowsInTableView(), 1u);
}

// A cell can be held longer than the list that made it, so its callback has to notice that the
// list is gone before it starts a resolve.
TEST_F(HomeReceiverListTest, ACellOutlivingItsListDoesNothing) {
  find(svc("Room\nkey\n000001"));
  const ReceiverCell cell = list->cellForRow(0);
  list.reset();
  cell.netServiceBlcok();
  EXPECT_TRUE(discovery->resolves.empty());
}

TEST_F(HomeReceiverListTest, TypedCodeOfAListedReceiverConnectsThroughItsResolvedAddress) {
  const std::string code8 = castingcode::code8ForAddress("10.77.0.7").value();
  find(svc("Room 7\nkey7\n" + code8));
  list->connectWithCode(code8);
  EXPECT_EQ(info.serviceIP(), std::optional<std::string>("10.77.0.7")) << "the decoded address, first";
  ASSERT_EQ(discovery->resolves.size(), 1u);
  discovery->answer({v4("10.77.0.70")});
  EXPECT_EQ(info.code(), std::optional<std::string>(code8));
  EXPECT_EQ(host->connects, (std::vector<std::pair<std::string, bool>>{{"10.77.0.70", true}}));
}

TEST_F(HomeReceiverListTest, SixDigitCodeOfAListedReceiver) {
  // The third line of the name is the receiver's code, and the typed code is matched against it.
  find(svc("Room 5\nkey5\n005009"));
  list->connectWithCode("005009");
  EXPECT_EQ(info.serviceIP(), std::optional<std::string>("10.77.5.9"));
  discovery->answer({v4("10.77.5.9")});
  EXPECT_EQ(host->connects, (std::vector<std::pair<std::string, bool>>{{"10.77.5.9", true}}));
  EXPECT_EQ(info.code(), std::optional<std::string>("005009"));
}

TEST_F(HomeReceiverListTest, TypedCodeOfNoListedReceiverConnectsTheDecodedAddressOrAlerts) {
  find(svc("Room\nkey\n000001"));
  // No row carries this code, so there is no resolve to wait for: the decoded address is connected
  // within the call.
  list->connectWithCode("001002");
  EXPECT_TRUE(discovery->resolves.empty());
  EXPECT_EQ(host->connects, (std::vector<std::pair<std::string, bool>>{{"10.77.1.2", true}}));
  EXPECT_EQ(info.code(), std::optional<std::string>("001002"));

  // Clears the code of the connect above; a failed entry must leave it unset.
  info.setCode(std::nullopt);
  list->connectWithCode("192.168.1.300");  // no code, no address
  EXPECT_EQ(host->errors, 0) << "the alert is posted";
  test::drainMainQueue();
  EXPECT_EQ(host->errors, 1);
  EXPECT_EQ(host->connects.size(), 1u);
  EXPECT_EQ(info.code(), std::nullopt);
}

TEST_F(HomeReceiverListTest, TipsPanelShowsAndHidesOnlyByItsActions) {
  list->clickShowNoDataTipsView();
  EXPECT_FALSE(view->tipsHidden);
  find(svc("Room\nkey\n000001"));
  // Neither a result, a refresh nor the passing of time may close the panel; it takes the close
  // action.
  list->clickRefresh(false);
  clock.advance(1s);
  EXPECT_FALSE(view->tipsHidden);
  list->clickCloseNoDataTipsView();
  EXPECT_TRUE(view->tipsHidden);
}

TEST_F(HomeReceiverListTest, DelayedStepsOfAGoneListDoNothing) {
  find(svc("Room\nkey\n000001"));
  list->clickRefresh(true);
  // The refresh has left its restart and its check waiting on the clock. Both come due with no
  // list behind them and must touch neither the browser nor the view.
  list.reset();
  view->calls.clear();
  clock.advance(1s);
  EXPECT_EQ(browser().searches, 1);
  EXPECT_TRUE(view->calls.empty());
}

}  // namespace
}  // namespace pivra::home
