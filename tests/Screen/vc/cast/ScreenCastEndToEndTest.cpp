// A whole desktop cast against the scripted receiver on loopback: OPTIONS to TEARDOWN through
// the real session manager and channels, the connected screen's controller asking the
// moderator (who waits, then grants) and handing over to the casting screen's controller, which
// grabs the Xvfb desktop (scripts/test-peers.sh); the media stream decoded on the receiver's
// side, pause and resume read back from the RTCP bytes, and a source switch in the middle.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "Screen/vc/connected/ConnectedScreenController.h"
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
#include "support/screens/SessionStack.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
using receiver::Answer;
using screens::RecordingHomeScreen;
namespace replies = receiver::replies;

// The bridge's answer at once: the screens that are there (the main one twice when alone).
class ImmediateDisplays : public CastDisplaySwitch {
 public:
  explicit ImmediateDisplays(EventLog& log) : log_(log) {}
  void createXXWithSize(double, double, ScreenListBlock block) override {
    log_.add("create");
    auto s = screens();
    if (s.size() == 1) s.push_back(s.front());
    dispatch::mainQueue()->async([block, s] { block(s); });
  }
  void deleteDisplayWithBlock(ScreenListBlock block) override {
    log_.add("delete");
    auto s = screens();
    dispatch::mainQueue()->async([block, s] { block(s); });
  }
  static ScreenList screens() {
    ScreenList out;
    if (auto online = x11::DisplayBackend::shared()->onlineDisplays())
      for (const auto& d : *online) out.push_back(std::make_shared<ScreenModel>(ScreenModel{d.name, d.id}));
    return out;
  }

 private:
  EventLog& log_;
};

struct Decoded {
  int pictures = 0;
  int pictureUnits = 0;
  int width = 0, height = 0;
};

// The receiver's side of the media stream: packets split, NAL units gathered into access units
// (parameter sets go with the picture that follows) and decoded.
Decoded decodeMediaStream(const Bytes& stream) {
  Decoded out;
  auto decoder = codec::openH264Decoder({});
  if (!decoder.decoder) return out;
  Bytes unit;
  for (const auto& p : splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || !p.startCodeOk || p.payload.empty()) continue;
    ++out.pictureUnits;
    unit.insert(unit.end(), std::begin(kMediaStartCode), std::end(kMediaStartCode));
    unit.insert(unit.end(), p.payload.begin(), p.payload.end());
    const int type = p.payload[0] & 0x1F;
    if (type != 1 && type != 5) continue;  // not a slice yet
    auto r = decoder.decoder->decode(unit);
    unit.clear();
    if (r.status == codec::H264DecodeStatus::Picture && r.picture) {
      ++out.pictures;
      out.width = r.picture->width();
      out.height = r.picture->height();
    }
  }
  return out;
}

// Session status bytes of the state packets this sender wrote on the RTCP channel.
std::vector<int> statusesSent(const FramedChannelHandler& rtcp, int connection) {
  std::vector<int> out;
  for (const auto& f : rtcp.frames(connection))
    if (f.size() >= 6) out.push_back(f[5]);
  return out;
}

// The connected screen's hand-over: the casting screen's controller over the real pipeline, the
// stack's media channel and session manager, with recording sound devices and view.
class HandOver : public ConnectedCastScreen {
 public:
  std::function<void(const CastSource&, std::function<void()>)> push;
  void pushCastScreen(const CastSource& source, std::function<void()> stopScreen) override {
    push(source, std::move(stopScreen));
  }
};

