// The connected screen's controller over fakes of the session manager, the overlays, the
// virtual display, the picker, the casting screen and its view: the load, the cast flow (every
// permission answer for every cast type, the extended screen and its notice, the set-up's
// readiness and failure, the casting screen's end), the sound chooser, the two ways the screen
// ends (the user's disconnect, the receiver's end), the handlers' weak hold on the screen, and
// the file push run from the screen's button over its overlays and panels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Screen/vc/connected/ConnectedScreenController.h"
#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using test::connected::FakeApproval;
using test::connected::FakeCastScreen;
using test::connected::FakeDisplays;
using test::connected::FakeOverlays;
using test::connected::FakePicker;
using test::connected::FakePort;
using test::connected::PromptInvitation;
using namespace std::chrono_literals;
using test::connected::Log;

class FakeView : public ConnectedScreenView {
 public:
  explicit FakeView(Log& log) : log_(log) {}
  void setDeviceName(const std::string& n) override { log_.add("name '" + n + "'"); }
  void setVoiceLabel(const std::string& k) override { log_.add("voice " + k); }
  void setBackPlayHidden(bool h) override { log_.add(h ? "hide backPlay" : "show backPlay"); }
  void setFilePushHidden(bool h) override { log_.add(h ? "hide filePush" : "show filePush"); }
  void openReverseWindow() override { log_.add("open reverse window"); }
  void closeReverseWindow() override {
    log_.add("close reverse window");
    // A window closes once.
    if (auto f = std::exchange(onCloseReverse, nullptr)) f();
  }
  std::function<void()> onCloseReverse;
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
  void showCastWarning(bool monitorOnly, std::function<void()> onClosed) override {
    log_.add(monitorOnly ? "notice (monitor only)" : "notice");
    closeNotice = std::move(onClosed);
  }
  std::vector<views::ListSelectEntry> rows;
  std::function<void(const views::ListSelectEntry&)> picked;
  std::function<void()> closeNotice;

 private:
  Log& log_;
};

// The desktop's share as a Wayland portal gives it: asked when opened, answered later (the
// user's dialog) from another thread; or unavailable altogether.
class AskingShare : public x11::ScreenShare {
 public:
  explicit AskingShare(Log& log) : log_(log) {}
  std::string unavailableReason(x11::ShareSource) override { return reason; }
  void open(x11::ShareSource source, std::function<void(x11::ShareOutcome)> done) override {
    log_.add(source == x11::ShareSource::Desktop ? "share open desktop" : "share open window");
    pending = std::move(done);
  }
  void release() override { log_.add("share release"); }
  // The user's answer, as the portal delivers it: on a thread of its own.
  void answer(x11::ShareOutcome outcome) {
    ASSERT_TRUE(pending);
    std::thread([done = std::exchange(pending, nullptr), outcome] { done(outcome); }).join();
  }
  std::string reason;
  std::function<void(x11::ShareOutcome)> pending;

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
    d.invitation = invitation;
    d.virtualDisplay = [this] {
      log.add("bridge");
      return displays;
    };
    d.canCreateVirtualDisplays = [this] { return canCreateVirtualDisplays; };
    d.picker = picker;
    d.castScreen = castScreen;
    d.settings = &defaults::Defaults::standard();
    d.localized = [](const std::string& key) { return "<" + key + ">"; };
    d.filePush = pushDeps;
    d.filePushPanels = pushPanels;
    d.share = share;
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
  // Opens the reverse window from its button. Its close then posts the notification at once,
  // as the window's does, after logging `onClose` (what the reverse screen does at that point).
  void openReverse(const std::string& onClose) {
    controller->clickBackPlay();
    answer(1);
    test::drainMainQueue();
    ASSERT_TRUE(controller->reverseWindowOpen());
    view->onCloseReverse = [this, onClose] {
      log.add(onClose);
      center.post(reverse::kReverseWindowWillCloseNotification);
    };
  }
  // The cast attempt under way ends (its moderator refuses), so the next start is a new one.
  void endAttempt() {
    if (!controller->startTaken()) return;
    answer(6);  // refused
    test::drainMainQueue();
  }
  std::vector<std::string> linesAfter(size_t from) const {
    const auto all = log.all();
    return {all.begin() + std::min(from, all.size()), all.end()};
  }

  test::ScratchConfig config;
  test::ManualClockScope clock;  // the invitation's 10 s
  notify::NotificationCenter center;
  NetServiceInfo info;
  Log log;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>(log);
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>(log);
  std::shared_ptr<FakeOverlays> overlays = std::make_shared<FakeOverlays>(log);
  std::shared_ptr<FakeApproval> approval = std::make_shared<FakeApproval>(log);
  std::shared_ptr<PromptInvitation> invitation = std::make_shared<PromptInvitation>(log);
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>(log);
  bool canCreateVirtualDisplays = true;
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>(log);
  std::shared_ptr<FakeCastScreen> castScreen = std::make_shared<FakeCastScreen>(log);
  std::shared_ptr<ConnectedScreenController> controller;
  std::vector<std::string> connectedWhenBlockRan{"unset"};
  ftp::FilePushFlow::Dependencies pushDeps;
  std::shared_ptr<ConnectedFilePushPanels> pushPanels;
  std::shared_ptr<x11::ScreenShare> share;  // null: the window server's, which asks nothing
};

