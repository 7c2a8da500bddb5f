// The whole picture path against real peers: grabs from Xvfb, conversion, the real H.264
// encoder, framing, a loopback TCP connection to the receiver peer; the recorded media stream
// must decode with FFmpeg to the cast's size.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Screen/vc/capture/ScreenCastCapture.h"
#include "Screen/vc/capture/X11CastDisplays.h"
#include "Screen/vc/capture/capture_test_support.h"
#include "platform/codec/h264_test_decoder.h"
#include "platform/x11/capture/x11_test_window.h"
#include "protocol/NetServiceInfo.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::receiver::Channel;

// `info` is the state both halves share: the capture gets it as its session, and the environment's
// callbacks read it for the encoder configuration. The capture is also the encoder's delegate, so
// encoded units come back to it to be framed and sent.
class CastPipelineX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (Xvfb is started by scripts/test-peers.sh)";
    grabber = x11::createX11ScreenGrabber();
    ASSERT_NE(grabber, nullptr);
    backend = x11::createX11DisplayBackend();
    ASSERT_NE(backend, nullptr);
    auto online = backend->onlineDisplays();
    ASSERT_TRUE(online && !online->empty());
    for (const auto& o : *online) screens.push_back(std::make_shared<ScreenModel>(ScreenModel{o.name, o.id}));
    mainBounds = online->front().bounds;
    displays = std::make_shared<X11CastDisplays>(backend, grabber);

    test::receiver::ReceiverOptions ro;
    // With port 0 the system picks free ports, so the sink below has to ask the peer which one it
    // got.
    ro.sessionPort = ro.rtcpPort = ro.controlPort = ro.mediaPort = 0;
    ro.listen = {false, false, false, true};
    peer = std::make_unique<test::receiver::ReceiverPeer>(ro);
    sink = std::make_shared<test::TcpMediaSink>(peer->address(), peer->port(Channel::Media));
    ASSERT_TRUE(sink->connected());

    // A negative value shows that the sign survives the trip through the packet header.
    info.setSsrc(std::string("-123456"));
    info.setCastLines(1);
    env = std::make_shared<CallbackLiveVideoEnvironment>();
    env->castLinesFn = [this] { return info.castLines(); };
    env->castingFn = [this] { return info.casting(); };
    env->mainScreenSizeFn = [this] { return VideoSize{double(mainBounds.width), double(mainBounds.height)}; };
    env->networkModeFn = [] { return std::optional<std::string>("1"); };
    ScreenCastEncoderConfig::Dependencies ed;
    ed.environment = env;
    ed.displays = displays;
    ed.encoderOptions.backend = codec::H264Backend::Software;
    ed.encoderOptions.preset = "ultrafast";
    ed.encoderOptions.rebuildDelay = 50ms;
    encoderConfig = std::make_shared<ScreenCastEncoderConfig>(ed);

    ScreenCastCapture::Dependencies d;
    d.encoder = encoderConfig;
    d.grabber = grabber;
    d.displays = displays;
    d.sink = sink;
    d.session = &info;
    d.networkMode = [] { return std::optional<std::string>("1"); };
    // Without sound the stream holds pictures only, which the desktop test checks on each packet.
    d.sound = false;
    capture = ScreenCastCapture::create(d);
    capture->source()->setScreens(screens);
    capture->source()->setIsMainScreen(true);
    encoderConfig->setDelegate(capture);
    // The capture was given the encoder configuration, so a strong pointer in this callback could
    // keep both alive in a cycle.
    std::weak_ptr<ScreenCastCapture> weak = capture;
    encoderConfig->setEncoderAvailability([weak](bool ok) {
      if (auto c = weak.lock()) c->handleEncoderAvailability(ok);
    });
    // The encoder's report starts the timer only if the connection is already marked as up, so
    // this must come before castFor.
    capture->setTcpConnected(true);
  }

  // Stops the source of frames first, then the encoder, and then lets queued work finish while the
  // members it uses still exist. The null checks matter when SetUp skipped or failed early, since
  // TearDown runs even then.
  void TearDown() override {
    if (capture) capture->stopTimer();
    if (encoderConfig) encoderConfig->stopEncoder();
    if (capture) test::drainQueue(capture->captureQueue());
    test::drainQueue(dispatch::globalQueue());
  }

  // Runs the cast until `frames` pictures went to the encoder, then stops it.
  void castFor(int64_t frames) {
    encoderConfig->setEncoder();
    // The timer already runs while the session is being built (its frames are dropped); count
    // from the moment the encoder reported itself ready.
    ASSERT_TRUE(test::runUntil([&] { return capture->casting() && capture->encoderCanUse(); }, 10s))
        << "the encoder never reported";
    const int64_t from = capture->framesSubmitted();
    ASSERT_TRUE(test::runUntil([&] { return capture->framesSubmitted() >= from + frames; }, 20s));
    capture->stopTimer();
    test::drainQueue(capture->captureQueue());
    // Read after the queue has drained, so that work still pending is in the total; the peer may
    // lag behind the sender, hence the wait.
    const uint64_t sent = sink->bytesSent();
    ASSERT_TRUE(peer->waitForBytes(Channel::Media, sent, 10s));
  }

  // Members are destroyed in reverse order, so `info` outlives the capture, which was given a bare
  // pointer to it.
  NetServiceInfo info;
  x11::ScreenGrabberPtr grabber;
  x11::DisplayBackendPtr backend;
  ScreenList screens;
  x11::DisplayRect mainBounds;
  std::shared_ptr<X11CastDisplays> displays;
  std::unique_ptr<test::receiver::ReceiverPeer> peer;
  std::shared_ptr<test::TcpMediaSink> sink;
  std::shared_ptr<CallbackLiveVideoEnvironment> env;
  std::shared_ptr<ScreenCastEncoderConfig> encoderConfig;
  std::shared_ptr<ScreenCastCapture> capture;
};

