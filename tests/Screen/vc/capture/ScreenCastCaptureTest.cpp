// The capture pipeline without a window server: packet framing, the order of a key picture's
// units, the pacing of the 300 Hz timer in virtual time, the send-buffer level skip, the pointer
// overlay, the conversion and the window canvas, and when sound is sent.

#include <gtest/gtest.h>

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "Screen/vc/capture/CapturePacing.h"
#include "Screen/vc/capture/FrameConversion.h"
#include "Screen/vc/capture/MediaPacket.h"
#include "Screen/vc/capture/PointerOverlay.h"
#include "Screen/vc/capture/ScreenCastCapture.h"
#include "Screen/vc/capture/capture_test_support.h"
#include "Utils/Coder/h264Encoder/HardwareVideoEncoder.h"
#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"
#include "platform/codec/h264_test_decoder.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::ParsedPacket;

// ---- framing ----------------------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  size_t payload;
  bool video;
  // Only the upper 16 bits of the low 32 reach the packet, as its sequence: 65,535 gives 0 and
  // 65,536 gives 1.
  int64_t counter;
  // The whole packet: 16 bytes of header, 4 of start code for a picture, then the payload, so 1000
  // bytes of picture become 1020 and 300 of sound become 316.
  size_t size;
  uint8_t kind;
  // What the length field holds: the payload plus a picture's start code, without the header. 1000
  // bytes of picture give 1004, 300 of sound give 300.
  uint32_t length;
  uint16_t sequence;
};

TEST(MediaPacketTest, HeaderBytesAsTheReceiverReadsThem) {
  const HeaderCase cases[] = {
      {"1000-byte NAL", 1000, true, 0, 1020, 2, 1004, 0},
      {"300-byte AAC", 300, false, 0, 316, 1, 300, 0},
      {"last of the first 65,536", 10, true, 65535, 30, 2, 14, 0},
      {"counter 65,536", 10, true, 65536, 30, 2, 14, 1},
      {"counter high half 0xABCD", 1, false, 0xABCD1234, 17, 1, 1, 0xABCD},
      {"empty sound", 0, false, 3, 16, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.payload);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats; a long payload
    // shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint64_t seconds = 1'700'000'123;
    Bytes p = buildMediaPacket(payload, c.video, c.counter, seconds, 0x01020304);
    ASSERT_EQ(p.size(), c.size);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], c.kind);
    EXPECT_EQ((p[2] << 8) | p[3], c.sequence);
    // 1,700,000,123,000 ms does not fit 32 bits; what is left is 3,488,041,080, and the packet
    // carries only that.
    const uint32_t t = static_cast<uint32_t>(seconds * 1000);  // modulo 2^32
    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8),
              (Bytes{uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)}));
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16),
              (Bytes{uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8), uint8_t(c.length)}));
    const size_t body = c.video ? 20 : 16;
    if (c.video) {
      EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 20), (Bytes{0, 0, 0, 1}));
    }
    EXPECT_EQ(Bytes(p.begin() + static_cast<std::ptrdiff_t>(body), p.end()), payload);
  }
}

// Spelt out by hand, apart from the arithmetic above: 1000 + 4 is 0x3EC, and 300, with no start
// code to add, is 0x12C.
TEST(MediaPacketTest, ThousandByteNalGivesTheDocumentedBytes) {
  Bytes p = buildMediaPacket(Bytes(1000, 0x41), true, 0, 0, 0);
  ASSERT_EQ(p.size(), 1020u);
  EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{0x00, 0x00, 0x03, 0xEC, 0x00, 0x00, 0x00, 0x01}));
  Bytes s = buildMediaPacket(Bytes(300, 0x42), false, 0, 0, 0);
  ASSERT_EQ(s.size(), 316u);
  EXPECT_EQ(Bytes(s.begin() + 12, s.begin() + 16), (Bytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(s[1], 1);
}

TEST(MediaPacketTest, SsrcComesFromTheSessionClampedToInt32) {
  // Values past either end of int32 stop at that end instead of wrapping, and text that is no
  // number gives 0. 12345 is 0x3039; -2 is sent in two's complement.
  const std::pair<const char*, Bytes> cases[] = {
      {"12345", {0x00, 0x00, 0x30, 0x39}},
      {"99999999999", {0x7F, 0xFF, 0xFF, 0xFF}},
      {"-99999999999", {0x80, 0x00, 0x00, 0x00}},
      {"-2", {0xFF, 0xFF, 0xFF, 0xFE}},
      {"abc", {0, 0, 0, 0}},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    NetServiceInfo info;
    info.setSsrc(std::string(text));
    MediaPacketFramer framer([&] { return info.ssrcIntValue(); }, [] { return uint64_t{5}; });
    Bytes p = framer.addRTSPHeaderVideo(Bytes{9}, false);
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), bytes);
    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8), (Bytes{0, 0, 0x13, 0x88}));  // 5 s x 1000
  }
}

