// Casting from a Wayland session (the run's headless GNOME compositor with pipewire and the
// portals): the real casting-screen controller over the backends chosen for Wayland, against the
// scripted receiver on loopback. The system's dialogs are answered by clicking them through the
// compositor's own input, as a user would.
//   - a desktop cast decodes, on the receiver's side, to what our test client draws;
//   - a receiver's click lands in the test client where the receiver pointed;
//   - an extended-screen cast streams a virtual monitor that exists only while the cast runs;
//   - a second cast starts on the kept restore token and asks nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "display/virDisplay.h"
#include "platform/codec/h264_decoder.h"
#include "platform/defaults/defaults.h"
#include "platform/wayland/mutter_display_config.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/wayland/wayland_screens.h"
#include "platform/x11/capture/screen_share.h"
#include "protocol/TCPProtocolManager.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/RecordingScreens.h"
#include "support/screens/SessionStack.h"
#include "support/wayland/cast_stream.h"
#include "support/wayland/test_picture.h"
#include "support/wayland/wayland_session.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
using screens::RecordingConnectedScreen;
using screens::RecordingHomeScreen;
namespace wl = pivra::test::wayland;
using wl::decodeMediaStream;
using wl::Decoded;
using wl::matchingTiles;
using wl::picturesIn;
using wl::saveAnnexB;

std::string artifact(const std::string& name) { return std::string(PIVRA_TEST_ARTIFACTS) + "/" + name; }

// One left-button event of a ControlEventMessage; the kind shares its byte with x's low byte.
Bytes pointerMessage(uint8_t kind, uint16_t x, uint16_t y) {
  x = uint16_t((x & 0xFF00) | kind);
  return {0, 1, 0, uint8_t(x & 0xFF), uint8_t(x >> 8), uint8_t(y & 0xFF), uint8_t(y >> 8), 0};
}

ScreenList systemScreens() {
  ScreenList out;
  if (auto online = x11::DisplayBackend::shared()->onlineDisplays())
    for (const auto& d : *online) out.push_back(std::make_shared<ScreenModel>(ScreenModel{d.name, d.id}));
  return out;
}

size_t mutterMonitorCount() {
  auto bus = pivra::wayland::sharedSessionBus();
  auto m = bus ? pivra::wayland::mutterLogicalMonitors(*bus) : std::nullopt;
  return m ? m->size() : 0;
}

