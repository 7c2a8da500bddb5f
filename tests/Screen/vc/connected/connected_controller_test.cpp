// The connected screen's controller over fakes of the session manager, the overlays, the
// virtual display, the picker, the casting screen and its view: the load, the cast flow (every
// permission answer for every cast type, the extended screen and its notice, the set-up's
// readiness and failure, the casting screen's end), the sound chooser, the two ways the screen
// ends (the user's disconnect, the receiver's end), and the handlers' weak hold on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Screen/vc/connected/ConnectedScreenController.h"
#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using test::connected::FakeApproval;
using test::connected::FakeCastScreen;
using test::connected::FakeDisplays;
using test::connected::FakeOverlays;
using test::connected::FakePicker;
using test::connected::FakePort;
using test::connected::Log;

class FakeView : public ConnectedScreenView {
 public:
  explicit FakeView(Log& log) : log_(log) {}
  void setDeviceName(const std::string& n) override { log_.add("name '" + n + "'"); }
  void setVoiceLabel(const std::string& k) override { log_.add("voice " + k); }
  void setBackPlayHidden(bool h) override { log_.add(h ? "hide backPlay" : "show backPlay"); }
  void setFilePushHidden(bool h) override { log_.add(h ? "hide filePush" : "show filePush"); }
  void closeReverseWindow() override { log_.add("close reverse window"); }
  void forgetReverseWindow() override { log_.add("forget reverse window"); }
  void bringHomeWindowToFront() override { log_.add("home to front"); }
  void endShownCastScreen() override { log_.add("end cast screen"); }
  void removeFromParent() override { log_.add("remove"); }
  void openSoundChooser(std::vector<views::ListSelectEntry> entries,
                        std::function<void(const views::ListSelectEntry&)> p) override {
    std::string line = "chooser open";
    for (const auto& e : entries) line += " [" + e.title + " " + e.selected.value_or("-") + "]";
    log_.add(line);
    rows = std::move(entries);
    picked = std::move(p);
  }
  void closeSoundChooser() override { log_.add("chooser close"); }
  void showCastWarning(std::function<void()> onClosed) override {
    log_.add("notice");
    closeNotice = std::move(onClosed);
  }
  std::vector<views::ListSelectEntry> rows;
  std::function<void(const views::ListSelectEntry&)> picked;
  std::function<void()> closeNotice;

 private:
  Log& log_;
};

ScreenModelPtr screen(std::string name, uint32_t id) {
  auto s = std::make_shared<ScreenModel>();
  s->name = std::move(name);
  s->displayID = id;
  return s;
}

class ConnectedControllerTest : public ::testing::Test {
 protected:
  void load() {
    ConnectedScreenController::Dependencies d;
    d.session = &info;
    d.manager = port;
    d.center = &center;
    d.systemScreens = [] { return ScreenList{screen("main", 11), screen("side", 12)}; };
    d.mainScreenFrame = [] { return x11::DisplayRect{0, 0, 1920, 1080}; };
    d.displayBounds = [](uint32_t id) -> std::optional<x11::DisplayRect> {
      if (id == 21) return x11::DisplayRect{1920, 0, 1280, 720};
      return std::nullopt;
    };
    d.overlays = overlays;
    d.approvalWait = approval;
    d.virtualDisplay = [this] {
      log.add("bridge");
      return displays;
    };
    d.picker = picker;
    d.castScreen = castScreen;
    d.settings = &defaults::Defaults::standard();
    d.localized = [](const std::string& key) { return "<" + key + ">"; };
    controller = ConnectedScreenController::create(d);
    controller->setDisconnectBlock([this] {
      log.add("disconnectBlock");
      connectedWhenBlockRan = info.connectedIP();
    });
    controller->viewDidLoad(view);
  }