TEST(MediaPacketTest, CounterIsSharedWholeByPictureAndSoundThreads) {
  // Start just below the boundary where the sequence field turns from 0 to 1: with a torn or
  // racy counter the split of packets between the two sequences would be off.
  MediaPacketFramer framer([] { return 0; }, [] { return uint64_t{0}; });
  // The 2000 calls take 64,536 to 66,535: the first thousand have upper half 0, the second
  // thousand 1.
  framer.setCount(65536 - 1000);
  std::vector<Bytes> a, b;
  // Each thread fills its own vector, so the framer is the only thing they share.
  std::thread ta([&] { for (int i = 0; i < 1000; ++i) a.push_back(framer.addRTSPHeaderVideo(Bytes{1}, true)); });
  std::thread tb([&] { for (int i = 0; i < 1000; ++i) b.push_back(framer.addRTSPHeaderVideo(Bytes{2}, false)); });
  ta.join();
  tb.join();
  EXPECT_EQ(framer.count(), 65536 + 1000);
  int zeros = 0, ones = 0;
  for (const auto* list : {&a, &b})
    for (const auto& p : *list) ((p[2] << 8 | p[3]) == 0 ? zeros : ones)++;
  EXPECT_EQ(zeros, 1000);
  EXPECT_EQ(ones, 1000);
}

// ---- the encoder's delegate -----------------------------------------------------------------------

class DelegateTest : public ::testing::Test {
 protected:
  // No timer or grabber takes part: tests call the delegate methods themselves, and `encoder` only
  // fills their first argument without ever building a session.
  void SetUp() override {
    sink = std::make_shared<test::RecordingSink>();
    ScreenCastCapture::Dependencies d;
    d.sink = sink;
    d.session = &info;
    d.unixSeconds = [] { return uint64_t{1}; };
    d.sound = false;
    capture = ScreenCastCapture::create(d);
    encoder = HardwareVideoEncoder::initWithVideoStreamConfiguration(
        LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 64, 64}, nullptr));
  }
  // `first` marks the unit that opens a picture. A later slice of the same key picture passes
  // false, and no parameter sets go ahead of it.
  VideoFrame unit(Bytes data, bool key, bool first = true) {
    VideoFrame f;
    f.data = std::move(data);
    f.isKeyFrame = key;
    f.firstInAccessUnit = first;
    return f;
  }
  // Unpacks what the sink holds since it was last cleared, in the order sent, and checks on the
  // way that each packet is a picture with its start code.
  std::vector<Bytes> payloads() {
    std::vector<Bytes> out;
    for (const auto& p : test::parsePackets(sink->packets())) {
      EXPECT_EQ(p.header.kind, MediaPacketKindPicture);
      EXPECT_TRUE(p.startCodeOk);
      out.push_back(p.payload);
    }
    return out;
  }

  NetServiceInfo info;
  std::shared_ptr<test::RecordingSink> sink;
  std::shared_ptr<ScreenCastCapture> capture;
  std::shared_ptr<HardwareVideoEncoder> encoder;
  // The low five bits of the first byte are the H.264 unit type: 0x67 gives 7 (SPS), 0x68 gives 8
  // (PPS), 0x65 gives 5 (key slice) and 0x41, used below, gives 1.
  const Bytes sps{0x67, 1, 2};
  const Bytes pps{0x68, 3};
  const Bytes idr{0x65, 9, 9, 9};
};

// The sets go out twice: once when the encoder reports them and again ahead of the key picture.
// The second slice and the ordinary picture add nothing but themselves.
TEST_F(DelegateTest, KeyPictureGoesOutAsParameterSetsThenItsUnits) {
  capture->videoEncoderVideoSpsVideoPps(*encoder, sps, pps);
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(idr, true), true);
  const Bytes slice2{0x65, 7};
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(slice2, true, false), true);  // second slice
  const Bytes p{0x41, 5};
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(p, false), false);
  EXPECT_EQ(payloads(), (std::vector<Bytes>{sps, pps, sps, pps, idr, slice2, p}));
}

// The key unit takes counter 65,535 and so sequence 0; the two sets then take 65,536 and 65,537
// and get sequence 1, yet are sent first. The sequence therefore need not rise in sending order.
TEST_F(DelegateTest, KeyUnitIsFramedBeforeTheSetsSentAheadOfIt) {
  capture->videoEncoderVideoSpsVideoPps(*encoder, sps, pps);
  sink->clear();
  capture->framer().setCount(65535);
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(idr, true), true);
  auto packets = test::parsePackets(sink->packets());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].payload, sps);
  EXPECT_EQ(packets[0].header.sequence, 1);
  EXPECT_EQ(packets[1].header.sequence, 1);
  EXPECT_EQ(packets[2].payload, idr);
  EXPECT_EQ(packets[2].header.sequence, 0);  // counter 65,535 was taken first
}

TEST_F(DelegateTest, KeyPictureWithoutStoredSetsSendsOnlyItsUnit) {
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(idr, true), true);
  EXPECT_EQ(payloads(), (std::vector<Bytes>{idr}));
  // Storing a pair and dropping it must have the same effect on the next key picture as never
  // having had one.
  capture->videoEncoderVideoSpsVideoPps(*encoder, sps, pps);
  capture->dropParameterSets();  // a switch to another kind of source
  sink->clear();
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(idr, true), true);
  EXPECT_EQ(payloads(), (std::vector<Bytes>{idr}));
}