TEST_F(ConnectedControllerTest, LoadShowsTheSessionAndRegistersTheReceiverHandlersInOrder) {
  info.setDeviceName(std::string("Room 7"));
  info.setIsBase(true);
  info.setIs_openVoice(true);
  load();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"name 'Room 7'", "voice screencast_bigScreen", "reg beginReverse",
                                                  "reg disConnect", "reg beginCast", "reg readyToCast",
                                                  "reg moderatorControl", "reg reverseFailed", "show filePush",
                                                  "hide backPlay"}));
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
  EXPECT_EQ(log.all(), (std::vector<std::string>{"invitation hide", "loading hide", "approval hide", "disconnectBlock",
                                                  "send disconnect"}));
  test::drainMainQueue();
  // A casting screen is ended by the screen itself (TEARDOWN's reply never comes), before the
  // view goes.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"invitation hide", "loading hide", "approval hide", "disconnectBlock",
                                                  "send disconnect", "invitation dismiss", "close reverse window",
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
  EXPECT_EQ(log.all(), (std::vector<std::string>{"close reverse window", "home to front", "invitation hide",
                                                  "loading hide", "approval hide", "disconnectBlock",
                                                  "invitation dismiss", "close reverse window", "end cast screen",
                                                  "remove"}));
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
      {CastTypeDesktop, asks, {"loading show", "send beginCastReady"}, 1920, 1080},
      {CastTypeExtendedScreen, asks, {"bridge", "display create", "loading show", "send beginCastReady"}, 1280, 720},
      {CastTypeAppWindow, pickerThenAsks, {"loading show", "send beginCastReady"}, 1920, 1080},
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
      if (t.type == CastTypeAppWindow) {
        EXPECT_EQ(controller->currentSelectedWindow().windowId, 77u);
      }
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
  EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"loading hide", "approval hide", "toast <castNotStarted>"}));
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
  // The set-up's overlay goes as the cast starts.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"loading hide", "push type 2 main window 77 screens 2"}));
  EXPECT_TRUE(controller->onPush());

  // The window comes back from the task bar, the media channel reconnects: still one, and
  // the overlay shown then (a reconnection's) stays.
  controller->viewDidAppear();
  log.clear();
  port->readyToCast(true);
  test::drainMainQueue();
  EXPECT_EQ(log.count("push type 2 main window 77 screens 2"), 0u);
  EXPECT_EQ(log.count("loading hide"), 0u);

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

// After the grant the receiver sets the cast up under the loading overlay. A set-up that fails
// (ANNOUNCE, SETUP or PLAY) or that the user gives up with a click on the overlay ends the
// attempt: the grant goes and nothing of it stays; only a failure has its toast.
TEST_F(ConnectedControllerTest, ASetUpThatFailsOrIsGivenUpEndsTheAttempt) {
  defaults::Defaults::standard().setBool(kCastWarningKey, true);
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  for (CastType type : {CastTypeDesktop, CastTypeExtendedScreen}) {
    for (const bool givenUp : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (givenUp ? ", given up" : ", failed"));
      load();
      start(type);
      answer(1);
      test::drainMainQueue();
      ASSERT_EQ(log.all().back(), "send beginCastReady");
      ASSERT_TRUE(overlays->loadingBlock);
      const size_t mark = log.all().size();
      std::vector<std::string> expected;
      if (givenUp) {
        overlays->loadingBlock(false);
      } else {
        std::thread([b = port->readyToCast] { b(false); }).join();
        test::drainMainQueue();
        expected.push_back("loading hide");
      }
      expected.push_back("approval hide");
      if (type == CastTypeExtendedScreen) expected.push_back("display delete");
      if (!givenUp) expected.push_back("toast <castNotStarted>");
      expected.push_back("send end");
      EXPECT_EQ(linesAfter(mark), expected);
      EXPECT_FALSE(controller->onPush());
      EXPECT_EQ(log.count("push type 0 main window 0 screens 2") + log.count("push type 1 last window 0 screens 2"), 0u);
    }
  }
}

// One click, one notice: the first-use notice tells what the engine made (the engine shows no
// alert of its own then), and that the pointer cannot enter a monitor-only extended screen.
TEST_F(ConnectedControllerTest, TheExtendedScreensNoticeComesBeforeTheSetUpUnlessTurnedOff) {
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  load();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.count("display create (the notice tells)"), 1u);
  EXPECT_EQ(log.count("display create"), 0u) << "the engine's alert besides the notice";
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
  EXPECT_EQ(log.count("display create"), 1u) << "without the notice the engine tells what it made";
  EXPECT_EQ(log.count("send beginCastReady"), 1u);

  // A monitor the pointer cannot enter: the notice says so.
  port->readyToCast(true);
  test::drainMainQueue();
  castScreen->stopScreen();
  defaults::Defaults::standard().setBool(kCastWarningKey, false);
  displays->monitorOnly = true;
  log.clear();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.count("notice (monitor only)"), 1u);
}

TEST_F(ConnectedControllerTest, AVirtualDisplayThatCannotBeMadeEndsTheAttemptAndFreesTheTile) {
  displays->fail = true;
  load();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  const auto lines = log.all();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"display create (the notice tells)", "send end", "toast <screencast_displayFailed>"}));
  EXPECT_FALSE(controller->onOpenVir());
  EXPECT_EQ(log.count("send beginCastReady"), 0u);
  controller->clickVirtualDisplay();
  EXPECT_EQ(log.count("send beginCast"), 2u) << "the extended-screen tile works again";
}

// A desktop that makes no extended screen (a Wayland compositor without virtual monitors): the
// tile says so and asks the receiver nothing; the other tiles still cast.
TEST_F(ConnectedControllerTest, WhereNoExtendedScreenCanBeMadeTheTileSaysSoAndAsksNothing) {
  canCreateVirtualDisplays = false;
  load();
  log.clear();
  controller->clickVirtualDisplay();
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"toast <extendedScreenUnavailable>"}));
  EXPECT_FALSE(controller->onOpenVir());
  start(CastTypeDesktop);
  EXPECT_EQ(log.count("send beginCast"), 1u) << "the desktop tile asks as before";
}