  // The moderator's answer reaches the screen as the session manager delivers it: stored in
  // the session state, then the ready block, on the session channel's queue.
  void answer(int64_t a) {
    info.setSeverControltype(a);
    ASSERT_TRUE(port->ready);
    std::thread(port->ready).join();
  }
  // Starts a cast of `type` (for a window: the picker yields window 77).
  void start(CastType type) {
    if (type == CastTypeDesktop) controller->clickWindowPlay();
    if (type == CastTypeExtendedScreen) controller->clickVirtualDisplay();
    if (type == CastTypeAppWindow) {
      controller->clickAppPlay();
      ASSERT_TRUE(picker->picked);
      views::AppWindowInfo w;
      w.windowId = 77;
      w.name = "Editor";
      picker->picked(w);
    }
  }
  std::vector<std::string> linesAfter(size_t from) const {
    const auto all = log.all();
    return {all.begin() + std::min(from, all.size()), all.end()};
  }

  test::ScratchConfig config;
  notify::NotificationCenter center;
  NetServiceInfo info;
  Log log;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>(log);
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>(log);
  std::shared_ptr<FakeOverlays> overlays = std::make_shared<FakeOverlays>(log);
  std::shared_ptr<FakeApproval> approval = std::make_shared<FakeApproval>(log);
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>(log);
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>(log);
  std::shared_ptr<FakeCastScreen> castScreen = std::make_shared<FakeCastScreen>(log);
  std::shared_ptr<ConnectedScreenController> controller;
  std::vector<std::string> connectedWhenBlockRan{"unset"};
};

TEST_F(ConnectedControllerTest, LoadShowsTheSessionAndRegistersTheReceiverHandlersInOrder) {
  info.setDeviceName(std::string("Room 7"));
  info.setIsBase(true);
  info.setIs_openVoice(true);
  load();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"name 'Room 7'", "voice screencast_bigScreen", "reg beginReverse",
                                                  "reg disConnect", "reg beginCast", "reg readyToCast",
                                                  "reg moderatorControl", "show filePush", "hide backPlay"}));
  EXPECT_EQ(controller->castType(), CastTypeDesktop);
  EXPECT_FALSE(controller->onOpenVir());
  EXPECT_FALSE(controller->onPush());
  EXPECT_EQ(controller->VDM(), nullptr);
  const auto screens = controller->screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0]->name, "main");
  EXPECT_EQ(screens[1]->displayID, 12u);

  // No name yet, not a base, sound on the computer.
  log.clear();
  info.setDeviceName(std::nullopt);
  info.setIsBase(false);
  info.setIs_openVoice(false);
  load();
  const auto lines = log.all();
  EXPECT_EQ(lines.front(), "name ''");
  EXPECT_EQ(log.count("voice screencast_computer"), 1u);
  EXPECT_EQ(lines.back(), "show backPlay");
}

TEST_F(ConnectedControllerTest, TheDisconnectButtonTakesTheLayoutAwayThenClosesTheSession) {
  info.appendConnectedIP("10.0.0.5");
  load();
  log.clear();
  controller->clickDisconnect();
  EXPECT_EQ(connectedWhenBlockRan, std::vector<std::string>{}) << "the addresses are emptied before the block";
  EXPECT_EQ(log.all(), (std::vector<std::string>{"disconnectBlock", "send disconnect"}));
  test::drainMainQueue();
  // A casting screen is ended by the screen itself (TEARDOWN's reply never comes), before the
  // view goes.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"disconnectBlock", "send disconnect", "close reverse window",
                                                  "end cast screen", "remove"}));
  controller->clickDisconnect();
  test::drainMainQueue();
  EXPECT_EQ(log.count("disconnectBlock"), 1u);
  EXPECT_EQ(log.count("send disconnect"), 1u);
  EXPECT_EQ(log.count("remove"), 1u);
}

TEST_F(ConnectedControllerTest, TheReceiversEndRemovesTheScreenWithoutARequest) {
  info.appendConnectedIP("10.0.0.5");
  load();
  log.clear();
  ASSERT_TRUE(port->disconnect);
  // The session manager calls it on the queue that reported the end.
  std::thread([b = port->disconnect] { b(); }).join();
  EXPECT_TRUE(log.all().empty()) << "the work is posted to the main queue";
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"close reverse window", "home to front", "disconnectBlock",
                                                  "close reverse window", "end cast screen", "remove"}));
  EXPECT_TRUE(info.connectedIP().empty());
  // A click that was still on its way sends nothing: the session is over.
  controller->clickDisconnect();
  port->disconnect();
  test::drainMainQueue();
  EXPECT_EQ(log.count("send disconnect"), 0u);
  EXPECT_EQ(log.count("disconnectBlock"), 1u);
  EXPECT_EQ(log.count("remove"), 1u);
}

