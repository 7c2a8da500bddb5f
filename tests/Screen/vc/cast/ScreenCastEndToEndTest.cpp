// A whole desktop cast against the scripted receiver on loopback: OPTIONS to TEARDOWN through
// the real session manager and channels, the casting screen's controller grabbing the Xvfb
// desktop (scripts/test-peers.sh), the media stream decoded on the receiver's side, pause and
// resume read back from the RTCP bytes, and a source switch in the middle to the extended
// screen the real virtual-display engine makes (a monitor on Xvfb) and back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "Screen/vc/cast/end_to_end_support.h"
#include "display/virDisplay.h"
#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "platform/codec/h264_decoder.h"
#include "platform/x11/display_backend.h"
#include "protocol/TCPProtocolManager.h"
#include "views/core/LocalizedString.h"
#include "protocol/scratch_config.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/RecordingScreens.h"
#include "support/capture_sink.h"
#include "support/screens/SessionStack.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
using screens::RecordingConnectedScreen;
using screens::RecordingHomeScreen;

// The screens as the window server lists them.
ScreenList onlineScreens() {
  ScreenList out;
  if (auto online = x11::DisplayBackend::shared()->onlineDisplays())
    for (const auto& d : *online) out.push_back(std::make_shared<ScreenModel>(ScreenModel{d.name, d.id}));
  return out;
}

class CastEndToEndTest : public ::testing::Test, protected test::SessionStack {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (Xvfb is started by scripts/test-peers.sh)";
    // The real engine, without a sleep watcher (no logind here) and with its headless alerts.
    display::virDisplay::setSleepWatcherFactory(nullptr);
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
    if (!peer) return;
    if (controller) controller->disconnect();
    runFor(50ms);
    controller.reset();
    stop();
    runFor(50ms);
    display::virDisplay::resetForTesting();
    drainMainQueue();
    display::virDisplay::setSleepWatcherFactory({});
  }
  // Lets time pass in steps, so the capture timer ticks and the sockets keep up in real time.
  void castFor(std::chrono::milliseconds virtualTime) {
    for (auto t = 0ms; t < virtualTime; t += 50ms) {
      clock.advance(50ms);
      runFor(5ms);
    }
  }
  bool wait(const std::function<bool()>& pred) {
    return runUntil(
        [&] {
          clock.advance(10ms);
          return pred();
        },
        10s);
  }
  size_t mediaBytes() const { return peer->bytes(Channel::Media).size(); }
  std::vector<std::string> sessionMethods() const {
    std::vector<std::string> out;
    for (const auto& r : peer->requests())
      if (r.method != "ACTIVE") out.push_back(r.method);
    return out;
  }

  ScratchConfig config;
  ManualClockScope clock;
  NetServiceInfo info;
  EventLog log;
  std::unique_ptr<ReceiverPeer> peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::shared_ptr<FramedChannelHandler> controlPeer = FramedChannelHandler::control();
  std::shared_ptr<RecordingHomeScreen> home;
  std::shared_ptr<RecordingConnectedScreen> screen;
  std::shared_ptr<ScreenCastController> controller;
};