TEST_F(DelegateTest, NewParameterSetsReplaceTheStoredPair) {
  // After a rebuild at another size the encoder reports a new pair; key pictures must carry it.
  capture->videoEncoderVideoSpsVideoPps(*encoder, sps, pps);
  const Bytes sps2{0x67, 0x42, 0x77}, pps2{0x68, 0x99};
  capture->videoEncoderVideoSpsVideoPps(*encoder, sps2, pps2);
  sink->clear();
  capture->videoEncoderVideoFrameKeyFrame(*encoder, unit(idr, true), true);
  EXPECT_EQ(payloads(), (std::vector<Bytes>{sps2, pps2, idr}));
  EXPECT_EQ(capture->storedParameterSets().sps, sps2);
}

TEST_F(DelegateTest, AfterTheMediaChannelDropsItsNewConnectionStartsWithAKeyPicture) {
  // A real encoder session whose output the capture frames, as in a cast.
  HardwareVideoEncoder::Options o;
  o.backend = codec::H264Backend::Software;
  o.preset = "ultrafast";
  o.threads = 1;
  auto env = std::make_shared<CallbackLiveVideoEnvironment>();
  env->mainScreenSizeFn = [] { return VideoSize{64, 64}; };
  auto e = HardwareVideoEncoder::initWithVideoStreamConfiguration(
      LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 64, 64}, env), o);
  e->setDelegate(capture);
  // 0 is still waiting, 1 built, 2 failed; atomic because the callback may run on another thread.
  std::atomic<int> built{0};
  e->makeEncoder([&](bool ok, int) { built = ok ? 1 : 2; });
  ASSERT_TRUE(test::runUntil([&] { return built.load() != 0; }));
  ASSERT_EQ(built.load(), 1);
  // Runs on across calls to `encode`, so the picture keeps changing and the timestamps keep rising
  // over the break: the first is stamped 1001, the next 1002.
  int index = 0;
  auto encode = [&](int n) {
    for (int k = 0; k < n; ++k) {
      codec::I420Buffer pic = test::movingPicture(64, 64, index++);
      e->encodeNewVideoData(pic.view(), 1000 + index);
    }
  };
  auto sentTypes = [&] {
    std::vector<int> t;
    for (const auto& p : payloads()) t.push_back(p.empty() ? 0 : p[0] & 0x1F);
    return t;
  };
  encode(5);
  ASSERT_EQ(sentTypes().front(), 7);

  // The channel goes down and tries again: what the encoder makes meanwhile is lost, its key
  // picture too.
  sink->clear();
  sink->connected = false;
  // The post comes from another thread, and the join makes it return before encoding goes on.
  std::thread([] { notify::NotificationCenter::defaultCenter().post("TCPDeConnected"); }).join();
  encode(4);
  sink->connected = true;
  // Connected again: the first pictures that go out are SPS, PPS and a key picture; the stream
  // from there decodes picture for picture.
  encode(6);
  const auto types = sentTypes();
  // Types 1 and 5 are the picture slices. Whatever precedes the first of them must include both an
  // SPS and a PPS; std::find returning `slice` would mean that one was absent.
  const auto slice = std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
  ASSERT_NE(slice, types.end());
  EXPECT_EQ(*slice, 5);
  EXPECT_NE(std::find(types.begin(), slice, 7), slice);
  EXPECT_NE(std::find(types.begin(), slice, 8), slice);
  const int pictures = static_cast<int>(std::count_if(slice, types.end(), [](int t) { return t == 1 || t == 5; }));
  EXPECT_GE(pictures, 5) << "no more than the one picture that asked for the key picture is lost";
  // This decoder starts empty, so lost sets or a missing reference picture would show up as errors
  // or as fewer frames than the slices counted.
  test::H264TestDecoder d;
  for (const auto& p : payloads()) d.pushNal(p);
  const auto r = d.decodeAll();
  EXPECT_EQ(r.frames, pictures);
  EXPECT_EQ(r.errors, 0);
}

// ---- pacing -----------------------------------------------------------------------------------