TEST_F(ConnectedControllerTest, TheReverseWindowsCloseBringsTheHomeWindowBack) {
  load();
  log.clear();
  center.post(reverse::kReverseWindowWillCloseNotification);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"home to front", "forget reverse window"}));
}

TEST_F(ConnectedControllerTest, HandlersDoNothingOnceTheScreenIsGone) {
  load();
  test::CaptureSink sink;
  auto disconnect = port->disconnect;
  controller.reset();
  EXPECT_TRUE(sink.contains("--- ConnectedViewController dealloc ---"));
  log.clear();
  disconnect();
  port->beginCast();
  port->beginReverse();
  port->readyToCast(true);
  port->moderator();
  center.post(reverse::kReverseWindowWillCloseNotification);
  test::drainMainQueue();
  EXPECT_TRUE(log.all().empty());
}

// ---- the cast flow --------------------------------------------------------------------------

TEST_F(ConnectedControllerTest, EveryPermissionAnswerForEveryCastType) {
  using Lines = std::vector<std::string>;
  const Lines granted{"loading hide", "approval hide"};
  struct Answer {
    const char* name;
    std::vector<int64_t> replies;  // delivered one after another before the main queue runs
    Lines effects;                 // after the replies; the set-up's part is added per type
    bool goesOn;
  };
  const Lines wait{"loading hide", "approval show", "approval title <等待授权......>"};
  Lines waitThenGrant = wait;
  waitThenGrant.insert(waitThenGrant.end(), granted.begin(), granted.end());
  const Answer answers[] = {
      {"granted", {1}, granted, true},
      {"wait, then granted", {2, 1}, waitThenGrant, true},
      {"disabled", {3}, {"loading hide", "approval hide", "toast <接收端已禁用此功能>"}, false},
      {"timed out", {5}, {"loading hide", "approval hide", "toast <请求超时>"}, false},
      {"refused", {6}, {"loading hide", "approval hide", "toast <请求被拒绝>"}, false},
      {"none", {0}, {"loading hide", "approval hide"}, false},
      {"granted without remote control (not for a cast)", {4}, {"loading hide", "approval hide"}, false},
  };
  struct Type {
    CastType type;
    Lines start;
    Lines setUp;
    double width, height;
  };
  const Lines asks{"loading show", "reg ready", "reg failed", "send beginCast"};
  Lines pickerThenAsks{"picker 134,97,423,303"};
  pickerThenAsks.insert(pickerThenAsks.end(), asks.begin(), asks.end());
  const Type types[] = {
      {CastTypeDesktop, asks, {"send beginCastReady"}, 1920, 1080},
      {CastTypeExtendedScreen, asks, {"bridge", "display create", "send beginCastReady"}, 1280, 720},
      {CastTypeAppWindow, pickerThenAsks, {"send beginCastReady"}, 1920, 1080},
  };
  defaults::Defaults::standard().setBool(kCastWarningKey, true);
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  for (const auto& t : types) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(a.name) + ", cast type " + std::to_string(t.type));
      load();
      info.setCastWidth(0);
      info.setCastHeight(0);
      log.clear();
      start(t.type);
      EXPECT_EQ(log.all(), t.start);
      EXPECT_EQ(controller->castType(), t.type);
      const size_t mark = log.all().size();
      for (int64_t r : a.replies) answer(r);
      EXPECT_EQ(linesAfter(mark).size(), 0u) << "the answer is acted on on the main queue";
      test::drainMainQueue();
      Lines expected = a.effects;
      if (a.goesOn) expected.insert(expected.end(), t.setUp.begin(), t.setUp.end());
      EXPECT_EQ(linesAfter(mark), expected);
      if (a.goesOn) {
        EXPECT_EQ(info.castWidth(), t.width);
        EXPECT_EQ(info.castHeight(), t.height);
      }
      if (t.type == CastTypeAppWindow) EXPECT_EQ(controller->currentSelectedWindow().windowId, 77u);
      EXPECT_FALSE(controller->onPush());
    }
  }
}