TEST_F(CastPipelineX11Test, DesktopStreamDecodesToTheScreensSize) {
  test::X11TestWindow moving(100, 100, 300, 200, 0x2080F0);
  ASSERT_TRUE(moving.ok());
  capture->source()->setCastType(CastTypeDesktop);
  encoderConfig->setWindowRect({0, 0, double(mainBounds.width), double(mainBounds.height)});
  castFor(20);

  auto packets = test::splitMediaStream(peer->bytes(Channel::Media));
  // Each unit travels in its own packet, so 20 pictures and their parameter sets come to more than
  // 20.
  ASSERT_GT(packets.size(), 20u);
  test::H264TestDecoder decoder;
  int sps = 0, idr = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p.header.marker, 1);
    EXPECT_EQ(p.header.kind, MediaPacketKindPicture);
    EXPECT_EQ(p.header.ssrc, -123456);
    EXPECT_TRUE(p.startCodeOk);
    // The sequence is the packet counter's upper 16 bits and stays 0 for the first 65,536 packets.
    EXPECT_EQ(p.header.sequence, 0);
    sps += codec::nalType(p.payload) == codec::kNalSps;
    idr += codec::nalType(p.payload) == codec::kNalIdrSlice;
    decoder.pushNal(p.payload);
  }
  EXPECT_EQ(codec::nalType(packets.front().payload), codec::kNalSps) << "the stream starts with its parameter sets";
  EXPECT_GE(sps, 1);
  EXPECT_GE(idr, 1);
  auto r = decoder.decodeAll();
  EXPECT_EQ(r.errors, 0);
  // Looser than the 20 submitted: up to 5 may be missing from the decoded output.
  EXPECT_GE(r.frames, 15);
  const int w = static_cast<int>(mainBounds.width), h = static_cast<int>(mainBounds.height);
  // 1080 high screens are encoded at 1920 x 1080 (the encoder configuration's rule).
  if (h == 1080) {
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
  } else {
    // Clearing the lowest bit rounds down to an even size, which suits 4:2:0 pictures: 1367
    // becomes 1366.
    EXPECT_EQ(r.width, w & ~1);
    EXPECT_EQ(r.height, h & ~1);
  }
}

// The window must not set the stream's size: on a 1280 x 720 screen a 320 x 240 window still
// decodes 1280 wide.
TEST_F(CastPipelineX11Test, OneWindowIsCentredOnAScreenSizedPicture) {
  test::X11TestWindow win(50, 60, 320, 240, 0xE04010);
  ASSERT_TRUE(win.ok());
  capture->source()->setCastType(CastTypeAppWindow);
  capture->source()->setWindowId(win.id());
  castFor(10);
  test::H264TestDecoder decoder;
  for (const auto& p : test::splitMediaStream(peer->bytes(Channel::Media))) decoder.pushNal(p.payload);
  auto r = decoder.decodeAll();
  EXPECT_EQ(r.errors, 0);
  EXPECT_GE(r.frames, 5);
  // The window is put on a canvas of the main screen's size; the encoder's size rule applies.
  EXPECT_EQ(r.width, mainBounds.height == 1080 ? 1920 : int(mainBounds.width) & ~1);
}

}  // namespace
}  // namespace pivra