// Where the desktop asks what to share (a Wayland portal), the question comes after the
// moderator's grant and before anything of the set-up: no ANNOUNCE until the user answered.
TEST_F(ConnectedControllerTest, TheDesktopsShareIsAskedAfterTheGrantAndBeforeTheSetUp) {
  auto asking = std::make_shared<AskingShare>(log);
  share = asking;
  struct Row {
    CastType type;
    const char* open;
    const char* refused;  // the toast names what was asked
  };
  for (const Row row : {Row{CastTypeDesktop, "share open desktop", "toast <screenShareRefused>"},
                        Row{CastTypeAppWindow, "share open window", "toast <screenShareWindowRefused>"}}) {
    SCOPED_TRACE(row.open);
    load();
    start(row.type);
    EXPECT_EQ(log.count(row.open), 0u) << "nothing is asked before the moderator grants";
    size_t mark = log.all().size();
    answer(1);
    test::drainMainQueue();
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"loading hide", "approval hide", row.open, "loading show"}))
        << "the attempt waits for the user under the loading overlay";

    // Shared: the set-up starts.
    mark = log.all().size();
    asking->answer(x11::ShareOutcome::Ready);
    EXPECT_EQ(log.count("send beginCastReady"), 0u) << "the answer is acted on on the main queue";
    test::drainMainQueue();
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"loading hide", "loading show", "send beginCastReady"}));
    port->readyToCast(true);
    test::drainMainQueue();
    ASSERT_TRUE(castScreen->stopScreen);
    castScreen->stopScreen();

    // The dialog's Cancel: the attempt ends as a refusal does, and the grant goes (BYE).
    start(row.type);
    answer(1);
    test::drainMainQueue();
    mark = log.all().size();
    asking->answer(x11::ShareOutcome::Refused);
    test::drainMainQueue();
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"loading hide", "approval hide", "send end", row.refused}));

    // The user gives up under the overlay while asked: the question is dropped and a late
    // answer starts nothing.
    start(row.type);
    answer(1);
    test::drainMainQueue();
    ASSERT_TRUE(overlays->loadingBlock);
    mark = log.all().size();
    overlays->loadingBlock(false);
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"share release", "send end"}));
    asking->answer(x11::ShareOutcome::Ready);
    test::drainMainQueue();
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"share release", "send end"}));

    // The window is closed while asked: the question goes, and a late answer starts nothing;
    // a close with nothing asked does nothing.
    start(row.type);
    answer(1);
    test::drainMainQueue();
    mark = log.all().size();
    controller->keptWindowClosed();
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"share release", "loading hide", "send end"}));
    asking->answer(x11::ShareOutcome::Ready);
    test::drainMainQueue();
    controller->keptWindowClosed();
    EXPECT_EQ(linesAfter(mark), (std::vector<std::string>{"share release", "loading hide", "send end"}));

    // The session ends while asked: the same.
    start(row.type);
    answer(1);
    test::drainMainQueue();
    controller->clickDisconnect();
    asking->answer(x11::ShareOutcome::Ready);
    test::drainMainQueue();
    EXPECT_EQ(log.count("send beginCastReady"), 1u) << "only the first attempt was set up";
    EXPECT_EQ(log.count("share release"), 3u);
    log.clear();
  }

  // The extended screen is the compositor's own: nothing to ask.
  defaults::Defaults::standard().setBool(kCastWarningKey, true);
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  load();
  start(CastTypeExtendedScreen);
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.count("share open desktop") + log.count("share open window"), 0u);
  EXPECT_EQ(log.count("send beginCastReady"), 1u);
}

// A desktop that cannot share the screen or windows (no portal): the desktop and window tiles
// say why and nothing is asked of the receiver; the extended screen still casts.
TEST_F(ConnectedControllerTest, WhereTheDesktopSharesNothingTheTilesSaySoAndAskNothing) {
  auto asking = std::make_shared<AskingShare>(log);
  asking->reason = "screenShareNoPortal";
  share = asking;
  load();
  log.clear();
  controller->clickWindowPlay();
  controller->clickAppPlay();
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"toast <screenShareNoPortal>", "toast <screenShareNoPortal>"}));
  EXPECT_FALSE(picker->picked) << "no window picker either";
  controller->clickVirtualDisplay();
  EXPECT_EQ(log.count("send beginCast"), 1u) << "the extended-screen tile asks as before";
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

// The file push's session and uploader, answered by the test.
class PushSession : public ftp::FilePushSessionPort {
 public:
  explicit PushSession(NetServiceInfo& info) : info_(info) {}
  void severChangeModeratorControlReady(Block b) override { ready = std::move(b); }
  void requestSocketTypeModeratorControlFilePush(Block g) override { granted = std::move(g); }
  void sendCancelModeratorControl() override { ++withdrawals; }
  void requestSocketType(int64_t type, ResultBlock b) override {
    std::lock_guard lock(m);
    requests.push_back(type);
    pending = std::move(b);
  }
  NetServiceInfo& info() override { return info_; }
  void answer(int64_t a) {
    info_.setSeverControltype(a);
    if ((a == 1 || a == 4) && granted) std::thread(granted).join();
    if (ready) std::thread(ready).join();
  }
  void result(int64_t r) {
    ResultBlock b;
    {
      std::lock_guard lock(m);
      b = std::move(pending);
    }
    ASSERT_TRUE(b);
    std::thread([&] { b(r); }).join();
  }
  Block ready, granted;
  ResultBlock pending;
  std::mutex m;
  std::vector<int64_t> requests;
  int withdrawals = 0;

