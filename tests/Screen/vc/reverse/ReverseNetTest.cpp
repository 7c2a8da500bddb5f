// Reverse casting from the connected screen over the real session against the scripted receiver
// on loopback: the connected screen's reverse button asks the session manager, which asks for
// reverse casting and sets it up (DESCRIBE, SETUP, PLAY); the screen opens the reverse window on
// the grant; the real control and live channels connect and greet; the receiver sends real H.264
// on the live channel, the window shows it through the manager's reverse port, and clicks come
// back on the control channel after its greeting. Timers run on the manual clock; the receiver
// answers in real time. A real encoder's stream (the ffmpeg command line's libx264), framed one
// unit per packet or one access unit per packet, is shown picture for picture as ffmpeg itself
// decodes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "Screen/vc/reverse/ReverseSessionPort.h"
#include "Screen/vc/reverse/ui/ReverseScreenViewController.h"
#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "media/video/VideoPlayer.h"
#include "media/video/ffmpeg_h264_fixture.h"
#include "media/video/h264_fixture.h"
#include "protocol/TCPProtocolManager.h"
#include "protocol/TCPProtocolManagerReversePort.h"
#include "protocol/scratch_config.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"

namespace pivra::reverse {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::receiver::Channel;
using test::receiver::ConnectionContext;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;

// 1122334455 = 0x42E576F7: the receiver's SSRC (from its OPTIONS reply), most significant first.
const Bytes kGreeting{0x42, 0xE5, 0x76, 0xF7};

constexpr int kPictures = 8;
constexpr int kSourceWidth = 640;
constexpr int kSourceHeight = 360;

// The receiver's live channel: after the 4-byte greeting, the framed stream, the key packet cut
// into three writes (one read each) so the screen has to reassemble it.
class LiveStreamHandler : public test::receiver::ChannelHandler {
 public:
  explicit LiveStreamHandler(std::vector<Bytes> packets) : packets_(std::move(packets)) {}
  void onData(ConnectionContext& ctx, const Bytes&) override {
    if (sent_ || ctx.received().size() < 4) return;
    sent_ = true;
    const Bytes& key = packets_[0];
    const size_t a = 10, b = key.size() / 2;
    ctx.send(Bytes(key.begin(), key.begin() + a));
    ctx.send(Bytes(key.begin() + a, key.begin() + b));
    ctx.send(Bytes(key.begin() + b, key.end()));
    for (size_t i = 1; i < packets_.size(); ++i) ctx.send(packets_[i]);
  }

 private:
  std::vector<Bytes> packets_;
  bool sent_ = false;
};

std::vector<Bytes> testStreamPackets() {
  auto stream = test::encodeTestStream(kSourceWidth, kSourceHeight, kPictures);
  EXPECT_EQ(stream.accessUnits.size(), static_cast<size_t>(kPictures));
  std::vector<Bytes> packets;
  for (const auto& au : stream.accessUnits) packets.push_back(test::framePacket(au));
  return packets;
}

struct ReverseCase {
  const char* name;
  bool moderator;          // the receiver lists MODERATOR_CONTROL
  int64_t answer;          // its answer to the reverse request
  bool receiverEnds;       // the receiver ends the cast (else the user closes the window)
  std::vector<std::string> methods;
  bool inputGoesBack;
};

void PrintTo(const ReverseCase& c, std::ostream* os) { *os << c.name; }

// The session stack against the receiver, and the connected screen that opens the reverse window.
class ReverseStack : protected test::SessionStack {
 protected:
  void startStack(std::shared_ptr<test::receiver::ChannelHandler> live) {
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer.setChannelHandler(Channel::Control, controlPeer);
    peer.setChannelHandler(Channel::Media, std::move(live));
    build(info);
    // The reverse screen reaches this manager through the installed port, as in the app.
    installReverseSessionPort(m);
  }
  void stopStack() {
    screen.reset();
    test::drainMainQueue();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setReverseSessionPort(nullptr);
    stop();
    test::runFor(50ms);
  }