class CastEndToEndTest : public ::testing::Test, protected test::SessionStack {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (Xvfb is started by scripts/test-peers.sh)";
    peer = std::make_unique<ReceiverPeer>();
    peer->setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer->setChannelHandler(Channel::Control, controlPeer);
    build(info);
    home = RecordingHomeScreen::create(*m);
    home->viewDidLoad();
    auto handOver = std::make_shared<HandOver>();
    handOver->push = [this](const CastSource& source, std::function<void()> stopScreen) {
      log.add("push:" + std::to_string(source.castType));
      auto d = ScreenCastController::applicationDependencies({&info, media, false});
      d.manager = makeSessionPort(m.get());
      d.sound = std::make_shared<FakeSound>(log);
      d.virtualDisplay = std::make_shared<ImmediateDisplays>(log);
      controller = ScreenCastController::create(d);
      controller->setCastSource(source);
      controller->setStopScreen([this, stopScreen] {
        log.add("stopScreen");
        stopScreen();
      });
      controller->viewDidLoad(std::make_shared<FakeView>(log, info));
    };
    ConnectedScreenController::Dependencies c;
    c.session = &info;
    c.manager = makeConnectedSessionPort(m.get());
    c.systemScreens = [] { return ImmediateDisplays::screens(); };
    c.castScreen = handOver;
    screen = ConnectedScreenController::create(c);
    screen->viewDidLoad(nullptr);
  }
  void TearDown() override {
    if (!peer) return;
    if (controller) controller->disconnect();
    runFor(50ms);
    controller.reset();
    stop();
    runFor(50ms);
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
  std::shared_ptr<ConnectedScreenController> screen;
  std::shared_ptr<ScreenCastController> controller;
};

TEST_F(CastEndToEndTest, WholeDesktopCastFromOptionsToTeardown) {
  home->connectSocketIpInput(peer->address());
  ASSERT_TRUE(wait([&] { return !home->results().empty(); }));
  ASSERT_EQ(home->results(), std::vector<int64_t>{0});

  // The moderator asks to wait, then grants, as two replies to the one request.
  auto reply = [](int64_t answer) {
    return Answer::text([answer](const receiver::SessionRequest& r, const receiver::ReceiverState&,
                                 const receiver::ReplyContext&) { return replies::moderatorControl(r.cseq, answer, 0); });
  };
  Answer waitThenGrant = reply(2);
  waitThenGrant.then(reply(1).after(300ms));
  peer->answerNext("MODERATOR_CONTROL", waitThenGrant);
  screen->clickWindowPlay();
  ASSERT_TRUE(wait([&] { return log.count("push:0") == 1; })) << "the media channel never came up";
  ASSERT_EQ(info.rtspStatusType(), 2);
  EXPECT_TRUE(screen->onPush());
  const auto announce = peer->requests("ANNOUNCE");
  ASSERT_EQ(announce.size(), 1u);
  const auto main = x11::DisplayBackend::shared()->onlineDisplays()->front().bounds;
  EXPECT_NE(announce[0].raw.find("Width=integer:" + std::to_string(main.width) + "\r\n"), std::string::npos);
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->castType(), CastTypeDesktop);
  EXPECT_TRUE(controller->isMainScreen());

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

  // A source switch mid-cast: the receiver is told nothing, the stream carries on.
  const size_t requestsBefore = peer->requests().size() - peer->requests("ACTIVE").size();
  controller->selectWindow({views::LocalizedString("screencast_display"), std::nullopt, std::nullopt});
  ASSERT_TRUE(wait([&] { return controller->castType() == CastTypeExtendedScreen && controller->casting(); }));
  const size_t atSwitch = mediaBytes();
  ASSERT_TRUE(wait([&] { return mediaBytes() > atSwitch + 1000; }));
  controller->selectWindow({views::LocalizedString("screencast_window"), std::nullopt, std::nullopt});
  ASSERT_TRUE(wait([&] { return controller->castType() == CastTypeDesktop && controller->casting(); }));
  const size_t back = mediaBytes();
  ASSERT_TRUE(wait([&] { return mediaBytes() > back + 1000; }));
  EXPECT_EQ(peer->requests().size() - peer->requests("ACTIVE").size(), requestsBefore);
  EXPECT_EQ(log.count("create"), 1);

  const Decoded all = decodeMediaStream(peer->bytes(Channel::Media));
  EXPECT_GT(all.pictures, first.pictures + 10) << "the stream stays decodable across pause and switch";

  // The user ends the cast, then closes the session.
  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
  EXPECT_FALSE(screen->onPush());
  EXPECT_EQ(info.rtspStatusType(), 1);
  EXPECT_EQ(log.count("push:0"), 1) << "one casting screen for the cast";
  m->sendDisConnectRTSP();
  ASSERT_TRUE(wait([&] { return !peer->requests("TEARDOWN").empty(); }));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY", "BYE", "TEARDOWN"}))
      << "the moderator grants the cast first";
  EXPECT_EQ(log.count("stopScreen"), 1);
}

}  // namespace
}  // namespace pivra::test