 private:
  NetServiceInfo& info_;
};
class PushUploader : public ftp::FilePushUploader {
 public:
  void upload(const std::string& path, bool, std::function<void(float)> p, std::function<void()> s,
              std::function<void(int64_t)> f) override {
    std::lock_guard lock(m);
    uploaded = path;
    progress = std::move(p), success = std::move(s), fail = std::move(f);
  }
  void cancel() override { ++cancels; }
  std::mutex m;
  std::string uploaded;
  std::function<void(float)> progress;
  std::function<void()> success;
  std::function<void(int64_t)> fail;
  std::atomic<int> cancels{0};
};
class FakePanels : public ConnectedFilePushPanels {
 public:
  explicit FakePanels(Log& log) : log_(log) {}
  void pickFile(const std::vector<std::string>& types, std::function<void(std::optional<std::string>)> p) override {
    log_.add("panel " + std::to_string(types.size()) + " types, first " + types.front());
    picked = std::move(p);
  }
  void showUploadSheet(const std::string& m, const std::string& b, std::function<void(int64_t)> e) override {
    log_.add("sheet " + m + " / " + b);
    ended = std::move(e);
  }
  void setUploadSheetText(const std::string& t) override { log_.add("sheet text " + t); }
  void closeUploadSheet() override { log_.add("sheet close"); }
  std::function<void(std::optional<std::string>)> picked;
  std::function<void(int64_t)> ended;

 private:
  Log& log_;
};

class ConnectedFilePushTest : public ConnectedControllerTest {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("pivra-connected-push-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "slides.ppt") << "slides";
    info.setFtpIp("127.0.0.1");
    info.setFtpPort("2121");
    info.setFtpPath("/inbox");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void loadWithPush() {
    // Through the controller's own dependencies, as the application's are.
    pushDeps.session = session;
    pushDeps.uploader = uploader;
    pushDeps.copyFolder = dir / "tmp";
    pushDeps.activity = &activity;
    pushPanels = panels;
    load();
  }
  // Up to the upload of the picked file.
  void pushToUpload() {
    controller->clickFilePush();
    session->answer(1);
    test::drainMainQueue();
    session->result(0);
    test::drainMainQueue();
    session->result(0);
    test::drainMainQueue();
    ASSERT_TRUE(panels->picked);
    panels->picked((dir / "slides.ppt").string());
    ASSERT_TRUE(test::runUntil([&] {
      std::lock_guard lock(uploader->m);
      return bool(uploader->success);
    }));
  }

  std::filesystem::path dir;
  ftp::FilePushActivity activity;
  std::shared_ptr<PushSession> session = std::make_shared<PushSession>(info);
  std::shared_ptr<PushUploader> uploader = std::make_shared<PushUploader>();
  std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>(log);
};

TEST_F(ConnectedFilePushTest, TheButtonRunsThePushOverTheScreensOverlaysAndPanelsWithLocalisedTexts) {
  loadWithPush();
  log.clear();
  controller->clickFilePush();
  ASSERT_TRUE(session->ready && session->granted) << "the push asks through its own registration";
  session->answer(2);
  test::drainMainQueue();
  session->answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"loading hide", "approval show", "approval title <等待授权......>",
                                                  "loading hide", "approval hide"}));
  EXPECT_EQ(info.severControltype(), 0) << "the next push asks again";
  session->result(0);  // FILE_ANNOUNCE
  test::drainMainQueue();
  session->result(0);  // FILE_SETUP
  test::drainMainQueue();
  EXPECT_EQ(session->requests, (std::vector<int64_t>{10, 11}));
  ASSERT_TRUE(panels->picked);
  EXPECT_EQ(log.all().back(), "panel 18 types, first pdf");
  EXPECT_TRUE(activity.isPushRunning()) << "an update waits from here on";
  panels->picked((dir / "slides.ppt").string());
  test::drainMainQueue();
  EXPECT_EQ(log.all().back(), "sheet <uploading> / <uploadCancel>");
  ASSERT_TRUE(test::runUntil([&] {
    std::lock_guard lock(uploader->m);
    return bool(uploader->success);
  }));
  EXPECT_EQ(uploader->uploaded, (dir / "tmp" / "slides.ppt").string());
  std::thread([&] { uploader->progress(0.456f); }).join();
  test::drainMainQueue();
  EXPECT_EQ(log.all().back(), "sheet text <uploadProgress>46%");
  std::thread([&] { uploader->success(); }).join();
  test::drainMainQueue();
  const auto tail = linesAfter(log.all().size() - 2);
  EXPECT_EQ(tail, (std::vector<std::string>{"toast <uploaded>", "sheet close"}));
  EXPECT_EQ(session->requests, (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(info.openPath(), "/inbox/slides.ppt");
  EXPECT_FALSE(activity.isPushRunning());
  EXPECT_EQ(log.count("reg ready"), 0u) << "the cast's permission handlers are not touched";
}

TEST_F(ConnectedFilePushTest, RefusalsToastAndTheScreensEndStopsARunningUpload) {
  loadWithPush();
  const struct {
    int64_t answer;
    const char* toast;
  } refusals[] = {{6, "toast <请求被拒绝>"}, {5, "toast <请求超时>"}, {3, "toast <接收端已禁用此功能>"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.toast);
    controller->clickFilePush();
    session->answer(r.answer);
    test::drainMainQueue();
    EXPECT_EQ(log.all().back(), r.toast);
    EXPECT_EQ(controller->filePush()->state(), ftp::FilePushFlow::State::Idle);
  }
  EXPECT_TRUE(session->requests.empty());

  pushToUpload();
  EXPECT_EQ(uploader->cancels.load(), 0);
  // The screen goes mid-upload (the session ended): nobody is left to end the upload.
  std::weak_ptr<ConnectedScreenController> weak = controller;
  controller.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(uploader->cancels.load(), 1);
  test::drainMainQueue();
  EXPECT_FALSE(activity.isPushRunning());
}

// ---- what the receiver starts ------------------------------------------------------------------

using Lines = std::vector<std::string>;
// A desktop cast's start as the tile's click makes it.
const Lines kDesktopStart{"loading show", "reg ready", "reg failed", "send beginCast"};

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the overlay's answer as the user (2, 6) or the clock (5) would.
void giveAnswer(PromptInvitation& inv, test::ManualClockScope& clock, int64_t answer) {
  if (answer == 2) inv.prompt->clickAgree();
  if (answer == 6) inv.prompt->clickCancel();
  if (answer == 5) clock.advance(10s);
}

TEST_F(ConnectedControllerTest, InvitationsForBothModesInvitedOrWithdrawnAndEveryAnswer) {
  struct Case {
    const char* mode;
    bool withdrawn;  // the receiver withdraws while the user decides
    int64_t answer;
    Lines onDelegateQueue;  // what the handler does on the session channel's queue
    Lines afterAnswer;      // once the main queue ran and the answer was given
  };
  const Lines asks{"send need", "invitation show 'Room 7'"};
  const Case cases[] = {
      // "1": agreed at once, the desktop cast starts on the main queue; no overlay, whatever
      // the user would have answered.
      {"1", false, 2, {"send agree"}, kDesktopStart},
      {"1", false, 5, {"send agree"}, kDesktopStart},
      {"1", false, 6, {"send agree"}, kDesktopStart},
      // A withdrawal is never agreed to, also with "1": the overlay goes, nothing is sent.
      {"1", true, 2, {"invitation hide"}, {"invitation dismiss"}},
      {"1", true, 5, {"invitation hide"}, {"invitation dismiss"}},
      {"1", true, 6, {"invitation hide"}, {"invitation dismiss"}},
      // "0": "wait" goes out and the user is asked.
      {"0", false, 2, asks, concat({{"invitation present", "invitation dismiss", "send agree"}, kDesktopStart})},
      {"0", false, 5, asks, {"invitation present", "invitation dismiss", "send timeout"}},
      {"0", false, 6, asks, {"invitation present", "invitation dismiss", "send refuse"}},
      // Withdrawn while shown: the answer that would follow is never given.
      {"0", true, 2, asks, {"invitation dismiss"}},
      {"0", true, 5, asks, {"invitation dismiss"}},
      {"0", true, 6, asks, {"invitation dismiss"}},
  };
  info.setDeviceName(std::string("Room 7"));
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + (c.withdrawn ? ", withdrawn" : ", invited") + ", answer " +
                 std::to_string(c.answer));
    defaults::Defaults::standard().setString(kCastInviteModeSetting, c.mode);
    const bool asking = std::string(c.mode) == "0";
    log.clear();
    // The session manager calls the handler on the session channel's queue, with
    // sendControlstatus already set from the message.
    auto receive = [&](int64_t controlstatus) {
      info.setSendControlstatus(controlstatus);
      std::thread([b = port->moderator] { b(); }).join();
    };
    Lines offMain = c.onDelegateQueue;
    if (c.withdrawn && asking) {
      receive(0);
      test::drainMainQueue();  // the overlay is up
      receive(1);
      offMain = concat({asks, {"invitation present", "invitation hide"}});
    } else {
      receive(c.withdrawn ? 1 : 0);
    }
    EXPECT_EQ(log.all(), offMain) << "nothing touches the screen off the main queue";
    test::drainMainQueue();
    giveAnswer(*invitation, clock, c.answer);
    clock.advance(11s);  // nothing more happens after the time-out
    test::drainMainQueue();
    EXPECT_EQ(log.all(), concat({c.withdrawn && asking ? offMain : c.onDelegateQueue, c.afterAnswer}));
    EXPECT_FALSE(invitation->prompt->onShow());
    EXPECT_FALSE(invitation->prompt->timerPending());
    if (!c.withdrawn && (std::string(c.mode) == "1" || c.answer == 2)) {
      EXPECT_EQ(controller->castType(), CastTypeDesktop);
      EXPECT_EQ(info.castWidth(), 1920);
    }
    endAttempt();
  }
}