class ScreenCastWaylandTest : public ::testing::Test, protected test::SessionStack {
 protected:
  void SetUp() override {
    if (!wl::enterWaylandSession()) GTEST_SKIP() << "no Wayland session (scripts/test-peers.sh start_wayland)";
    ASSERT_EQ(pivra::wayland::chooseDisplayServerBackends(), pivra::wayland::DisplayServer::Wayland);
    input = wl::CompositorInput::open();
    ASSERT_TRUE(input);
    client = wl::TestPictureClient::start();
    ASSERT_TRUE(client);
    peer = std::make_unique<ReceiverPeer>();
    peer->setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer->setChannelHandler(Channel::Control, controlPeer);
    build(info);
    home = RecordingHomeScreen::create(*m);
    home->viewDidLoad();
    screen = RecordingConnectedScreen::create(*m);
    screen->viewDidLoad();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- the program's log ----\n%s\n", programLog.folded().c_str());
      std::printf("%s", wl::sessionReport(input.get()).c_str());
    }
    if (!peer) return;
    if (controller) controller->disconnect();
    runFor(50ms);
    controller.reset();
    stop();
    runFor(50ms);
  }
  bool wait(const std::function<bool()>& pred, std::chrono::seconds timeout = 60s) {
    return runUntil(
        [&] {
          clock.advance(10ms);
          return pred();
        },
        timeout);
  }
  // Waits while something blocking (a dialog answered by clicks) runs beside the main loop.
  template <typename F>
  auto beside(F fn) {
    auto f = std::async(std::launch::async, fn);
    wait([&] { return f.wait_for(0ms) == std::future_status::ready; }, 60s);
    return f.get();
  }
  void connectAndPush(int64_t castType) {
    home->connectSocketIpInput(peer->address());
    ASSERT_TRUE(wait([&] { return !home->results().empty(); }));
    screen->startProjectionScreen(castType);
    ASSERT_TRUE(wait([&] { return screen->effects().contains("push:" + std::to_string(castType)); }));
  }
  void startController(CastType type, ScreenList screens, bool isMain) {
    auto d = ScreenCastController::applicationDependencies({&info, media, false});
    d.manager = makeSessionPort(m.get());
    d.sound = std::make_shared<FakeSound>(log);
    // The process's injector (the portal's), gated on this test's session state.
    ScreenCastPointer::Dependencies pd;
    pd.sessionStatus = [this] { return info.rtspStatusType(); };
    d.pointer = std::make_shared<ScreenCastPointer>(pd);
    controller = ScreenCastController::create(d);
    controller->setScreens(std::move(screens));
    controller->setIsMainScreen(isMain);
    controller->setCastType(type);
    view = std::make_shared<FakeView>(log, info);  // held weakly by the controller
    controller->viewDidLoad(view);
    controller->setStopScreen([this] {
      log.add("stopScreen");
      screen->handleCastScreenStopped();
    });
  }

  CaptureSink programLog;  // before the other members: it hears the set-up too
  ScratchConfig config;
  ManualClockScope clock;
  NetServiceInfo info;
  EventLog log;
  std::unique_ptr<wl::CompositorInput> input;
  std::unique_ptr<wl::TestPictureClient> client;
  std::unique_ptr<ReceiverPeer> peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::shared_ptr<FramedChannelHandler> controlPeer = FramedChannelHandler::control();
  std::shared_ptr<RecordingHomeScreen> home;
  std::shared_ptr<RecordingConnectedScreen> screen;
  std::shared_ptr<ScreenCastController> controller;
  std::shared_ptr<FakeView> view;
};

TEST_F(ScreenCastWaylandTest, DesktopCastShowsTheCompositorsPictureAndTheReceiversClickLandsWhereItPointed) {
  connectAndPush(RecordingConnectedScreen::kCastTypeDesktop);
  startController(CastTypeDesktop, systemScreens(), true);

  // The first grab asks the portal: the system's dialog, answered as a user would.
  ASSERT_TRUE(beside([&] { return wl::answerShareDialog(*input, artifact("wayland-cast-share")); }))
      << "the share dialog did not come";
  ASSERT_TRUE(wait([&] { return picturesIn(peer->bytes(Channel::Media)) >= 5; }))
      << "no decodable pictures reached the receiver";
  const Decoded d = decodeMediaStream(peer->bytes(Channel::Media));
  wl::writePng(artifact("wayland-cast-decoded.png"), d.last.bgrx.data(), d.last.width, d.last.height, d.last.stride);
  EXPECT_EQ(d.last.width, 1920);
  EXPECT_EQ(d.last.height, 1080);
  saveAnnexB(peer->bytes(Channel::Media), artifact("wayland-cast.h264"));
  EXPECT_EQ(matchingTiles(d.last, 24), 16) << "the receiver's picture is not the compositor's";
  EXPECT_TRUE(defaults::Defaults::standard().stringForKey(pivra::wayland::kScreenCastRestoreTokenKey))
      << "the restore token is kept in the settings store";

  // Nothing moves on screen, so the compositor sends no frame: the cast's pacing repeats the last.
  const int sent = picturesIn(peer->bytes(Channel::Media));
  ASSERT_TRUE(wait([&] { return picturesIn(peer->bytes(Channel::Media)) >= sent + 10; }))
      << "a still screen must go on being cast";
  EXPECT_GE(decodeMediaStream(peer->bytes(Channel::Media)).pictures, sent + 10) << "and stay decodable";

  // The receiver's first touch makes the system ask for remote interaction (off by default).
  ASSERT_TRUE(wait([&] { return peer->openConnectionCount(Channel::Control) > 0; }));
  const uint16_t rx = 0x4000, ry = 0x4000;  // a quarter across and down
  peer->push(Channel::Control, pointerMessage(0, rx, ry));
  peer->push(Channel::Control, pointerMessage(1, rx, ry));
  ASSERT_TRUE(beside([&] { return wl::answerRemoteDesktopDialog(*input, true, artifact("wayland-cast-remote")); }))
      << "the remote-desktop dialog did not come";
  EXPECT_FALSE(client->waitForPress(300ms)) << "a click sent while the user was asked must not land later";

  // Allowed: a click lands where the receiver pointed (clicks go again until the portal's answer
  // has reached the injector, which is not visible from here).
  std::optional<std::pair<int, int>> press;
  for (int attempt = 0; attempt < 10 && !press; ++attempt) {
    peer->push(Channel::Control, pointerMessage(0, rx, ry));
    peer->push(Channel::Control, pointerMessage(1, rx, ry));
    auto pressed = std::async(std::launch::async, [&] { return client->waitForPress(3s); });
    wait([&] { return pressed.wait_for(0ms) == std::future_status::ready; }, 10s);
    press = pressed.get();
  }
  ASSERT_TRUE(press) << "the click did not reach the test client";
  EXPECT_NEAR(press->first, 0x4000 * 1920 / 65535, 2);
  EXPECT_NEAR(press->second, 0x4000 * 1080 / 65535, 2);
  EXPECT_TRUE(defaults::Defaults::standard().boolForKey(pivra::wayland::kRemoteInputAllowedKey));

  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
}