  // Connects the session and waits for its RTCP greeting.
  void connectSession() {
    m->connectRTSPWithIpBlock(peer.address(), [&](int64_t r) {
      std::lock_guard g(rm);
      results.push_back(r);
    });
    ASSERT_TRUE(test::runUntil([&] {
      std::lock_guard g(rm);
      return !results.empty();
    }));
    {
      std::lock_guard g(rm);
      ASSERT_EQ(results, std::vector<int64_t>{0});
    }
    ASSERT_TRUE(test::runUntil([&] { return !rtcpPeer->frames(1).empty(); }));
  }
  // The connected screen's reverse button: the permission step, then the reverse window.
  void openReverseWindow() {
    ConnectedScreenController::Dependencies d;
    d.session = &info;
    d.manager = makeConnectedSessionPort(m.get());
    screen = std::make_unique<ConnectedViewController>(d, nullptr);
    screen->resize(800, 500);
    screen->viewDidLoad();
    screen->show();
    ASSERT_FALSE(screen->backPlayBtn()->isHidden());
    QTest::mouseClick(screen->backPlayBtn(), Qt::LeftButton);
    ASSERT_TRUE(test::runUntil([&] { return controller() != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller()->window()));
  }

  bool closedByApp(Channel c, int connection) const {
    for (const auto& e : peer.events(c))
      if (e.connection == connection && e.kind == test::receiver::ConnectionEvent::ClosedByApp) return true;
    return false;
  }

  test::ScratchConfig config;
  test::ManualClockScope clock;  // before any timer is made
  NetServiceInfo info;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::shared_ptr<FramedChannelHandler> controlPeer = FramedChannelHandler::control();
  // The connected screen as the home window shows it, over this session.
  std::unique_ptr<ConnectedViewController> screen;
  ReverseScreenWindowController* controller() const { return screen ? screen->reverseScreenWindowController() : nullptr; }
  // The connect results (the block may run again later: kept with the fixture).
  std::mutex rm;
  std::vector<int64_t> results;
};

class ReverseSessionTest : public ::testing::TestWithParam<ReverseCase>, protected ReverseStack {
 protected:
  void SetUp() override { startStack(std::make_shared<LiveStreamHandler>(testStreamPackets())); }
  void TearDown() override { stopStack(); }

  std::vector<std::string> sessionMethods() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) if (r.method != "ACTIVE") out.push_back(r.method);
    return out;
  }
};