TEST_F(ConnectedControllerTest, TheInvitationTimesOutAfterTenSecondsOnTheClock) {
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "0");
  info.setDeviceName(std::nullopt);
  load();
  log.clear();
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"send need", "invitation show ''", "invitation present"})) << "no name: empty, not \"(null)\"";
  clock.advance(9900ms);
  EXPECT_EQ(log.count("send timeout"), 0u);
  EXPECT_TRUE(invitation->prompt->onShow());
  // A second invitation 9.9 s in starts the 10 s again; only its answer counts.
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  clock.advance(9900ms);
  EXPECT_EQ(log.count("send timeout"), 0u);
  test::CaptureSink sink;
  clock.advance(100ms);
  test::drainMainQueue();
  EXPECT_EQ(log.count("send timeout"), 1u);
  EXPECT_EQ(log.count("send refuse") + log.count("send agree"), 0u);
  EXPECT_TRUE(sink.contains("授权请求超时"));
  EXPECT_EQ(log.count("loading show"), 0u) << "no cast";
  clock.advance(20s);
  EXPECT_EQ(log.count("send timeout"), 1u);
}

TEST_F(ConnectedControllerTest, AnInvitationWhileCastingIsAgreedToAndTheCastGoesOn) {
  load();
  start(CastTypeAppWindow);
  answer(1);
  port->readyToCast(true);
  test::drainMainQueue();
  ASSERT_TRUE(controller->onPush());
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(mode);
    defaults::Defaults::standard().setString(kCastInviteModeSetting, mode);
    log.clear();
    std::thread([b = port->moderator] { b(); }).join();
    test::drainMainQueue();
    if (std::string(mode) == "0") invitation->prompt->clickAgree();
    EXPECT_EQ(log.count("send agree"), 1u);
    EXPECT_EQ(log.count("loading show") + log.count("send beginCast"), 0u) << "no second set-up";
    EXPECT_EQ(controller->castType(), CastTypeAppWindow);
  }
}