// The second a tick counts for: the pacer reads milliseconds rounded, so a tick a hair before
// a whole second belongs to the next one.
int64_t pacedSecond(dispatch::TimePoint t) { return (t.count() + 500'000) / 1'000'000'000; }

// Feeds the pacer directly, 300 ticks a second. Ticks of 3,333,333 ns fall 100 ns short in each
// second, so tick 300 comes just before the full second; pacedSecond's rounding puts it in the
// second it opens, as the pacer does.
std::map<int64_t, int> grabsPerSecond(uint64_t fps, int64_t castLines, int seconds) {
  CapturePacer pacer;
  std::map<int64_t, int> per;
  const dispatch::TimePoint start = std::chrono::hours(1);
  for (int64_t k = 0; k < int64_t{300} * seconds; ++k) {
    dispatch::TimePoint t = start + dispatch::Duration(k * 3'333'333);
    if (pacer.tick(t, fps, castLines) == CapturePacer::Decision::Take) per[pacedSecond(t)]++;
  }
  return per;
}

TEST(CapturePacingTest, ThreeHundredHertzTicksGiveThePacedRate) {
  struct Case {
    uint64_t fps;
    int64_t castLines;
    int lo, hi;
  };
  // At 30 fps the gap is 34 ms, so a second holds about 1000 / 34 = 29 pictures; at 25 fps it is
  // 41 ms, about 24. Ticks come only every 3.33 ms, which can cost a little more. With five or six
  // sources the skipped ticks must not push the rate out of the same range.
  for (const Case& c : {Case{30, 1, 27, 29}, Case{25, 1, 22, 24}, Case{30, 5, 27, 29}, Case{25, 6, 22, 24}}) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, castLines " << c.castLines);
    auto per = grabsPerSecond(c.fps, c.castLines, 10);
    ASSERT_EQ(per.size(), 10u);
    for (const auto& [second, n] : per) {
      EXPECT_GE(n, c.lo) << "second " << second;
      EXPECT_LE(n, c.hi) << "second " << second;
    }
  }
}

TEST(CapturePacingTest, FirstTickOfASecondGrabsAndTheNextNeedsTheGapFromMillisecondZero) {
  using D = CapturePacer::Decision;
  const auto at = [](int64_t s, int64_t ms) { return dispatch::TimePoint(std::chrono::seconds(s) + std::chrono::milliseconds(ms)); };
  // Each gap is one millisecond more than 1000 / fps in whole numbers: 33 + 1 and 40 + 1.
  for (auto [fps, gap] : {std::pair<uint64_t, int>{30, 34}, {25, 41}}) {
    SCOPED_TRACE(fps);
    CapturePacer p;
    EXPECT_EQ(p.tick(at(10, 500), fps, 0), D::Take);  // a new second, wherever in it
    // At 30 fps, 533 is taken although only 33 ms after 500; 566 is 33 ms after that and too
    // early, and 567 is taken.
    EXPECT_EQ(p.tick(at(10, 500 + gap - 1), fps, 0), D::Take) << "counted from millisecond 0, not 500";
    EXPECT_EQ(p.tick(at(10, 500 + 2 * gap - 2), fps, 0), D::TooEarly);
    EXPECT_EQ(p.tick(at(10, 500 + 2 * gap - 1), fps, 0), D::Take);
    EXPECT_EQ(p.tick(at(11, 1), fps, 0), D::Take);  // the next second
    // Again from millisecond 0 and not from the grab at 1: at 30 fps 33 is too early and 34 is
    // enough.
    EXPECT_EQ(p.tick(at(11, gap - 1), fps, 0), D::TooEarly);
    EXPECT_EQ(p.tick(at(11, gap), fps, 0), D::Take);
  }
}

// flagNum counts ticks that were taken or skipped here. It goes from 0 to 1 on the skip, to 2 on
// the grab, and with four more grabs to 6, where the next skip is due.
TEST(CapturePacingTest, SixthTickSkipWithFiveSources) {
  using D = CapturePacer::Decision;
  CapturePacer p;
  const dispatch::TimePoint t0 = std::chrono::seconds(100);
  EXPECT_EQ(p.tick(t0, 30, 5), D::SixthTickSkip);  // flagNum 0
  EXPECT_EQ(p.flagNum(), 1);
  EXPECT_EQ(p.tick(t0, 30, 5), D::Take);  // paced as usual: first of the second
  // Ticks ending at the pacing test leave flagNum alone.
  EXPECT_EQ(p.tick(t0 + 1ms, 30, 5), D::TooEarly);
  EXPECT_EQ(p.flagNum(), 2);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(p.tick(t0 + std::chrono::milliseconds(40 * i), 30, 5), D::Take);
  EXPECT_EQ(p.flagNum(), 6);
  EXPECT_EQ(p.tick(t0 + 400ms, 30, 5), D::SixthTickSkip);
  // The same instant is taken on the second try, so a skipped tick does not move the time the gap
  // is measured from.
  EXPECT_EQ(p.tick(t0 + 400ms, 30, 5), D::Take);
  CapturePacer q;
  EXPECT_EQ(q.tick(t0, 30, 4), D::Take);  // fewer sources: no skip
}

