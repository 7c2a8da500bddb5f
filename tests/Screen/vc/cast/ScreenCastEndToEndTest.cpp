// A whole desktop cast against the scripted receiver on loopback: OPTIONS to TEARDOWN through
// the real session manager and channels, the connected screen's controller asking the
// moderator (who waits, then grants) and handing over to the casting screen's controller, which
// grabs the Xvfb desktop (scripts/test-peers.sh); the media stream decoded on the receiver's
// side, pause and
// resume read back from the RTCP bytes, and a source switch in the middle to the extended
// screen the real virtual-display engine makes (a monitor on Xvfb) and back. A media channel
// the receiver cuts mid-cast comes back with parameter sets and a key picture first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Screen/vc/cast/cast_end_to_end_fixture.h"
#include "Screen/vc/connected/ConnectedScreenController.h"
#include "platform/codec/h264_test_decoder.h"
#include "platform/x11/display_backend.h"
#include "support/capture_sink.h"
#include "views/core/LocalizedString.h"

namespace pivra::test {
namespace {

using receiver::Answer;
namespace replies = receiver::replies;

// The connected screen's hand-over, as the Qt view makes it: the casting screen's controller
// over the real pipeline, the stack's media channel and session manager, the real virtual
// display bridge, with recording sound devices and view.
class HandOver : public ConnectedCastScreen {
 public:
  std::function<void(const CastSource&, std::function<void()>)> push;
  void pushCastScreen(const CastSource& source, std::function<void()> stopScreen) override {
    push(source, std::move(stopScreen));
  }
};

class CastEndToEndTest : public CastEndToEndFixture {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (Xvfb is started by scripts/test-peers.sh)";
    startSession();
    auto handOver = std::make_shared<HandOver>();
    handOver->push = [this](const CastSource& source, std::function<void()> stopScreen) {
      log.add("push:" + std::to_string(source.castType));
      auto d = ScreenCastController::applicationDependencies({&info, media, false});
      d.manager = makeSessionPort(m.get());
      d.sound = std::make_shared<FakeSound>(log);
      d.virtualDisplay = makeVirDisplaySwitch();
      controller = ScreenCastController::create(d);
      controller->setCastSource(source);
      controller->setStopScreen([this, stopScreen] {
        log.add("stopScreen");
        stopScreen();
      });
      view = std::make_shared<FakeView>(log, info);
      controller->viewDidLoad(view);
    };
    // Registered after the recording screen's, so the session manager's blocks are its own.
    ConnectedScreenController::Dependencies c;
    c.session = &info;
    c.manager = makeConnectedSessionPort(m.get());
    c.systemScreens = onlineScreens;
    c.castScreen = handOver;
    connected = ConnectedScreenController::create(c);
    connected->viewDidLoad(nullptr);
  }
  void TearDown() override {
    CastEndToEndFixture::TearDown();
    connected.reset();
  }

  std::shared_ptr<ConnectedScreenController> connected;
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
  connected->clickWindowPlay();
  ASSERT_TRUE(wait([&] { return log.count("push:0") == 1; })) << "the media channel never came up";
  ASSERT_EQ(info.rtspStatusType(), 2);
  EXPECT_TRUE(connected->onPush());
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
  const size_t paused = quietMediaBytes();  // pictures grabbed before the pause have arrived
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
  EXPECT_FALSE(connected->onPush());
  EXPECT_EQ(info.rtspStatusType(), 1);
  EXPECT_EQ(log.count("push:0"), 1) << "one casting screen for the cast";
  m->sendDisConnectRTSP();
  ASSERT_TRUE(wait([&] { return !peer->requests("TEARDOWN").empty(); }));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY", "BYE", "TEARDOWN"}))
      << "the moderator grants the cast first";
  EXPECT_EQ(log.count("stopScreen"), 1);
}

// The picture packets of a media stream, in order: each unit's type, and whether it begins a
// picture (a slice whose first macroblock is 0). Read without decoding.
struct PictureUnit {
  int type = 0;
  bool startsPicture = false;
};
std::vector<PictureUnit> pictureUnits(const Bytes& stream) {
  std::vector<PictureUnit> out;
  for (const auto& p : splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || p.payload.empty()) continue;
    const int type = p.payload[0] & 0x1F;
    out.push_back({type, (type == 1 || type == 5) && p.payload.size() > 1 && (p.payload[1] & 0x80)});
  }
  return out;
}
int pictureCount(const Bytes& stream) {
  const auto units = pictureUnits(stream);
  return static_cast<int>(std::count_if(units.begin(), units.end(), [](const PictureUnit& u) { return u.startsPicture; }));
}

TEST_F(CastEndToEndTest, AMediaReconnectionStartsWithParameterSetsAndAKeyPicture) {
  home->connectSocketIpInput(peer->address());
  ASSERT_TRUE(wait([&] { return !home->results().empty(); }));
  ASSERT_EQ(home->results(), std::vector<int64_t>{0});
  connected->clickWindowPlay();
  ASSERT_TRUE(wait([&] { return log.count("push:0") == 1; })) << "the media channel never came up";
  ASSERT_TRUE(wait([&] { return pictureCount(peer->bytes(Channel::Media, 1)) >= 10; }, 30s));

  // The receiver cuts the media channel; the sender connects again while it casts, and more
  // than a second of pictures reaches it there.
  peer->reset(Channel::Media);
  ASSERT_TRUE(wait([&] {
    return peer->connectionCount(Channel::Media) == 2 && pictureCount(peer->bytes(Channel::Media, 2)) >= 30;
  }, 30s)) << "the media channel did not come back with pictures";

  const Bytes second = peer->bytes(Channel::Media, 2);
  const auto units = pictureUnits(second);
  const auto firstSlice = std::find_if(units.begin(), units.end(), [](const PictureUnit& u) { return u.type == 1 || u.type == 5; });
  ASSERT_NE(firstSlice, units.end());
  EXPECT_EQ(firstSlice->type, 5) << "the first picture on the new connection is a key picture";
  auto before = [&](int type) {
    return std::find_if(units.begin(), firstSlice, [&](const PictureUnit& u) { return u.type == type; }) != firstSlice;
  };
  EXPECT_TRUE(before(7)) << "an SPS comes before it";
  EXPECT_TRUE(before(8)) << "a PPS comes before it";
  // The receiver decodes the new connection from its first byte: every picture on it.
  H264TestDecoder decoder;
  for (const auto& p : splitMediaStream(second))
    if (p.header.kind == MediaPacketKindPicture) decoder.pushNal(p.payload);
  const DecodeResult d = decoder.decodeAll();
  EXPECT_EQ(d.frames, pictureCount(second)) << "pictures on the new connection that do not decode";
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(info.rtspStatusType(), 2);
  EXPECT_EQ(log.count("push:0"), 1) << "the cast goes on; no second casting screen";

  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
}

}  // namespace
}  // namespace pivra::test