// The receiver repeats its start (its invitation, its "casting" state) while one is answered,
// set up or cast: nothing new starts, nothing more is answered, and a burst is a line or two of
// the log; once the attempt has ended the next start is a new one.
TEST_F(ConnectedControllerTest, ARepeatedStartStartsNothingWhileOneIsAnsweredSetUpOrCast) {
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "1");
  load();
  auto invite = [&](int times) {
    std::thread([&, b = port->moderator] {
      for (int i = 0; i < times; ++i) b();
    }).join();
    test::drainMainQueue();
  };
  auto receiverStarts = [&](int times) {
    for (int i = 0; i < times; ++i) port->beginCast();
    test::drainMainQueue();
  };
  test::CaptureSink sink;
  log.clear();
  // Taken by the first invitation, before any answer of the moderator's.
  invite(500);
  receiverStarts(500);
  EXPECT_EQ(log.all(), concat({{"send agree"}, kDesktopStart}));
  EXPECT_TRUE(controller->startTaken());
  // The grant: the set-up is the session manager's now.
  log.clear();
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"loading hide", "approval hide", "loading show", "send beginCastReady"}));
  EXPECT_FALSE(controller->startTaken());
  port->underWay = true;
  log.clear();
  invite(500);
  receiverStarts(500);
  EXPECT_TRUE(log.all().empty()) << "a start during the set-up";
  // Casting: an invitation is agreed to once, a receiver's start changes nothing.
  port->readyToCast(true);
  test::drainMainQueue();
  ASSERT_TRUE(controller->onPush());
  log.clear();
  invite(500);
  receiverStarts(500);
  EXPECT_EQ(log.all(), Lines{"send agree"});
  const auto lines = sink.lines();
  EXPECT_LE(lines.size(), 10u) << sink.folded();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("nothing new starts") != std::string::npos; }),
            1) << sink.folded();
  // The cast ends: the next start is a new one.
  castScreen->stopScreen();
  port->underWay = false;
  log.clear();
  receiverStarts(3);
  EXPECT_EQ(log.all(), kDesktopStart);
}

// "Ask me first": a burst of invitations asks one question and says "wait" once; its refusal
// frees the start, and a receiver's start asked about meanwhile is not queued behind it.
TEST_F(ConnectedControllerTest, ABurstOfInvitationsAsksOneQuestion) {
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "0");
  info.setDeviceName(std::string("Room 7"));
  load();
  log.clear();
  std::thread([b = port->moderator] {
    for (int i = 0; i < 1000; ++i) b();
  }).join();
  for (int i = 0; i < 500; ++i) port->beginCast();
  test::drainMainQueue();
  EXPECT_EQ(log.count("send need"), 1u);
  EXPECT_LE(log.count("invitation show 'Room 7'"), 3u) << "the repeats start its 10 s again, one at a time";
  EXPECT_TRUE(invitation->prompt->onShow());
  invitation->prompt->clickCancel();
  test::drainMainQueue();
  EXPECT_EQ(log.count("send refuse"), 1u);
  EXPECT_FALSE(invitation->prompt->onShow()) << "no question waited behind the first";
  EXPECT_FALSE(controller->startTaken());
  EXPECT_EQ(log.count("loading show") + log.count("send end"), 0u);
  // A withdrawal of an asked invitation frees the start as well.
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  EXPECT_TRUE(controller->startTaken());
  info.setSendControlstatus(1);
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  EXPECT_FALSE(controller->startTaken());
  EXPECT_FALSE(invitation->prompt->onShow());
}

TEST_F(ConnectedControllerTest, AnInvitationOfAnEndedSessionGoesUnanswered) {
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "0");
  load();
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  ASSERT_TRUE(invitation->prompt->onShow());
  controller->clickDisconnect();
  test::drainMainQueue();
  EXPECT_FALSE(invitation->prompt->onShow());
  clock.advance(10s);
  test::drainMainQueue();
  EXPECT_EQ(log.count("send timeout") + log.count("send agree") + log.count("send refuse"), 0u);
}

TEST_F(ConnectedControllerTest, TheReceiversCastStartAsksWhenTheUserChoseToBeAsked) {
  struct Case {
    const char* mode;
    int64_t answer;
    Lines effects;
  };
  const Case cases[] = {
      {"1", 2, kDesktopStart},
      {"0", 2, concat({{"invitation show 'Room 7'", "invitation present", "invitation dismiss"}, kDesktopStart})},
      {"0", 6, {"invitation show 'Room 7'", "invitation present", "invitation dismiss", "send end"}},
      {"0", 5, {"invitation show 'Room 7'", "invitation present", "invitation dismiss", "send end"}},
  };
  info.setDeviceName(std::string("Room 7"));
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + ", answer " + std::to_string(c.answer));
    defaults::Defaults::standard().setString(kCastInviteModeSetting, c.mode);
    // An application window was cast before: the receiver's start is the desktop.
    controller->setCastType(CastTypeAppWindow);
    log.clear();
    port->beginCast();
    test::drainMainQueue();
    giveAnswer(*invitation, clock, c.answer);
    test::drainMainQueue();
    EXPECT_EQ(log.all(), c.effects);
    if (c.answer == 2) {
      EXPECT_EQ(controller->castType(), CastTypeDesktop);
    }
    EXPECT_EQ(log.count("send need") + log.count("send agree") + log.count("send refuse"), 0u)
        << "no moderator answers: nothing was asked by a moderator";
    endAttempt();
  }
}