// ---- the pipeline on a fake window server, in virtual time --------------------------------------

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_shared<CallbackLiveVideoEnvironment>();
    env->castLinesFn = [this] { return info.castLines(); };
    env->mainScreenSizeFn = [] { return VideoSize{320, 180}; };
    env->networkModeFn = [this] { return mode; };
    displays = std::make_shared<test::FixedDisplays>();
    displays->main = {0, 0, 320, 180};
    // The displays lie side by side, 320 x 180 at the origin and 160 x 90 to its right, so the
    // grabber's 480 x 180 area covers both.
    displays->bounds = {{1, {0, 0, 320, 180}}, {2, {320, 0, 160, 90}}};
    grabber = std::make_shared<x11::FakeScreenGrabber>(x11::GrabSize{480, 180});
    ScreenCastEncoderConfig::Dependencies ed;
    ed.environment = env;
    ed.displays = displays;
    encoderConfig = std::make_shared<ScreenCastEncoderConfig>(ed);
    sink = std::make_shared<test::RecordingSink>();
  }
  // Tests call this themselves, so they can change `mode` or the fakes before the capture exists.
  // Sound is off, so the sound packets in the sink come from blocks a test passes to
  // captureOutput.
  void makeCapture() {
    ScreenCastCapture::Dependencies d;
    d.encoder = encoderConfig;
    d.grabber = grabber;
    d.displays = displays;
    d.sink = sink;
    d.session = &info;
    d.networkMode = [this] { return mode; };
    d.sound = false;
    capture = ScreenCastCapture::create(d);
    capture->source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"main", 1}),
                         std::make_shared<ScreenModel>(ScreenModel{"extended", 2})});
    observer = std::make_shared<Observer>();
    capture->setObserver(observer);
  }
  // Counts pictures by the time of the tick that caused them, not by when the report arrives. The
  // lock lets reports come in on another thread while the test reads.
  struct Observer : CaptureObserver {
    void captureFrameEncoded(const CaptureFrameTimes& t) override {
      std::lock_guard lock(m);
      ticks.push_back(t.tick);
    }
    std::map<int64_t, int> perSecond() {
      std::lock_guard lock(m);
      std::map<int64_t, int> per;
      for (auto t : ticks) per[pacedSecond(t)]++;
      return per;
    }
    size_t count() {
      std::lock_guard lock(m);
      return ticks.size();
    }
    std::mutex m;
    std::vector<dispatch::TimePoint> ticks;
  };

  // Declared first, so virtual time is in place before the other members are made and lasts until
  // they are gone.
  test::ManualClockScope clock;
  NetServiceInfo info;
  // "1" paces at 30 pictures a second, "0" at 25 as on a weak network.
  std::optional<std::string> mode = std::string("1");
  std::shared_ptr<CallbackLiveVideoEnvironment> env;
  std::shared_ptr<test::FixedDisplays> displays;
  std::shared_ptr<x11::FakeScreenGrabber> grabber;
  std::shared_ptr<ScreenCastEncoderConfig> encoderConfig;
  std::shared_ptr<test::RecordingSink> sink;
  std::shared_ptr<ScreenCastCapture> capture;
  std::shared_ptr<Observer> observer;
};

TEST_F(PipelineTest, TimerGrabsAtThePacedRateInVirtualTime) {
  makeCapture();
  capture->startTimer();
  EXPECT_TRUE(capture->casting());
  EXPECT_TRUE(info.casting());
  EXPECT_TRUE(encoderConfig->casting());
  // Stopping 2 ms short keeps out the tick that opens the fourth second; with it, perSecond would
  // have four entries.
  clock.advance(std::chrono::seconds(3) - 2ms);
  auto per = observer->perSecond();
  ASSERT_EQ(per.size(), 3u);
  for (auto [s, n] : per) {
    EXPECT_GE(n, 27);
    EXPECT_LE(n, 29);
  }
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{0, 0, 320, 180}));
  capture->stopTimer();
  EXPECT_FALSE(capture->casting());
  EXPECT_FALSE(info.casting());
  const size_t before = observer->count();
  clock.advance(1s);
  EXPECT_EQ(observer->count(), before);
}

TEST_F(PipelineTest, WeakNetworkPacesTo25) {
  mode = std::string("0");
  makeCapture();
  capture->startTimer();
  clock.advance(std::chrono::seconds(2) - 2ms);
  for (auto [s, n] : observer->perSecond()) {
    EXPECT_GE(n, 22);
    EXPECT_LE(n, 24);
  }
}

TEST_F(PipelineTest, LevelFiveSkipsTicksUntilAnotherLevelIsPosted) {
  makeCapture();
  capture->startTimer();
  clock.advance(500ms);
  ASSERT_GT(observer->count(), 10u);
  notify::NotificationCenter::defaultCenter().post("SOCKETLEVEL5");
  EXPECT_TRUE(capture->ftpDown());
  const size_t before = observer->count();
  clock.advance(1s);
  EXPECT_EQ(observer->count(), before);
  EXPECT_TRUE(capture->casting());  // the timer still runs
  notify::NotificationCenter::defaultCenter().post("SOCKETLEVEL3");
  EXPECT_FALSE(capture->ftpDown());
  clock.advance(1s);
  // 27 is the least a full second at 30 fps is expected to yield, so grabbing has to resume at
  // once when the level changes.
  EXPECT_GE(observer->count(), before + 27);
}

TEST_F(PipelineTest, ChosenDisplayIsGrabbedByItsBounds) {
  makeCapture();
  capture->source()->setIsMainScreen(false);
  capture->source()->setCastType(CastTypeExtendedScreen);
  // Does one tick's work without the timer; it is the first in its second, so pacing lets it
  // through.
  capture->captureWindowImageFrame();
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{320, 0, 160, 90}));
  EXPECT_EQ(observer->count(), 1u);
}

