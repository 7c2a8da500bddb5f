// The home window's controller over fakes of the session manager, discovery, the overlays and
// the view: the start-up order, the confirm action's routing, and what each connection result
// shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home/HomeController.h"
#include "home/home_fakes.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/test_main_loop.h"
#include "views/core/OverlayService.h"

namespace pivra::home {
namespace {

using namespace test::home;

// Records the controller's calls in two ways. Text changes, alerts and screens go into the shared
// log, while the caret, the confirm colour and the button states land only in public fields. A
// test can therefore compare the whole log without button updates in it, and read those states on
// their own.
class FakeView : public HomeView {
 public:
  explicit FakeView(Log& log) : log_(log) {}
  void setUI() override { log_.push_back("setUI"); }
  std::string inputText() const override { return input; }
  // Stores the text without reporting an edit back to the controller. When the controller empties
  // the field, the button states change only if the controller sets them itself, which several
  // tests check.
  void setInputText(const std::string& t) override {
    input = t;
    log_.push_back("input '" + t + "'");
  }
  void setInputCaret(size_t position) override { caret = position; }
  void setConfirmColorAlpha(double a) override { confirmAlpha = a; }
  void setConfirmEnabled(bool e) override { confirmEnabled = e; }
  void setClearButtonHidden(bool h) override { clearHidden = h; }
  void setConnectBtnEnabled(bool e) override { connectBtnEnabled = e; }
  void setTextfieldHidden(bool h) override {
    textfieldHidden = h;
    log_.push_back(h ? "hide textfield" : "show textfield");
  }
  void showAlert(const std::string& m, const std::string& b) override { log_.push_back("alert " + m + " / " + b); }
  bool hasConnectedScreen() const override { return connectedScreen; }
  // Keeps the block so that a test can play the screen's disconnect. Running the block does not
  // reset connectedScreen: a test that wants the screen gone sets the flag to false by hand.
  void showConnectedScreen(std::function<void()> block) override {
    connectedScreen = true;
    disconnectBlock = std::move(block);
    log_.push_back("connected screen");
  }
  void showCodeEntry() override { log_.push_back("code entry"); }
  void clearCodeEntryField() override { log_.push_back("clear code field"); }
  void dropCodeEntry() override { log_.push_back("drop code entry"); }

  std::string input;
  // Empty means that no caret was set since the last reset, which is different from a caret at
  // position 0.
  std::optional<size_t> caret;
  // Starts outside the values the tests expect (0.4 and 1.0), so a check cannot pass on an alpha
  // that was never set.
  double confirmAlpha = -1;
  bool confirmEnabled = false, clearHidden = true, connectBtnEnabled = false, textfieldHidden = false;
  bool connectedScreen = false;
  std::function<void()> disconnectBlock;

 private:
  Log& log_;
};

// HomeFakes is a base class so that its log exists before the view member below binds a reference
// to it. The controller is declared last and so goes first, while the view and the fakes still
// stand.
class HomeControllerTest : public ::testing::Test, protected HomeFakes {
 protected:
  // Only fills in deps; the controller is made later by load() or by the test, so a test can still
  // change a dependency or a stored setting first. connectWithCode stays unset here, which leaves
  // typed codes to the controller's own lookup.
  void SetUp() override {
    HomeController::Dependencies d;
    d.session = &info;
    d.manager = session;
    d.discovery = discovery;
    d.sound = sound;
    d.overlays = overlays;
    d.settings = &defaults::Defaults::standard();
    d.center = &center;
    // The brackets show which texts went through the lookup: an alert's message appears as
    // <connect_error_tips>, while its button text 知道了 is passed on directly and has none.
    d.localized = [](const std::string& k) { return "<" + k + ">"; };
    d.startSearchDevice = [this] { log.push_back("startSearchDevice"); };
    d.prettyFunctionName = [this] { log.push_back("prettyFunctionName"); };
    d.monitorNetworkStatus = [this] { log.push_back("monitorNetworkStatus"); };
    d.reuqestVersionUpdate = [this] { log.push_back("reuqestVersionUpdate"); };
    // The thread is written into the line itself, so a refresh run on the posting thread fails the
    // comparison with "clickRefresh".
    d.clickRefresh = [this] { log.push_back(dispatch::isMainThread() ? "clickRefresh" : "clickRefresh off main"); };
    deps = d;
  }
  // Makes a new controller over the same view and fakes, then drops the start-up lines from the
  // log. What the view holds, such as its text or connectedScreen, carries over from the previous
  // controller, so tests that load more than once reset what they depend on.
  void load() {
    controller = HomeController::create(deps);
    controller->viewDidLoad(view);
    log.clear();
  }
  // Lets the posted result steps run.
  void settle() { test::drainMainQueue(); }
  // Puts the raw text in the view before reporting the edit, as a real field would already hold
  // it. If the filter changes it, the controller writes the result back: "abc-12" ends as "ABC12".
  void type(const std::string& text) {
    view->input = text;
    controller->controlTextDidChange(text);
  }