TEST_F(ConnectedControllerTest, TheReceiversStartsWithACastOrAReverseWindowOpen) {
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "1");
  load();
  // Nothing open: status 3 opens the reverse window with no overlay, as the grant lets it.
  log.clear();
  port->beginReverse();
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"reg ready", "reg failed", "loading hide", "approval hide", "open reverse window"}));
  center.post(reverse::kReverseWindowWillCloseNotification);
  ASSERT_FALSE(controller->reverseWindowOpen());

  // A cast is shown: a status 2 changes nothing; a status 3 ends the casting screen first.
  start(CastTypeDesktop);
  answer(1);
  port->readyToCast(true);
  test::drainMainQueue();
  ASSERT_TRUE(controller->onPush());
  log.clear();
  port->beginCast();
  test::drainMainQueue();
  EXPECT_TRUE(log.all().empty());
  port->beginReverse();  // on the main queue, right before the manager sets reverse casting up
  EXPECT_EQ(log.all(), (Lines{"end cast screen", "reg ready", "reg failed"}));
  answer(1);  // the manager needs no request: the handler runs with the grant
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"end cast screen", "reg ready", "reg failed", "loading hide", "approval hide",
                              "open reverse window"}));
  castScreen->stopScreen();
  EXPECT_TRUE(controller->reverseWindowOpen());

  // The reverse window is open: status 3 opens no second window.
  log.clear();
  port->beginReverse();
  answer(1);
  test::drainMainQueue();
  EXPECT_EQ(log.count("open reverse window"), 0u);

  // Status 0 with the reverse window open: it closes, the screen goes, no TEARDOWN of ours.
  log.clear();
  port->disconnect();
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"close reverse window", "home to front", "invitation hide", "loading hide",
                              "approval hide", "disconnectBlock", "invitation dismiss", "close reverse window",
                              "end cast screen", "remove"}));
  EXPECT_EQ(log.count("send disconnect"), 0u);
}

// The receiver casts from this computer while its own picture is shown here (status 3 to 2):
// the reverse window gives way and the desktop is cast (or first asked for with "0"), as for an
// accepted invitation. The session manager has ended the reverse cast itself, which closes the
// window; one still open when the start is handled is closed then.
TEST_F(ConnectedControllerTest, TheReceiversCastStartWhileReverseCastingClosesTheWindowThenCasts) {
  struct Case {
    const char* mode;
    bool closedBySession;  // the reverse screen's end handler closed the window first
    Lines effects;
  };
  const Lines closes{"close reverse window", "window closed", "home to front", "forget reverse window"};
  const Lines asks{"invitation show 'Room 7'", "invitation present"};
  const Case cases[] = {
      {"1", false, concat({closes, kDesktopStart})},
      {"1", true, kDesktopStart},
      {"0", false, concat({closes, asks})},
      {"0", true, asks},
  };
  info.setDeviceName(std::string("Room 7"));
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + (c.closedBySession ? ", closed by the session" : ""));
    defaults::Defaults::standard().setString(kCastInviteModeSetting, c.mode);
    openReverse("window closed");
    if (c.closedBySession) view->closeReverseWindow();
    log.clear();
    port->beginCast();
    test::drainMainQueue();
    EXPECT_EQ(log.all(), c.effects);
    EXPECT_FALSE(controller->reverseWindowOpen());
    EXPECT_EQ(log.count("send end"), 0u) << "the reverse cast was ended by the session manager";
    if (std::string(c.mode) == "0") {
      log.clear();
      invitation->prompt->clickAgree();
      EXPECT_EQ(log.all(), concat({{"invitation dismiss"}, kDesktopStart}));
    }
    EXPECT_EQ(controller->castType(), CastTypeDesktop);
    endAttempt();
  }
}

TEST_F(ConnectedControllerTest, ReverseCastingFromTheScreenForEveryAnswer) {
  struct Case {
    int64_t answer;
    Lines effects;
    bool opens;
  };
  const Case cases[] = {
      {1, {"loading hide", "approval hide", "open reverse window"}, true},
      {4, {"loading hide", "approval hide", "open reverse window"}, true},
      {2, {"loading hide", "approval show", "approval title <等待授权......>"}, false},
      {6, {"loading hide", "approval hide", "toast <请求被拒绝>"}, false},
      {5, {"loading hide", "approval hide", "toast <请求超时>"}, false},
      {3, {"loading hide", "approval hide", "toast <接收端已禁用此功能>"}, false},
      {0, {"loading hide", "approval hide"}, false},
  };
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    log.clear();
    controller->clickBackPlay();
    EXPECT_EQ(log.all(), (Lines{"reg ready", "reg failed", "send beginReverse"})) << "no loading overlay";
    answer(c.answer);
    EXPECT_EQ(log.all().size(), 3u) << "acted on on the main queue";
    test::drainMainQueue();
    EXPECT_EQ(linesAfter(3), c.effects);
    EXPECT_EQ(controller->reverseWindowOpen(), c.opens);
    EXPECT_EQ(log.count("display delete"), 0u);
    if (!c.opens) continue;
    // A second click while the window is open: nothing is asked, no second window.
    log.clear();
    controller->clickBackPlay();
    answer(1);  // a late reply to the first request
    test::drainMainQueue();
    EXPECT_EQ(log.count("send beginReverse"), 0u);
    EXPECT_EQ(log.count("open reverse window"), 0u);
    // The window closes: the home window is back and the button works again.
    center.post(reverse::kReverseWindowWillCloseNotification);
    EXPECT_FALSE(controller->reverseWindowOpen());
    EXPECT_EQ(log.count("home to front"), 1u);
  }
  // A waiting request cancelled by the user is withdrawn.
  controller->clickBackPlay();
  answer(2);
  test::drainMainQueue();
  ASSERT_TRUE(approval->block);
  approval->block(true);
  EXPECT_EQ(log.count("send cancel"), 1u);
}