TEST_F(PipelineTest, MissingWindowOrFirstDisplayGrabsNothingFurther) {
  makeCapture();
  capture->source()->setCastType(CastTypeAppWindow);
  capture->source()->setWindowId(77);  // no such window
  capture->captureWindowImageFrame();
  EXPECT_EQ(observer->count(), 0u);
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  clock.advance(1s);  // a new second: the next tick grabs
  capture->captureWindowImageFrame();
  EXPECT_EQ(observer->count(), 1u);
  // Even a window cast needs the first display: without it the window, which is still there, is
  // not taken.
  displays->bounds.erase(1);  // the first display went away
  // Opens a new second, so that pacing cannot be what holds the picture back.
  clock.advance(1s);
  capture->captureWindowImageFrame();
  EXPECT_EQ(observer->count(), 1u);
}

size_t linesWith(const test::CaptureSink& sink, const std::string& text) {
  const auto lines = sink.lines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The window cast is minimised (no picture: the receiver keeps the last one, and the log says
// so once, not once a tick), shown again, minimised again, then closed: its end is reported
// once, whatever ticks follow.
TEST_F(PipelineTest, AMinimisedWindowIsLoggedOnceAndAClosedOneReportedOnce) {
  makeCapture();
  // The handler may run on another thread, so `gone` is touched only under this lock.
  std::mutex m;
  std::vector<uint32_t> gone;
  capture->setWindowGoneHandler([&](uint32_t window) {
    std::lock_guard lock(m);
    gone.push_back(window);
  });
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  capture->source()->setCastType(CastTypeAppWindow);
  capture->source()->setWindowId(77);
  test::CaptureSink sink;
  capture->startTimer();
  clock.advance(1s);
  ASSERT_GT(observer->count(), 20u);

  grabber->setWindowShown(77, false);
  size_t pictures = observer->count();
  clock.advance(2s);
  EXPECT_EQ(observer->count(), pictures) << "nothing of a hidden window";
  EXPECT_EQ(linesWith(sink, "minimised or unmapped"), 1u) << sink.folded();
  EXPECT_EQ(linesWith(sink, "window image is null"), 0u) << sink.folded();

  // A picture in between arms the message again, so the second hiding is logged once more, for 2
  // lines in all.
  grabber->setWindowShown(77, true);
  clock.advance(1s);
  EXPECT_GT(observer->count(), pictures + 20);
  grabber->setWindowShown(77, false);
  clock.advance(1s);
  EXPECT_EQ(linesWith(sink, "minimised or unmapped"), 2u) << sink.folded();
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(gone.empty());
  }

  grabber->removeWindow(77);
  pictures = observer->count();
  // 2 s are 600 ticks without the window, and they must give one report and one log line.
  clock.advance(2s);
  // Waits for blocks already on the capture queue, so that a report still on its way, or a second
  // one, is counted.
  capture->captureQueue()->sync([] {});
  EXPECT_EQ(observer->count(), pictures);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(gone, std::vector<uint32_t>{77});
  }
  EXPECT_EQ(linesWith(sink, "is gone"), 1u) << sink.folded();
  // One a second of the pacing's own, not one a tick.
  EXPECT_LE(sink.lines().size(), 20u) << sink.folded();
  capture->stopTimer();
}

// A grab that fails tick after tick (the desktop, a server that stopped answering) is one line.
TEST_F(PipelineTest, GrabsThatKeepFailingAreLoggedOnce) {
  makeCapture();
  test::CaptureSink sink;
  grabber->setFailing(true);
  capture->startTimer();
  clock.advance(2s);
  EXPECT_EQ(observer->count(), 0u);
  EXPECT_EQ(linesWith(sink, "window image is null"), 1u) << sink.folded();
  // A successful grab ends the run of failures, so the next failure is logged afresh: 1 line
  // before, 2 after.
  grabber->setFailing(false);
  clock.advance(1s);
  EXPECT_GT(observer->count(), 20u);
  grabber->setFailing(true);
  clock.advance(1s);
  EXPECT_EQ(linesWith(sink, "window image is null"), 2u) << sink.folded();
  capture->stopTimer();
}

TEST_F(PipelineTest, EncoderAvailabilityStartsTheTimerOnlyWhenConnected) {
  makeCapture();
  capture->handleEncoderAvailability(true);
  EXPECT_FALSE(capture->casting()) << "tcpConnected not yet set";
  capture->setTcpConnected(true);
  capture->handleEncoderAvailability(false);  // the outcome itself does not decide
  EXPECT_TRUE(capture->casting());
  EXPECT_FALSE(capture->encoderCanUse());
  capture->pauseTimer(true);
  EXPECT_FALSE(capture->casting());
  capture->pauseTimer(false);
  EXPECT_TRUE(capture->casting());
}