TEST_F(ConnectedControllerTest, ARefusalAfterAnExtendedScreenWasGrantedRemovesTheVirtualDisplay) {
  defaults::Defaults::standard().setBool(kCastWarningKey, true);
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  load();
  start(CastTypeDesktop);
  answer(6);
  test::drainMainQueue();
  EXPECT_EQ(log.count("display delete"), 0u) << "no extended screen was granted on this screen yet";
  EXPECT_EQ(controller->VDM(), nullptr);
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  ASSERT_NE(controller->VDM(), nullptr);
  EXPECT_EQ(controller->screens().back()->displayID, 21u);
  start(CastTypeDesktop);
  answer(6);
  test::drainMainQueue();
  EXPECT_EQ(log.count("display delete"), 1u);
  EXPECT_EQ(log.count("bridge"), 1u) << "the bridge is taken once";
}

TEST_F(ConnectedControllerTest, TheOverlaysCancelsGiveTheAttemptUp) {
  load();
  start(CastTypeDesktop);
  ASSERT_TRUE(overlays->loadingBlock);
  overlays->loadingBlock(true);  // hidden by the answer: nothing
  EXPECT_EQ(log.count("send end"), 0u);
  overlays->loadingBlock(false);  // the user clicked it
  EXPECT_EQ(log.count("send end"), 1u);
  answer(2);
  test::drainMainQueue();
  ASSERT_TRUE(approval->block);
  approval->block(false);
  EXPECT_EQ(log.count("send cancel"), 0u);
  approval->block(true);
  EXPECT_EQ(log.count("send cancel"), 1u);
}

TEST_F(ConnectedControllerTest, APermissionRequestWithoutSuccessTakesTheOverlaysDown) {
  load();
  start(CastTypeDesktop);
  answer(2);
  test::drainMainQueue();
  const size_t mark = log.all().size();
  ASSERT_TRUE(port->failed) << "registered with the request";
  std::thread(port->failed).join();
  test::drainMainQueue();
  EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"loading hide", "approval hide", "toast <connect_error_tips>"}));
}

TEST_F(ConnectedControllerTest, TheMediaChannelPushesOneCastingScreenUntilItStops) {
  load();
  start(CastTypeAppWindow);
  answer(1);
  test::drainMainQueue();
  log.clear();
  std::thread([b = port->readyToCast] { b(true); }).join();
  EXPECT_TRUE(log.all().empty());
  test::drainMainQueue();
  EXPECT_EQ(log.all(), std::vector<std::string>{"push type 2 main window 77 screens 2"});
  EXPECT_TRUE(controller->onPush());

  // The window comes back from the task bar, the media channel reconnects: still one.
  controller->viewDidAppear();
  port->readyToCast(true);
  test::drainMainQueue();
  EXPECT_EQ(log.count("push type 2 main window 77 screens 2"), 1u);

  // The casting screen ends the cast: the home window and the sound label come back.
  log.clear();
  ASSERT_TRUE(castScreen->stopScreen);
  castScreen->stopScreen();
  EXPECT_FALSE(controller->onPush());
  EXPECT_EQ(log.all(), (std::vector<std::string>{"home to front", "voice screencast_computer"}));
  port->readyToCast(true);
  test::drainMainQueue();
  EXPECT_EQ(log.count("push type 2 main window 77 screens 2"), 1u) << "the next cast pushes its own";
}