TEST_P(ReverseSessionTest, ReceiversPictureIsShownAndClicksGoBackAfterTheGreeting) {
  const ReverseCase& c = GetParam();
  peer.updateState([&](auto& s) {
    s.moderatorControl = c.moderator;
    s.moderatorAnswer = c.answer;
  });

  ASSERT_NO_FATAL_FAILURE(connectSession());
  ASSERT_NO_FATAL_FAILURE(openReverseWindow());
  QPointer<QWidget> window = controller()->window();
  auto* view = controller()->contentViewController();
  // A second click while it is open asks nothing and opens nothing.
  QTest::mouseClick(screen->backPlayBtn(), Qt::LeftButton);

  // The last picture shown means every packet was reassembled and decoded in order.
  const auto& layer = VideoPlayer::sharedManager().displayLayer();
  auto lastShown = [&] {
    auto p = layer->currentPicture();
    return p && test::meanDifferenceToSource(p->pixels.data(), p->stride, p->width, p->height, kPictures - 1,
                                             kSourceWidth, kSourceHeight, true) < 6.0;
  };
  ASSERT_TRUE(test::runUntil(lastShown, 10s));
  test::drainMainQueue();

  EXPECT_EQ(sessionMethods(), c.methods);
  if (c.moderator) {
    const auto mc = peer.requests("MODERATOR_CONTROL");
    ASSERT_EQ(mc.size(), 1u);
    EXPECT_EQ(mc[0].header("controltype"), std::optional<std::string>("2"));
  }
  EXPECT_EQ(info.rtspStatusType(), 3);
  EXPECT_EQ(info.disCastWidth(), 1920);
  // One live connection (on the SETUP reply's port), greeted and nothing else; control greeted.
  EXPECT_EQ(peer.connectionCount(Channel::Media), 1);
  EXPECT_EQ(peer.bytes(Channel::Media), kGreeting);
  ASSERT_TRUE(test::runUntil([&] { return controlPeer->greeting(1) == kGreeting; }));
  // The receiver's buttons only where it takes input.
  EXPECT_EQ(view->buttonWithTag(kButtonHome)->isVisible(), c.inputGoesBack);

  QImage shot = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  shot.save(QStringLiteral("reverse_window_net_%1.png").arg(QString::fromLatin1(c.name)));
  QImage picture = shot.copy(0, 75, 800, 450);
  EXPECT_LT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, kPictures - 1,
                                         kSourceWidth, kSourceHeight), 8.0);
  EXPECT_LT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, kPictures - 1,
                                         kSourceWidth, kSourceHeight, true), 8.0);
  EXPECT_GT(test::meanDifferenceToSource(picture.constBits(), picture.bytesPerLine(), 800, 450, kPictures - 2,
                                         kSourceWidth, kSourceHeight, true), 8.0);

  // A left click in the picture's middle: press and release at receiver pixel (960, 540).
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(400, 300));
  if (c.inputGoesBack) {
    ASSERT_TRUE(test::runUntil([&] { return controlPeer->frames(1).size() >= 2; }));
    EXPECT_EQ(controlPeer->frames(1), (std::vector<Bytes>{{0x01, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C},
                                                          {0x01, 0x00, 0x01, 0x00, 0x03, 0xC0, 0x02, 0x1C}}));
  } else {
    test::runFor(150ms);
    EXPECT_TRUE(controlPeer->frames(1).empty());
  }
  EXPECT_TRUE(controlPeer->rest(1).empty());
  EXPECT_EQ(controlPeer->greeting(1), kGreeting);

  // The end of the reverse cast: BYE, the control and live channels closed, the window gone.
  if (c.receiverEnds) {
    // The receiver's state packet with status 1 (connected, nothing cast), asking for a reply.
    // With byte 4 = 0 it would repeat the packet this sender sent when the session opened, and
    // be taken for the receiver's echo of it.
    const Bytes p{kGreeting[0], kGreeting[1], kGreeting[2], kGreeting[3], 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(peer.push(Channel::Rtcp, p));
    ASSERT_TRUE(test::runUntil([&] { return !window || !window->isVisible(); }));
  } else {
    window->close();
  }
  ASSERT_TRUE(test::runUntil([&] { return peer.requests("BYE").size() >= 1; }));
  EXPECT_TRUE(test::runUntil([&] { return closedByApp(Channel::Media, 1); }));
  EXPECT_TRUE(test::runUntil([&] { return closedByApp(Channel::Control, 1); }));
  // One end, one BYE: the receiver's end is the session manager's to answer, the window's close
  // then sends nothing more.
  test::runFor(300ms);
  EXPECT_EQ(peer.requests("BYE").size(), 1u);
  EXPECT_EQ(info.rtspStatusType(), 1);
  EXPECT_TRUE(!window || !window->isVisible());
  EXPECT_EQ(controller(), nullptr) << "the connected screen let the window go";
  EXPECT_FALSE(screen->controller().reverseWindowOpen());
  EXPECT_EQ(ReverseScreenCore::current(), nullptr);
  // The session itself stays open.
  EXPECT_TRUE(peer.requests("TEARDOWN").empty());
}