TEST_F(PipelineTest, SoundIsSentOnlyWhileCastingStreamingAndUnmuted) {
  makeCapture();
  std::vector<int16_t> block(2 * 4800);  // 100 ms of stereo
  // A sawtooth from -10,000 to 9,900, within 16 bits and not silent.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((i % 200) * 100 - 10000);
  capture->captureOutput(block);
  EXPECT_EQ(sink->size(), 0u) << "not casting";
  capture->startTimer();
  capture->stopTimer();  // casting is only YES while the timer runs
  capture->startTimer();
  capture->setVoiceOn(false);
  capture->captureOutput(block);
  EXPECT_EQ(sink->size(), 0u) << "muted";
  capture->setVoiceOn(true);
  capture->setIs_stream(false);
  capture->captureOutput(block);
  EXPECT_EQ(sink->size(), 0u);
  capture->setIs_stream(true);
  for (int i = 0; i < 5; ++i) capture->captureOutput(block);
  capture->stopTimer();
  auto packets = test::parsePackets(sink->packets());
  ASSERT_GE(packets.size(), 20u);  // 500 ms is about 23 access units, less the encoder's delay
  for (const auto& p : packets) {
    EXPECT_EQ(p.header.kind, MediaPacketKindSound);
    EXPECT_GT(p.payload.size(), 0u);
    EXPECT_NE(p.payload[0], 0xFF) << "no ADTS header";
  }
}

// ---- pointer overlay ------------------------------------------------------------------------------

x11::CursorImage cursorAt(int32_t x, int32_t y) {
  // x and y are where the hot spot is, so with xhot 1 and yhot 2 a cursor at (20, 30) covers x 19
  // to 22 and y 28 to 31.
  x11::CursorImage c;
  c.x = x;
  c.y = y;
  c.width = 4;
  c.height = 4;
  c.xhot = 1;
  c.yhot = 2;
  c.argb.assign(16, 0xFFFF0000);  // opaque red
  return c;
}

// A picture with its own bytes. `bytes` is declared before `image` because members are initialised
// in that order and `image` points into it; a copy's `image` would still point at the original.
struct Canvas {
  Canvas(int w, int h) : bytes(static_cast<size_t>(w) * h * 4, 0x10), image{bytes.data(), w * 4, w, h} {}
  uint32_t at(int x, int y) const {
    // Bytes lie as blue, green, red and a fourth that is ignored, and are packed as 0xRRGGBB; an
    // untouched pixel reads 0x101010.
    const uint8_t* p = bytes.data() + static_cast<size_t>(y) * image.stride + x * 4;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  std::vector<uint8_t> bytes;
  x11::GrabbedImage image;
};

// The first position seen counts as a move and starts a run of 30 pictures; the last 10 of the 40
// stay as they were. One step to x = 21 starts a new run, and 29 are left after that picture.
TEST(PointerOverlayTest, DrawnAtTheHotSpotFor30PicturesAfterAMove) {
  PointerOverlay overlay;
  const x11::GrabRect screen{0, 0, 64, 48};
  int drawn = 0;
  for (int i = 0; i < 40; ++i) {
    Canvas c(64, 48);
    bool d = overlay.makeMouseWithPoint(cursorAt(20, 30), c.image, screen, false);
    if (d) {
      ++drawn;
      EXPECT_EQ(c.at(19, 28), 0xFF0000u);  // top-left of the picture: position minus hot spot
      EXPECT_EQ(c.at(22, 31), 0xFF0000u);
      EXPECT_EQ(c.at(23, 31), 0x101010u);
      EXPECT_EQ(c.at(18, 28), 0x101010u);
    } else {
      EXPECT_EQ(c.at(19, 28), 0x101010u);
    }
  }
  EXPECT_EQ(drawn, 30);
  Canvas c(64, 48);
  EXPECT_TRUE(overlay.makeMouseWithPoint(cursorAt(21, 30), c.image, screen, false)) << "moved again";
  EXPECT_EQ(overlay.frameCount(), 29);
}

TEST(PointerOverlayTest, WeakNetworkKeepsItFor75) {
  PointerOverlay overlay;
  int drawn = 0;
  for (int i = 0; i < 100; ++i) {
    Canvas c(32, 32);
    drawn += overlay.makeMouseWithPoint(cursorAt(5, 5), c.image, {0, 0, 32, 32}, true);
  }
  EXPECT_EQ(drawn, 75);
}

TEST(PointerOverlayTest, OnAnotherDisplayPlacedInThatDisplaysCoordinates) {
  PointerOverlay overlay;
  const x11::GrabRect extended{1920, 0, 64, 48};
  Canvas c(64, 48);
  // Root x 1930 less the display's 1920 is 10; less the hot spot, the cursor's corner lands at (9,
  // 8).
  ASSERT_TRUE(overlay.makeMouseWithPoint(cursorAt(1930, 10), c.image, extended, false));
  EXPECT_EQ(overlay.mousePoint(), (PointerPoint{10, 10}));
  EXPECT_EQ(c.at(9, 8), 0xFF0000u);
  Canvas d(64, 48);
  EXPECT_FALSE(overlay.makeMouseWithPoint(cursorAt(100, 10), d.image, extended, false)) << "on the first display";
  EXPECT_EQ(overlay.frameCount(), 29) << "counters untouched outside";
  EXPECT_FALSE(overlay.makeMouseWithPoint(std::nullopt, d.image, extended, false));
}

TEST(PointerOverlayTest, ClippedAtTheEdgesAndBlendedByAlpha) {
  Canvas c(8, 8);
  x11::CursorImage cur = cursorAt(0, 0);
  cur.argb[0] = 0x80800000;  // half-transparent premultiplied red
  appendMouseCursor(c.image, cur, -2, -2);  // only the bottom-right 2 x 2 lands
  EXPECT_EQ(c.at(0, 0), 0xFF0000u);
  EXPECT_EQ(c.at(2, 2), 0x101010u);
  Canvas d(8, 8);
  appendMouseCursor(d.image, cur, 0, 0);
  // The cursor's 0x80 is premultiplied and added as it is, and the background keeps 127/255 of
  // 0x10, about 8. Red is 0x88, green and blue are 0x08.
  EXPECT_EQ(d.at(0, 0), (uint32_t{0x80 + 0x08} << 16) | 0x0808u);
  appendMouseCursor(d.image, cur, 7, 7);  // one pixel in the corner, none outside
  EXPECT_EQ(d.at(7, 7), (uint32_t{0x80 + 0x08} << 16) | 0x0808u);
  EXPECT_EQ(d.at(6, 6), 0x101010u);
}

// ---- conversion -----------------------------------------------------------------------------------

uint8_t lumaOf(uint32_t rgb) {
  // libyuv's ARGB lies in memory as blue, green, red, alpha. Four equal pixels are converted
  // because I420 shares one chroma sample between 2 x 2; taking the expected value from libyuv
  // itself keeps its rounding out of the comparison.
  uint8_t px[4] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0};
  uint8_t y[2 * 2], u[1], v[1];
  uint8_t src[16];
  for (int i = 0; i < 4; ++i) std::memcpy(src + i * 4, px, 4);
  libyuv::ARGBToI420(src, 8, y, 2, u, 1, v, 1, 2, 2);
  return y[0];
}