TEST_F(ConnectedControllerTest, ASetUpThatFailsEndsTheAttempt) {
  defaults::Defaults::standard().setBool(kCastWarningKey, true);
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  for (CastType type : {CastTypeDesktop, CastTypeExtendedScreen}) {
    SCOPED_TRACE(type);
    load();
    start(type);
    answer(1);
    test::drainMainQueue();
    const size_t mark = log.all().size();
    std::thread([b = port->readyToCast] { b(false); }).join();
    test::drainMainQueue();
    std::vector<std::string> expected{"loading hide", "approval hide"};
    if (type == CastTypeExtendedScreen) expected.push_back("display delete");
    expected.insert(expected.end(), {"toast <connect_error_tips>", "send end"});
    EXPECT_EQ(linesAfter(mark), expected);
    EXPECT_FALSE(controller->onPush());
    EXPECT_EQ(log.count("push type 0 main window 0 screens 2") + log.count("push type 1 last window 0 screens 2"), 0u);
  }
}

TEST_F(ConnectedControllerTest, TheExtendedScreensNoticeComesBeforeTheSetUpUnlessTurnedOff) {
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  load();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.count("notice"), 1u);
  EXPECT_EQ(log.count("send beginCastReady"), 0u) << "no ANNOUNCE while the notice is open";
  EXPECT_TRUE(controller->onOpenVir());
  controller->clickVirtualDisplay();  // a second click while the notice is open
  EXPECT_EQ(log.count("send beginCast"), 1u);
  ASSERT_TRUE(view->closeNotice);
  view->closeNotice();
  EXPECT_FALSE(controller->onOpenVir());
  EXPECT_EQ(log.count("send beginCastReady"), 1u);
  EXPECT_EQ(info.castWidth(), 1280);
  EXPECT_EQ(info.castHeight(), 720);
  port->readyToCast(true);
  test::drainMainQueue();
  EXPECT_EQ(log.count("push type 1 last window 0 screens 2"), 1u);

  // "CastWarning" set: the set-up follows the screen list at once.
  castScreen->stopScreen();
  defaults::Defaults::standard().setBool(kCastWarningKey, true);
  log.clear();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.count("notice"), 0u);
  EXPECT_EQ(log.count("send beginCastReady"), 1u);
}

TEST_F(ConnectedControllerTest, AVirtualDisplayThatCannotBeMadeEndsTheAttemptAndFreesTheTile) {
  displays->fail = true;
  load();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  const auto lines = log.all();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"display create", "send end", "toast <screencast_displayFailed>"}));
  EXPECT_FALSE(controller->onOpenVir());
  EXPECT_EQ(log.count("send beginCastReady"), 0u);
  controller->clickVirtualDisplay();
  EXPECT_EQ(log.count("send beginCast"), 2u) << "the extended-screen tile works again";
}

// ---- the sound chooser ---------------------------------------------------------------------------

TEST_F(ConnectedControllerTest, TheSoundChooserRecordsTheChoiceForTheNextCastOnly) {
  load();
  log.clear();
  controller->changeVoice();
  EXPECT_EQ(log.all(), std::vector<std::string>{"chooser open [<screencast_bigScreen> no] [<screencast_computer> yes]"});
  controller->changeVoice();  // a second click closes it, nothing changes
  EXPECT_EQ(log.all().back(), "chooser close");
  EXPECT_FALSE(info.is_openVoice());

  controller->changeVoice();
  ASSERT_TRUE(view->picked);
  view->picked(view->rows[0]);
  EXPECT_TRUE(info.is_openVoice());
  const auto lines = log.all();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"voice screencast_bigScreen", "chooser close"}));
  EXPECT_FALSE(controller->soundChooserOpen());
  EXPECT_EQ(log.count("send beginCastReady"), 0u);

  controller->changeVoice();
  EXPECT_EQ(log.all().back(), "chooser open [<screencast_bigScreen> yes] [<screencast_computer> no]");
  // Recognised by its title: the computer's row, and any other title means the receiver.
  auto pick = view->picked;
  pick(view->rows[1]);
  EXPECT_FALSE(info.is_openVoice());
  pick({"something else", std::nullopt, std::nullopt});
  EXPECT_TRUE(info.is_openVoice());

  // Picked after the screen has gone: the choice still counts.
  controller->changeVoice();
  pick = view->picked;
  controller.reset();
  pick({"<screencast_computer>", std::nullopt, std::nullopt});
  EXPECT_FALSE(info.is_openVoice());
}

}  // namespace
}  // namespace pivra