  std::shared_ptr<FakeView> view = std::make_shared<FakeView>(log);
  HomeController::Dependencies deps;
  std::shared_ptr<HomeController> controller;
};

// viewDidLoad is called twice and the log must still hold one set of steps. With no invite mode
// stored, the start also writes the default "1".
TEST_F(HomeControllerTest, StartUpRunsItsStepsInOrderOnce) {
  controller = HomeController::create(deps);
  controller->viewDidLoad(view);
  controller->viewDidLoad(view);
  EXPECT_EQ(log, (Log{"deviceIDForName PivraAudio", "loadDevices", "volume 70", "setUI", "startSearchDevice",
                      "prettyFunctionName", "monitorNetworkStatus", "reuqestVersionUpdate"}));
  EXPECT_FALSE(controller->onSearchWifi());
  EXPECT_EQ(defaults::Defaults::standard().stringForKey(kCastInviteModeKey), std::optional<std::string>("1"));
  log.clear();
  // The session channel posts it on its own queue; the list is refreshed on the main queue.
  std::thread([&] { center.post(kRefreshDeviceListNotification); }).join();
  settle();
  EXPECT_EQ(log, Log{"clickRefresh"});
}

// The mode is stored before load(), because the default is written during viewDidLoad. The "0"
// must survive that.
TEST_F(HomeControllerTest, AStoredInviteModeIsKept) {
  defaults::Defaults::standard().setString(kCastInviteModeKey, "0");
  load();
  EXPECT_EQ(defaults::Defaults::standard().stringForKey(kCastInviteModeKey), std::optional<std::string>("0"));
}

TEST_F(HomeControllerTest, ConfirmRoutesTheTypedText) {
  auto service = std::make_shared<mdns::Service>("Room 1\nkey\nQWERTYUI", "_pivra._tcp.", "local.");
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> codeBefore;
    // The resolve's answer, when the text names a found receiver.
    std::optional<std::optional<std::string>> resolved;
    Log expected;
    std::optional<std::string> code;
    std::optional<std::string> serviceIP;
  };
  const std::string alert = "alert <connect_error_tips> / <知道了>";
  const std::string codeWrong = "alert <castCodeWrong> / <知道了>";
  const std::vector<Case> cases{
      {"empty: nothing", "", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
      {"an address connects; an earlier code does not go along", "192.168.1.20", std::string("OLDCODE"), std::nullopt,
       {"showLoading", "connect 192.168.1.20"}, std::nullopt, std::nullopt},
      {"a part above 255 is no address, and no code either", "192.168.1.300", std::nullopt, std::nullopt, {alert},
       std::nullopt, std::nullopt},
      {"a found code resolves and connects to its address", "QWERTYUI", std::nullopt,
       std::optional<std::string>("10.0.0.7"), {"resolve Room 1\nkey\nQWERTYUI", "showLoading", "connect 10.0.0.7"},
       std::string("QWERTYUI"), std::string("10.0.0.9")},
      {"a found code without an IPv4 answer connects to the decoded address", "QWERTYUI", std::nullopt,
       std::optional<std::string>(), {"resolve Room 1\nkey\nQWERTYUI", "showLoading", "connect 10.0.0.9"},
       std::string("QWERTYUI"), std::string("10.0.0.9")},
      {"an unknown code is decoded", "001023", std::nullopt, std::nullopt, {"showLoading", "connect 10.77.1.23"},
       std::string("001023"), std::nullopt},
      {"an undecodable text: the alert", "ZZZZ", std::nullopt, std::nullopt, {alert}, std::nullopt, std::nullopt},
  };
  discovery->services["QWERTYUI"] = service;
  discovery->decoded["QWERTYUI"] = "10.0.0.9";
  discovery->decoded["001023"] = "10.77.1.23";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info.setCode(c.codeBefore);
    info.setServiceIP(std::nullopt);
    // Each row needs a new controller: the fake session never answers here, and a controller still
    // waiting for a result would refuse the next row's connect.
    load();
    view->input = c.typed;
    // Reset after load(), so that the 1.0 below can only come from the click. The click sets it
    // even when the field is empty and nothing else happens.
    view->confirmAlpha = -1;
    controller->clickConnect();
    EXPECT_EQ(view->confirmAlpha, 1.0);
    if (c.resolved) {
      ASSERT_TRUE(discovery->pending);
      EXPECT_EQ(info.serviceIP(), c.serviceIP) << "set before the resolve";
      discovery->pending(*c.resolved, 3056);
      // Dropped so that the next row's check for a pending resolve cannot be met by this row's
      // block.
      discovery->pending = nullptr;
    }
    settle();
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(info.code(), c.code);
  }
  // A found receiver whose address is unusable and whose code does not decode: the alert.
  discovery->decoded.erase("QWERTYUI");
  load();
  view->input = "QWERTYUI";
  controller->clickConnect();
  ASSERT_TRUE(discovery->pending);
  discovery->pending(std::string("fe80::1"), 3056);
  settle();
  EXPECT_EQ(log, (Log{"resolve Room 1\nkey\nQWERTYUI", alert}));
}

TEST_F(HomeControllerTest, WithTheListsRoadATypedCodeGoesThereAndAnAddressStaysHere) {
  std::vector<std::string> codes;
  deps.connectWithCode = [&](const std::string& text) { codes.push_back(text); };
  discovery->services["QWERTYUI"] = std::make_shared<mdns::Service>("Room 1\nkey\nQWERTYUI", "_pivra._tcp.", "local.");
  load();
  for (const char* typed : {"QWERTYUI", "001023", "192.168.1.300"}) {
    view->input = typed;
    controller->clickConnect();
  }
  // None of the three codes left an attempt open in this controller, so the address can connect at
  // once.
  view->input = "192.168.1.20";
  controller->clickConnect();
  settle();
  EXPECT_EQ(codes, (std::vector<std::string>{"QWERTYUI", "001023", "192.168.1.300"}));
  EXPECT_EQ(log, (Log{"showLoading", "connect 192.168.1.20"})) << "no lookup of its own, no alert";
}

// Each row starts an attempt, sets the code and field text that should be in place when the result
// arrives, and then answers. For result 8 the code decides: a non-empty one was refused and is
// reported, while an empty or absent one means that a code is still needed and opens the code
// entry.
TEST_F(HomeControllerTest, EachResultShowsItsOutcome) {
  const std::string alert = "alert <connect_error_tips> / <知道了>";
  const std::string codeWrong = "alert <castCodeWrong> / <知道了>";
  struct Case {
    const char* name;
    int64_t result;
    std::optional<std::string> code;
    std::string input;
    Log shown;  // after the loading overlay was hidden
    std::optional<std::string> codeAfter;
  };
  const std::vector<Case> cases{
      {"connected", 0, std::nullopt, "1.2.3.4", {"input ''", "connected screen", "hide textfield"}, std::nullopt},
      {"busy: a toast, no alert", 7, std::nullopt, "1.2.3.4", {"toast <tips_max_connect_count>"},
       std::nullopt},
      {"failed", 2, std::nullopt, "1.2.3.4", {alert}, std::nullopt},
      {"not reachable", 1, std::nullopt, "1.2.3.4", {alert}, std::nullopt},
      {"any other value", 42, std::nullopt, "1.2.3.4", {alert}, std::nullopt},
      {"code wrong after a typed code: said so, and the field that held it is emptied", 8, std::string("ABCDEFGH"),
       "ABCDEFGH", {codeWrong, "input ''"}, std::nullopt},
      {"code wrong after a typed code, the field emptied since", 8, std::string("ABCDEFGH"), "",
       {codeWrong, "clear code field"}, std::nullopt},
      {"code needed after a pick from the list: only the overlay", 8, std::string(""), "", {"code entry"},
       std::nullopt},
      {"code needed after a typed address: only the overlay, no error", 8, std::nullopt, "1.2.3.4",
       {"code entry"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    // The view is shared by all rows, and the "connected" row leaves the flag true. A controller
    // that sees a connected screen treats results differently, so the flag is cleared before each
    // attempt.
    view->connectedScreen = false;
    controller->connectSocketIpInput("1.2.3.4", true);
    info.setCode(c.code);
    view->input = c.input;
    log.clear();
    session->answer(c.result);
    // answer() runs the result block on the spot, so anything logged at this point would have been
    // done inside the callback instead of being posted.
    EXPECT_TRUE(log.empty()) << "the result steps run on the main queue";
    settle();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "hideLoading") << "the overlay goes first";
    EXPECT_EQ(Log(log.begin() + 1, log.end()), c.shown);
    EXPECT_EQ(info.code(), c.codeAfter);
    // Both the connected row and the refused-code row empty the field. The fake reports no edit
    // for that, so these states show that the controller updated the buttons along with the text.
    if (count(c.shown, "input ''")) {
      EXPECT_FALSE(view->confirmEnabled) << "Connect with nothing in the field";
      EXPECT_EQ(view->confirmAlpha, 0.4);
      EXPECT_TRUE(view->clearHidden);
    }
  }
}

TEST_F(HomeControllerTest, TheConnectedScreenTakesTheFieldAndButtonsAndGivesTheTextfieldBack) {
  load();
  type("10.0.0.5");
  EXPECT_TRUE(view->confirmEnabled);
  EXPECT_FALSE(view->clearHidden);
  // Started directly rather than through clickConnect(), so the button states set by typing are
  // still in place when the success arrives.
  controller->connectSocketIpInput("10.0.0.5", true);
  session->answer(0);
  settle();
  EXPECT_EQ(view->input, "");
  EXPECT_TRUE(view->clearHidden) << "no clear button over the emptied field";
  EXPECT_FALSE(view->confirmEnabled);
  EXPECT_EQ(view->confirmAlpha, 0.4);
  EXPECT_FALSE(view->connectBtnEnabled);
  EXPECT_TRUE(view->textfieldHidden);
  // A second success while the screen is shown changes nothing.
  log.clear();
  controller->connectSocketIpInput("10.0.0.5", true);
  session->answer(0);
  settle();
  EXPECT_EQ(count(log, "connected screen"), 0u);
  // The screen's disconnect block.
  ASSERT_TRUE(view->disconnectBlock);
  // Running the block brings the text field back but not the old address. The buttons stay as they
  // are for an empty field.
  view->disconnectBlock();
  EXPECT_FALSE(view->textfieldHidden);
  EXPECT_EQ(view->input, "") << "the field stays empty until the user types again";
  EXPECT_FALSE(view->confirmEnabled);
  EXPECT_TRUE(view->clearHidden);
}

// Result 1 has two meanings. After a 0 on the same attempt the session had opened, so it is
// reported as lost; without that 0 it is a failed connect. While the connected screen stands, the
// alert is held back until connectedScreenRemoved().
TEST_F(HomeControllerTest, ALostSessionShowsOneAlertAndOnlyOnceTheConnectedScreenIsGone) {
  load();
  controller->connectSocketIpInput("10.0.0.5", true);
  session->answer(0);
  settle();
  ASSERT_TRUE(view->connectedScreen);
  log.clear();
  // The channel gave up: result 1 arrives while the screen still stands.
  session->answer(1);
  settle();
  const std::string lost = "alert <connectionLost> / <知道了>";
  EXPECT_EQ(count(log, lost), 0u);
  EXPECT_TRUE(controller->connectionErrorPending());
  // The disconnect road takes the screen away; then the alert, of a lost session rather than
  // of a failed connect.
  view->disconnectBlock();
  view->connectedScreen = false;
  controller->connectedScreenRemoved();
  EXPECT_EQ(count(log, lost), 1u);
  EXPECT_EQ(count(log, "alert <connect_error_tips> / <知道了>"), 0u);
  EXPECT_GT(indexOf(log, lost), indexOf(log, "show textfield"));
  // The first removal used up the pending error, so a second call has nothing left to show.
  controller->connectedScreenRemoved();
  EXPECT_EQ(count(log, lost), 1u) << "one error, not one per removal";
  // When the screen went first, the result shows its alert at once.
  load();
  // The screen is already gone when result 1 arrives here, so no removal call follows that could
  // show the alert later.
  controller->connectSocketIpInput("10.0.0.5", true);
  session->answer(0);
  settle();
  view->connectedScreen = false;
  log.clear();
  session->answer(1);
  settle();
  EXPECT_EQ(count(log, lost), 1u);
  // The next attempt that fails before its session opened is a failed connect again.
  log.clear();
  // The earlier session's success must not carry over: this attempt gets 1 without a 0 before it
  // and so counts as never opened.
  controller->connectSocketIpInput("10.0.0.5", true);
  session->answer(1);
  settle();
  EXPECT_EQ(count(log, "alert <connect_error_tips> / <知道了>"), 1u);
  EXPECT_EQ(count(log, lost), 0u);
}

// While an attempt waits for its result no second connection starts, from any road; its
// result or its cancel lets the next one go.
TEST_F(HomeControllerTest, OneConnectAtATime) {
  load();
  controller->connectSocketIpInput("10.0.0.5", true);
  controller->connectSocketIpInput("10.0.0.6", false);
  type("10.0.0.7");
  controller->clickConnect();
  settle();
  EXPECT_EQ(count(log, "connect 10.0.0.5"), 1u);
  EXPECT_EQ(count(log, "connect 10.0.0.6") + count(log, "connect 10.0.0.7"), 0u);
  EXPECT_TRUE(controller->connecting());
  session->answer(1);
  settle();
  EXPECT_FALSE(controller->connecting());
  controller->connectSocketIpInput("10.0.0.6", false);
  EXPECT_EQ(count(log, "connect 10.0.0.6"), 1u);
  // The click acts at once: connecting() is false without draining the main queue.
  overlays->clickLoading();
  EXPECT_FALSE(controller->connecting());
  // What the given-up attempt ends with is not shown.
  log.clear();
  session->answer(1);
  settle();
  // The streamed log.front() is evaluated only when the check fails, so it is not called on an
  // empty log.
  EXPECT_TRUE(log.empty()) << log.front();
  controller->connectSocketIpInput("10.0.0.7", false);
  EXPECT_EQ(count(log, "connect 10.0.0.7"), 1u);
}

TEST_F(HomeControllerTest, CancellingTheLoadingOverlayEndsTheAttempt) {
  load();
  controller->connectSocketIpInput("10.0.0.5", false);
  // The fake runs the overlay's block with true on a hide and with false on a click. Only the
  // false may send the disconnect.
  overlays->hideLoading();
  EXPECT_EQ(count(log, "disconnect"), 0u) << "a hide is no cancel";
  // Ends the first attempt; otherwise the second connect below would be refused as one too many.
  session->answer(1);
  settle();
  controller->connectSocketIpInput("10.0.0.5", false);
  overlays->clickLoading();
  EXPECT_EQ(count(log, "disconnect"), 1u);
}

TEST_F(HomeControllerTest, ACodeEnteredInTheOverlayGoesToTheAddressJustTried) {
  load();
  // codeEntered() gets only the code and takes the address from serviceIP, so that has to hold the
  // address last tried.
  info.setServiceIP(std::string("10.0.0.8"));
  controller->codeEntered("QWERTYUI");
  EXPECT_EQ(info.code(), std::optional<std::string>("QWERTYUI"));
  EXPECT_EQ(log, (Log{"showLoading", "connect 10.0.0.8", "drop code entry"}));

  // Refused: said so, the address stays in the field and as the one to try, and the card comes
  // back empty for the code again.
  view->input = "10.0.0.8";
  log.clear();
  session->answer(8);
  settle();
  EXPECT_EQ(log, (Log{"hideLoading", "alert <castCodeWrong> / <知道了>", "clear code field", "code entry"}));
  EXPECT_EQ(view->input, "10.0.0.8");
  EXPECT_EQ(info.serviceIP(), std::optional<std::string>("10.0.0.8"));
  EXPECT_EQ(info.code(), std::nullopt);
  log.clear();
  controller->codeEntered("ASDFGHJK");
  EXPECT_EQ(log, (Log{"showLoading", "connect 10.0.0.8", "drop code entry"}));
  overlays->clickLoading();  // that attempt given up: the field's Connect goes again

  // A code typed in the home field afterwards and refused empties that field; no card.
  discovery->decoded["ZXCVBNMQ"] = "10.0.0.8";
  view->input = "ZXCVBNMQ";
  controller->clickConnect();
  log.clear();
  session->answer(8);
  settle();
  EXPECT_EQ(log, (Log{"hideLoading", "alert <castCodeWrong> / <知道了>", "input ''"}));
}

TEST_F(HomeControllerTest, EditsAreFilteredAndSetTheButtons) {
  load();
  // The dash is dropped and the letters are upper-cased, so the text differs from what was typed
  // and is written back.
  type("abc-12");
  EXPECT_EQ(view->input, "ABC12");
  EXPECT_TRUE(view->confirmEnabled);
  EXPECT_EQ(view->confirmAlpha, 1.0);
  EXPECT_FALSE(view->clearHidden);
  EXPECT_TRUE(view->connectBtnEnabled);
  log.clear();
  type("1.2.3.4");
  EXPECT_EQ(log, Log{}) << "an address is not set again";
  type("");
  EXPECT_FALSE(view->confirmEnabled);
  EXPECT_EQ(view->confirmAlpha, 0.4);
  EXPECT_TRUE(view->clearHidden);
  EXPECT_FALSE(view->connectBtnEnabled);
  // Enter: handled only with text, and only the newline command.
  EXPECT_FALSE(controller->doCommandBySelector("insertNewline:"));
  type("1.2.3.4");
  EXPECT_FALSE(controller->doCommandBySelector("insertTab:"));
  EXPECT_EQ(count(log, "connect 1.2.3.4"), 0u);
  EXPECT_TRUE(controller->doCommandBySelector("insertNewline:"));
  EXPECT_EQ(count(log, "connect 1.2.3.4"), 1u);
  // With the caret the edit left: a filtered text puts it behind what is kept before it.
  view->caret.reset();
  // Caret 3 stands behind "AB-". The filter keeps "AB" of that, so the caret moves to 2 in "AB12".
  controller->controlTextDidChange("AB-12", 3);
  EXPECT_EQ(view->input, "AB12");
  EXPECT_EQ(view->caret, std::optional<size_t>(2));
  view->caret.reset();
  controller->controlTextDidChange("AB12", 3);
  EXPECT_EQ(view->caret, std::nullopt) << "a text the filter keeps is not set again";
  // Clear: the field empties, the clear button goes, and Connect with it: nothing to connect to.
  ASSERT_TRUE(view->confirmEnabled);
  controller->clickClear();
  EXPECT_EQ(view->input, "");
  EXPECT_TRUE(view->clearHidden);
  EXPECT_FALSE(view->confirmEnabled);
  EXPECT_EQ(view->confirmAlpha, 0.4);
  EXPECT_FALSE(view->connectBtnEnabled);
}

}  // namespace
}  // namespace pivra::home