TEST(FrameConversionTest, EvenHeightAndSmallPicturesRefused) {
  Canvas c(7, 5);
  codec::I420Buffer out;
  ASSERT_TRUE(pixelBufferFromImage(c.image, out));
  // Only the height is made even: 5 becomes 4, while the width stays 7.
  EXPECT_EQ(out.width(), 7);
  EXPECT_EQ(out.height(), 4);
  EXPECT_EQ(out.dataY()[0], lumaOf(0x101010));
  Canvas tiny(1, 10);
  // The refused call must leave the output as it was, still 4 wide.
  codec::I420Buffer keep(4, 4);
  EXPECT_FALSE(pixelBufferFromImage(tiny.image, keep));
  EXPECT_EQ(keep.width(), 4);
}

TEST(FrameConversionTest, WindowCentredOnTheCanvasAndCutWhenLarger) {
  struct Case {
    int ww, wh, cw, ch;
  };
  // A 40 x 20 window on 100 x 60 starts at (30, 20) and ends at (70, 40). A 300 x 200 one gives a
  // negative margin, which becomes 0, and fills the canvas; the third fits exactly.
  for (const Case& k : {Case{40, 20, 100, 60}, Case{300, 200, 100, 60}, Case{100, 60, 100, 60}}) {
    SCOPED_TRACE(testing::Message() << k.ww << "x" << k.wh << " on " << k.cw << "x" << k.ch);
    std::vector<uint8_t> px(static_cast<size_t>(k.ww) * k.wh * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i + 2] = 0xFF, px[i + 1] = 0xFF, px[i] = 0xFF;  // white
    x11::GrabbedImage win{px.data(), k.ww * 4, k.ww, k.wh};
    codec::I420Buffer out;
    ASSERT_TRUE(windowCanvasFromImage(win, k.cw, k.ch, out));
    ASSERT_EQ(out.width(), k.cw);
    ASSERT_EQ(out.height(), k.ch);
    const int x0 = std::max(0, (k.cw - k.ww) / 2), y0 = std::max(0, (k.ch - k.wh) / 2);
    const int x1 = std::min(k.cw, x0 + k.ww), y1 = std::min(k.ch, y0 + k.wh);
    const uint8_t white = lumaOf(0xFFFFFF);
    for (int y = 0; y < k.ch; y += 3) {
      for (int x = 0; x < k.cw; x += 3) {
        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        // Pixels within one of the border are left out, so a window placed one pixel off, as when
        // an offset is made even, still passes.
        const bool edge = std::abs(x - x0) <= 1 || std::abs(x - x1) <= 1 || std::abs(y - y0) <= 1 || std::abs(y - y1) <= 1;
        if (edge) continue;
        // 16 is black in video-range luma, the canvas colour around the window.
        EXPECT_EQ(out.dataY()[y * out.strideY() + x], inside ? white : 16) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace pivra