INSTANTIATE_TEST_SUITE_P(
    RealSession, ReverseSessionTest,
    ::testing::Values(
        ReverseCase{"granted", true, 1, false, {"OPTIONS", "MODERATOR_CONTROL", "DESCRIBE", "SETUP", "PLAY"}, true},
        ReverseCase{"noModerator", false, 1, true, {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}, true},
        ReverseCase{"noRemoteControl", true, 4, false,
                    {"OPTIONS", "MODERATOR_CONTROL", "DESCRIBE", "SETUP", "PLAY"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a real encoder's stream, as the window shows it -----------------------------------

// The receiver's live channel for the stream test: greeted, it sends nothing of its own; the
// test pushes each packet when the window has shown the picture before.
class SilentLiveChannel : public test::receiver::ChannelHandler {
 public:
  void onData(ConnectionContext&, const Bytes&) override {}
};

// How the receiver's encoder cuts a picture into slices (one or four), and how the receiver
// cuts its stream into packets (a packet may complete several pictures, or a part of one).
struct StreamCase {
  int slices;
  test::Framing framing;
};

std::string streamCaseName(const StreamCase& c) {
  return test::framingName(c.framing) + (c.slices == 1 ? "" : "FourSlices");
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << streamCaseName(c); }

class ReverseStreamTest : public ::testing::TestWithParam<StreamCase>, protected ReverseStack {
 protected:
  void SetUp() override { startStack(std::make_shared<SilentLiveChannel>()); }
  void TearDown() override { stopStack(); }
};

// The worst PSNR over a grid of `cols` x `rows` regions of two luma pictures of the reference's
// size: a tear or a smear in one part of the picture shows there even when the whole is close.
double worstRegionPsnr(const Bytes& a, const Bytes& b, int cols = 8, int rows = 6) {
  const int w = test::FfmpegFixture::kTileWidth, h = test::FfmpegFixture::kTileHeight;
  double worst = 99;
  for (int ry = 0; ry < rows; ++ry)
    for (int rx = 0; rx < cols; ++rx) {
      Bytes ra, rb;
      for (int y = ry * h / rows; y < (ry + 1) * h / rows; ++y)
        for (int x = rx * w / cols; x < (rx + 1) * w / cols; ++x) {
          ra.push_back(a[size_t(y) * w + x]);
          rb.push_back(b[size_t(y) * w + x]);
        }
      worst = std::min(worst, test::psnr(ra, rb));
    }
  return worst;
}

TEST_P(ReverseStreamTest, TheWindowShowsEachPictureAsFfmpegDecodesIt) {
  const auto& fixture = test::ffmpegFixture(GetParam().slices);
  ASSERT_TRUE(fixture) << "ffmpeg could not make the stream";
  const auto cut = test::cutStream(fixture->stream, GetParam().framing);
  ASSERT_EQ(fixture->reference.size(), 120u);

  ASSERT_NO_FATAL_FAILURE(connectSession());
  ASSERT_NO_FATAL_FAILURE(openReverseWindow());
  QPointer<QWidget> window = controller()->window();
  auto* view = controller()->contentViewController();
  ASSERT_TRUE(test::runUntil([&] { return peer.bytes(Channel::Media) == kGreeting; })) << "the live channel's greeting";

  const auto& layer = VideoPlayer::sharedManager().displayLayer();
  ArgbPicturePtr shown = layer->currentPicture();
  int pictures = 0;
  double worstWhole = 99, worstRegion = 99;
  int worstAt = -1;
  for (size_t i = 0; i < cut.payloads.size(); ++i) {
    ASSERT_TRUE(peer.push(Channel::Media, test::framePacket(cut.payloads[i])));
    if (cut.completes[i] == 0) continue;
    // The packet that completes pictures: the window shows the last of them, which is right
    // only when those before it in the packet were decoded too (it is predicted from them).
    pictures += cut.completes[i];
    const int picture = pictures - 1;
    if (!test::runUntil([&] { return layer->currentPicture() != shown; }, 10s)) {
      ADD_FAILURE() << "picture " << picture << " of " << fixture->reference.size() << " is never shown ("
                    << streamCaseName(GetParam()) << ")";
      break;
    }
    shown = layer->currentPicture();
    test::drainMainQueue();
    QImage shot = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRect r = view->pictureRect().toRect();
    ASSERT_EQ(r, QRect(0, 75, 800, 450));
    const QImage area = shot.copy(r);
    const Bytes tiles = test::tilesOfShownPicture(area.constBits(), area.bytesPerLine(), area.width(), area.height());
    const Bytes& reference = fixture->reference[static_cast<size_t>(picture)];
    const double whole = test::psnr(tiles, reference);
    const double region = worstRegionPsnr(tiles, reference);
    if (region < worstRegion) worstAt = picture;
    worstWhole = std::min(worstWhole, whole);
    worstRegion = std::min(worstRegion, region);
    if (picture == 60 || picture == 61) {
      shot.save(QStringLiteral("reverse_window_ffmpeg_stream_%1.png").arg(QString::fromStdString(streamCaseName(GetParam()))));
    }
  }
  EXPECT_EQ(pictures, 120);
  // Neighbouring pictures of the stream lie about 28 dB apart: each shown picture is its own.
  EXPECT_GT(worstWhole, 40.0) << "picture " << worstAt;
  EXPECT_GT(worstRegion, 32.0) << "picture " << worstAt;
  EXPECT_EQ(controller()->contentViewController()->core()->droppedUnits(), 0u);
  window->close();
  ASSERT_TRUE(test::runUntil([&] { return peer.requests("BYE").size() >= 1; }));
}

// The picture in four slices, one slice a packet: each picture is shown whole once its last
// slice is in.
INSTANTIATE_TEST_SUITE_P(Framings, ReverseStreamTest,
                         ::testing::Values(StreamCase{1, test::Framing::OneUnitPerPacket},
                                           StreamCase{1, test::Framing::AccessUnits},
                                           StreamCase{1, test::Framing::TwoPicturesPerPacket},
                                           StreamCase{1, test::Framing::UnitsInThrees},
                                           StreamCase{4, test::Framing::OneUnitPerPacket}),
                         [](const auto& info) { return streamCaseName(info.param); });

}  // namespace
}  // namespace pivra::reverse