TEST_F(ConnectedControllerTest, AnAcceptedInvitationEndsReverseCastingBeforeItsCast) {
  load();
  const Lines closeThenCast = concat({{"close reverse window", "reverse BYE", "home to front", "forget reverse window",
                                       "send agree"},
                                      kDesktopStart});
  // "1": nothing off the main queue; there the window closes, then agree and the cast.
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "1");
  openReverse("reverse BYE");
  log.clear();
  std::thread([b = port->moderator] { b(); }).join();
  EXPECT_TRUE(log.all().empty());
  test::drainMainQueue();
  EXPECT_EQ(log.all(), closeThenCast);
  EXPECT_FALSE(controller->reverseWindowOpen());
  endAttempt();

  // "0": asked over the reverse window, which stays open until the user accepts.
  defaults::Defaults::standard().setString(kCastInviteModeSetting, "0");
  openReverse("reverse BYE");
  log.clear();
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  EXPECT_TRUE(controller->reverseWindowOpen());
  EXPECT_EQ(log.count("close reverse window"), 0u);
  log.clear();
  invitation->prompt->clickAgree();
  EXPECT_EQ(log.all(), concat({{"invitation dismiss"}, closeThenCast}));
  endAttempt();
  // Refused: the reverse cast goes on.
  openReverse("reverse BYE");
  std::thread([b = port->moderator] { b(); }).join();
  test::drainMainQueue();
  log.clear();
  invitation->prompt->clickCancel();
  EXPECT_EQ(log.all(), (Lines{"invitation dismiss", "send refuse"}));
  EXPECT_TRUE(controller->reverseWindowOpen());
}

TEST_F(ConnectedControllerTest, DisconnectingWithTheReverseWindowOpenClosesItBeforeTeardown) {
  load();
  // The window's close posts the notification at once; the reverse screen sends its BYE then.
  openReverse("reverse BYE");
  log.clear();
  controller->clickDisconnect();
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"close reverse window", "reverse BYE", "home to front", "forget reverse window",
                              "invitation hide", "loading hide", "approval hide", "disconnectBlock",
                              "send disconnect", "invitation dismiss", "close reverse window", "end cast screen",
                              "remove"}));
  EXPECT_FALSE(controller->reverseWindowOpen());
}

// A reverse set-up refused after the grant (DESCRIBE, SETUP or PLAY): the window that opened on
// the grant would stay black; it closes (its close ends the reverse cast) and the toast of a
// failed set-up shows over the home window.
TEST_F(ConnectedControllerTest, AReverseSetUpRefusedAfterTheGrantClosesTheWindowWithTheSetUpsToast) {
  load();
  openReverse("reverse BYE");
  log.clear();
  ASSERT_TRUE(port->reverseFailed) << "registered when the view loads";
  std::thread(port->reverseFailed).join();
  EXPECT_TRUE(log.all().empty()) << "acted on on the main queue";
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"close reverse window", "reverse BYE", "home to front", "forget reverse window",
                              "toast <reverseNotStarted>"}));
  EXPECT_FALSE(controller->reverseWindowOpen());

  // Refused with no window open: the grant goes all the same, and the toast shows.
  log.clear();
  port->reverseFailed();
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (Lines{"send end", "toast <reverseNotStarted>"}));

  // Once the session has ended: nothing.
  controller->clickDisconnect();
  test::drainMainQueue();
  log.clear();
  port->reverseFailed();
  test::drainMainQueue();
  EXPECT_TRUE(log.all().empty());
}

// An extended-screen attempt cut short by the session's end (the user's or the receiver's)
// leaves no virtual display behind: the engine stores it and would bring it back at the next
// start. Once its casting screen is shown, the display is that screen's to remove.
TEST_F(ConnectedControllerTest, AnExtendedAttemptCutShortByTheSessionsEndRemovesItsDisplay) {
  struct Case {
    const char* name;
    bool noticeOff;  // "CastWarning": the set-up runs at once
    bool shown;      // the media channel came up and the casting screen was pushed
    bool receiverEnds;
    size_t deletes;
  };
  const Case cases[] = {
      {"the notice is open, the receiver ends", false, false, true, 1},
      {"the notice is open, the user disconnects", false, false, false, 1},
      {"the set-up runs, the receiver ends", true, false, true, 1},
      {"the set-up runs, the user disconnects", true, false, false, 1},
      {"the cast is shown", true, true, true, 0},
  };
  displays->screens = {screen("main", 11), screen("Pivra Cast 16:9", 21)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults::Defaults::standard().setBool(kCastWarningKey, c.noticeOff);
    load();
    start(CastTypeExtendedScreen);
    answer(1);
    test::drainMainQueue();
    ASSERT_EQ(log.count("notice") > 0, !c.noticeOff);
    if (c.shown) {
      port->readyToCast(true);
      test::drainMainQueue();
      ASSERT_TRUE(controller->onPush());
    }
    const size_t mark = log.all().size();
    if (c.receiverEnds) {
      std::thread(port->disconnect).join();
    } else {
      controller->clickDisconnect();
    }
    test::drainMainQueue();
    const Lines after = linesAfter(mark);
    EXPECT_EQ(size_t(std::count(after.begin(), after.end(), "display delete")), c.deletes);
    if (!c.noticeOff) {
      // The notice closed after the end sets nothing up on the ended session.
      const size_t setUps = log.count("send beginCastReady");
      view->closeNotice();
      EXPECT_EQ(log.count("send beginCastReady"), setUps);
    }
    log.clear();
    view->closeNotice = nullptr;
  }
}

}  // namespace
}  // namespace pivra