TEST_F(ScreenCastWaylandTest, ASecondCastStartsOnTheKeptChoiceWithoutAsking) {
  connectAndPush(RecordingConnectedScreen::kCastTypeDesktop);
  startController(CastTypeDesktop, systemScreens(), true);
  ASSERT_TRUE(beside([&] { return wl::answerShareDialog(*input, artifact("wayland-first-share")); }));
  ASSERT_TRUE(wait([&] { return picturesIn(peer->bytes(Channel::Media)) >= 3; }));
  const auto token = defaults::Defaults::standard().stringForKey(pivra::wayland::kScreenCastRestoreTokenKey);
  ASSERT_TRUE(token);
  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
  controller.reset();

  // The next cast: the kept token, no dialog, pictures at once.
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(wait([&] { return screen->effects().count("push:0") >= 2; }));
  const size_t before = peer->bytes(Channel::Media).size();
  startController(CastTypeDesktop, systemScreens(), true);
  EXPECT_FALSE(beside([&] { return wl::dialogShows(*input, 3s); })) << "the kept choice must not ask again";
  ASSERT_TRUE(wait([&] {
    Bytes after = peer->bytes(Channel::Media);
    after.erase(after.begin(), after.begin() + long(before));
    return picturesIn(after) >= 3;
  })) << "the restored cast sends no pictures";
  const auto next = defaults::Defaults::standard().stringForKey(pivra::wayland::kScreenCastRestoreTokenKey);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *token) << "the portal keeps the token of a choice kept until revoked";
}