TEST_F(CastEndToEndTest, WholeDesktopCastFromOptionsToTeardown) {
  home->connectSocketIpInput(peer->address());
  ASSERT_TRUE(wait([&] { return !home->results().empty(); }));
  ASSERT_EQ(home->results(), std::vector<int64_t>{0});

  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(wait([&] { return screen->effects().contains("push:0"); })) << "the media channel never came up";
  ASSERT_EQ(info.rtspStatusType(), 2);

  // The connected screen's hand-over.
  auto d = ScreenCastController::applicationDependencies({&info, media, false});
  d.manager = makeSessionPort(m.get());
  d.sound = std::make_shared<FakeSound>(log);
  d.virtualDisplay = makeVirDisplaySwitch();
  controller = ScreenCastController::create(d);
  controller->setScreens(onlineScreens());
  controller->setIsMainScreen(true);
  controller->setCastType(CastTypeDesktop);
  auto view = std::make_shared<FakeView>(log, info);
  controller->viewDidLoad(view);
  controller->setStopScreen([this] {
    log.add("stopScreen");
    screen->handleCastScreenStopped();
  });

  ASSERT_TRUE(wait([&] { return decodeMediaStream(peer->bytes(Channel::Media)).pictures >= 5; }))
      << "no decodable pictures reached the receiver";
  const Decoded first = decodeMediaStream(peer->bytes(Channel::Media));
  EXPECT_GT(first.width, 0);
  EXPECT_GT(first.height, 0);

  // Pause: a state packet with status 4 goes out and the stream stops.
  controller->clickPauseBtn();
  ASSERT_TRUE(wait([&] {
    auto s = statusesSent(*rtcpPeer, peer->newestConnection(Channel::Rtcp));
    return !s.empty() && s.back() == 4;
  }));
  castFor(300ms);  // pictures in flight arrive
  const size_t paused = mediaBytes();
  castFor(1000ms);
  EXPECT_EQ(mediaBytes(), paused) << "nothing is sent while paused";
  EXPECT_FALSE(controller->casting());

  // Resume: status 2, and the stream goes on.
  controller->clickPauseBtn();
  ASSERT_TRUE(wait([&] {
    auto s = statusesSent(*rtcpPeer, peer->newestConnection(Channel::Rtcp));
    return !s.empty() && s.back() == 2;
  }));
  ASSERT_TRUE(wait([&] { return mediaBytes() > paused + 1000; }));

  // A source switch mid-cast to the extended screen the engine makes: the receiver is told
  // nothing, and the stream carries the new display's area (painted orange) from the first
  // grabs on, its bounds read although the casting screen read the display list a moment
  // before.
  const size_t requestsBefore = peer->requests().size() - peer->requests("ACTIVE").size();
  const auto mainBefore = x11::DisplayBackend::shared()->onlineDisplays()->front().bounds;
  CaptureSink capture;
  controller->selectWindow({views::LocalizedString("screencast_display"), std::nullopt, std::nullopt});
  ASSERT_TRUE(wait([&] { return controller->castType() == CastTypeExtendedScreen && controller->casting(); }));
  ASSERT_EQ(controller->screens().size(), 2u);
  const auto virtualBounds = x11::DisplayBackend::shared()->boundsOfDisplay(controller->screens().back()->displayID);
  ASSERT_TRUE(virtualBounds);
  EXPECT_EQ(*virtualBounds, (x11::DisplayRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(controller->windowRect(), (VideoRect{1920, 0, 1920, 1080})) << "the new display's bounds, not zeros";
  fillRoot(1920, 0, 1920, 1080, 0xFF8000);
  const size_t atSwitch = mediaBytes();
  ASSERT_TRUE(wait([&] {
    if (mediaBytes() < atSwitch + 1000) return false;
    auto now = decodeMediaStream(peer->bytes(Channel::Media));
    return now.last && near(rgbAt(*now.last, now.width / 2, now.height / 2), 0xFF8000);
  })) << "the stream shows the extended screen";
  {
    auto shown = decodeMediaStream(peer->bytes(Channel::Media));
    EXPECT_EQ(shown.width, 1920);
    EXPECT_TRUE(savePng(*shown.last, "cast_end_to_end_extended_xvfb"));
  }
  EXPECT_FALSE(capture.contains("window image is null"));
  EXPECT_FALSE(capture.contains("width:0.000000")) << "the encoder is set up for the new display's size";

  controller->selectWindow({views::LocalizedString("screencast_window"), std::nullopt, std::nullopt});
  ASSERT_TRUE(wait([&] { return controller->castType() == CastTypeDesktop && controller->casting(); }));
  EXPECT_EQ(x11::DisplayBackend::shared()->onlineDisplays()->size(), 1u) << "leaving it removes the display";
  EXPECT_EQ(x11::DisplayBackend::shared()->onlineDisplays()->front().bounds, mainBefore);
  const size_t back = mediaBytes();
  ASSERT_TRUE(wait([&] { return mediaBytes() > back + 1000; }));
  EXPECT_EQ(peer->requests().size() - peer->requests("ACTIVE").size(), requestsBefore);

  const Decoded all = decodeMediaStream(peer->bytes(Channel::Media));
  EXPECT_GT(all.pictures, first.pictures + 10) << "the stream stays decodable across pause and switch";

  // The user ends the cast, then closes the session.
  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
  EXPECT_FALSE(screen->onPush());
  EXPECT_EQ(info.rtspStatusType(), 1);
  m->sendDisConnectRTSP();
  ASSERT_TRUE(wait([&] { return !peer->requests("TEARDOWN").empty(); }));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY", "BYE", "TEARDOWN"}))
      << "the moderator grants the cast first";
  EXPECT_EQ(log.count("stopScreen"), 1);
}

}  // namespace
}  // namespace pivra::test