// The share opened when the tile is chosen (before ANNOUNCE) is the one the cast reads: no
// question at its first grab, pictures at once.
TEST_F(ScreenCastWaylandTest, TheShareOpenedBeforeTheSetUpIsTheOneTheCastReads) {
  connectAndPush(RecordingConnectedScreen::kCastTypeDesktop);
  std::optional<x11::ShareOutcome> outcome;
  x11::sharedScreenShare()->open(x11::ShareSource::Desktop, [&](x11::ShareOutcome o) { outcome = o; });
  ASSERT_TRUE(beside([&] { return wl::answerShareDialog(*input, artifact("wayland-prepared-share")); }));
  ASSERT_TRUE(wait([&] { return outcome.has_value(); }));
  ASSERT_EQ(*outcome, x11::ShareOutcome::Ready);

  startController(CastTypeDesktop, systemScreens(), true);
  ASSERT_TRUE(wait([&] { return picturesIn(peer->bytes(Channel::Media)) >= 3; }, 10s)) << "the opened share sends nothing";
  EXPECT_FALSE(beside([&] { return wl::dialogShows(*input, 2s); })) << "the cast asked again";
  EXPECT_EQ(pivra::wayland::takePreparedCapture(x11::ShareSource::Desktop), nullptr) << "the cast took the share";
  const Decoded d = decodeMediaStream(peer->bytes(Channel::Media));
  EXPECT_EQ(matchingTiles(d.last, 24), 16);
  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
}

// A share refused when the cast asks at its grab (a switch to the desktop) ends the cast as its
// end control does, with the message; the portal's own end of a running share takes the same road.
TEST_F(ScreenCastWaylandTest, AShareRefusedDuringACastEndsItWithAMessage) {
  defaults::Defaults::standard().removeObjectForKey(pivra::wayland::kScreenCastRestoreTokenKey);
  connectAndPush(RecordingConnectedScreen::kCastTypeDesktop);
  startController(CastTypeDesktop, systemScreens(), true);
  ASSERT_TRUE(beside([&] { return wl::refuseShareDialog(*input, artifact("wayland-cast-refused")); }))
      << "the share dialog did not come";
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; })) << "the refused cast stayed";
  EXPECT_EQ(log.count("info screenShareStopped"), 1);
  EXPECT_TRUE(peer->waitForRequests("BYE", 1, 10s)) << "the receiver was not told the cast ended";
  EXPECT_EQ(picturesIn(peer->bytes(Channel::Media)), 0);
}

TEST_F(ScreenCastWaylandTest, ExtendedScreenIsAVirtualMonitorThatLivesAsLongAsTheCast) {
  ASSERT_TRUE(x11::DisplayBackend::shared()->canCreateVirtualDisplays());
  const size_t monitorsBefore = mutterMonitorCount();
  ASSERT_EQ(monitorsBefore, 1u);
  connectAndPush(RecordingConnectedScreen::kCastTypeExtendedScreen);

  // The connected screen's part: the bridge makes the extended screen first.
  std::optional<ScreenList> screens;
  display::virDisplay::sharedInstance().createXXWithSize(1920, 1080, [&](ScreenList s) { screens = s; });
  ASSERT_TRUE(wait([&] { return screens.has_value(); })) << "no extended screen came";
  ASSERT_EQ(screens->size(), 2u);
  EXPECT_EQ(mutterMonitorCount(), 2u) << "the compositor shows the virtual monitor";
  const auto bounds = x11::DisplayBackend::shared()->boundsOfDisplay(screens->back()->displayID);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->width, 1920u);
  EXPECT_EQ(bounds->height, 1080u);

  startController(CastTypeExtendedScreen, *screens, false);
  // GNOME's own interface: no dialog for the extended screen.
  ASSERT_TRUE(wait([&] { return picturesIn(peer->bytes(Channel::Media)) >= 5; }))
      << "the extended screen sends no pictures";
  const Decoded d = decodeMediaStream(peer->bytes(Channel::Media));
  wl::writePng(artifact("wayland-extended-decoded.png"), d.last.bgrx.data(), d.last.width, d.last.height, d.last.stride);
  EXPECT_EQ(d.last.width, 1920);
  EXPECT_EQ(d.last.height, 1080);
  EXPECT_LT(matchingTiles(d.last, 24), 4) << "the extended screen is not the main screen";

  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
  ASSERT_TRUE(wait([&] { return mutterMonitorCount() == 1; })) << "the virtual monitor outlives the cast";
}

}  // namespace
}  // namespace pivra::test
