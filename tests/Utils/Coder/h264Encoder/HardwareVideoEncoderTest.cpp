/*
 * Drives the H.264 encoder wrapper from outside: pictures go in through encodeNewVideoData, and
 * NAL units come out at a recording delegate that lays them out in send order. Most tests then
 * decode that send list, so a wrong order, size or missing parameter set shows up as a lost
 * picture. The fixture joins a settable environment, the delegate and the two callbacks; a test
 * sets the environment, calls make, then builds a session with build or reconnectEncoder. Session
 * building is asynchronous, so results are awaited on the test main loop, while the half-second
 * rebuild delay runs on a manual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Utils/Coder/h264Encoder/HardwareVideoEncoder.h"
#include "Utils/Coder/h264Encoder/encoder_test_support.h"
#include "platform/codec/h264_test_decoder.h"
#include "platform/notify/notify.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::RecordingDelegate;
using test::TestVideoEnvironment;

// The tests check the encoder's state as soon as the post has returned, so they depend on the
// encoder having taken the notification in by then.
void post(const std::string& name) { notify::NotificationCenter::defaultCenter().post(name); }

// Wraps the real encoder; fails the encode calls whose number is in `failAt`, counts opens.
struct FlakyOpen {
  // The counters are held by shared pointer because the open function and each wrapper keep their
  // own reference; a test reads the same numbers through its FlakyOpen afterwards.
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> encodes = std::make_shared<std::atomic<int>>(0);
  // Encode calls are numbered from 1, so -1 matches none of them. Both this and failOpen are
  // copied when function() is called; setting them later has no effect on a function already
  // handed out.
  int failAt = -1;
  bool failOpen = false;

  HardwareVideoEncoder::OpenFunction function() const {
    // Everything is captured by value, so the returned function does not depend on this struct
    // staying alive.
    return [opens = opens, encodes = encodes, failAt = failAt, failOpen = failOpen](const codec::H264EncoderSettings& s) {
      ++*opens;
      // The attempt is counted before it is refused, so opens holds attempts, not successes. The
      // null encoder marks the failure, and -12345 is the status a test later looks for in the
      // log.
      if (failOpen) return codec::H264OpenResult{nullptr, -12345, "refused by the test"};
      codec::H264OpenResult r = codec::openH264Encoder(s);
      if (!r.encoder) return r;
      // Forwards each call to the real encoder except for the counting in encode, so settings,
      // rate control and parameter sets read through it are the real session's.
      struct Wrapper : codec::H264Encoder {
        std::unique_ptr<codec::H264Encoder> inner;
        std::shared_ptr<std::atomic<int>> encodes;
        int failAt;
        std::string name() const override { return inner->name(); }
        const codec::H264EncoderSettings& settings() const override { return inner->settings(); }
        codec::ParameterSets parameterSets() const override { return inner->parameterSets(); }
        int encode(const codec::I420View& p, int64_t pts, std::vector<codec::EncodedAccessUnit>& out) override {
          // The count is shared by all sessions this function opens and is not reset by a rebuild.
          // With failAt at 3, the third call returns -5 and the rebuilt session goes on from call
          // 4, so the failure happens once.
          if (++*encodes == failAt) return -5;
          return inner->encode(p, pts, out);
        }
        void setRateControl(const codec::H264RateControl& r) override { inner->setRateControl(r); }
        void requestKeyFrame() override { inner->requestKeyFrame(); }
        codec::H264RateControl rateControl() const override { return inner->rateControl(); }
        void flush(std::vector<codec::EncodedAccessUnit>& out) override { inner->flush(out); }
      };
      auto w = std::make_unique<Wrapper>();
      w->inner = std::move(r.encoder);
      w->encodes = encodes;
      w->failAt = failAt;
      r.encoder = std::move(w);
      return r;
    };
  }
};

// Holds what one encoder reports to. The environment is shared with the configuration, so a change
// made through env after make() is still seen by values that the configuration derives on reading.
class HardwareVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { env->setMain({96, 64}); }

  // Takes the screen size from env at this moment, so a test that wants another size calls setMain
  // first. The software backend is forced whatever the options say, which keeps results
  // independent of the machine's hardware; a preset is filled in only when the test gave none.
  std::shared_ptr<HardwareVideoEncoder> make(HardwareVideoEncoder::Options options = {}) {
    options.backend = codec::H264Backend::Software;
    if (options.preset.empty()) options.preset = "ultrafast";
    auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, env->mainScreenSize().width, env->mainScreenSize().height}, env);
    auto e = HardwareVideoEncoder::initWithVideoStreamConfiguration(cfg, options);
    e->setDelegate(delegate);
    // The report can arrive on another thread while the test is polling, hence the lock around the
    // vector.
    e->setEncoderCanUse([this](bool ok) {
      std::lock_guard lock(m);
      canUse.push_back(ok);
    });
    e->setReturnReCount([this] { ++reCounts; });
    return e;
  }

  // makeEncoder answers through a callback, so the result is polled: 0 means no answer yet, 1
  // success, 2 failure. A failed ASSERT here leaves just this helper; the calling test goes on
  // with its next line.
  void build(HardwareVideoEncoder& e) {
    std::atomic<int> done{0};
    e.makeEncoder([&](bool ok, int) { done = ok ? 1 : 2; });
    ASSERT_TRUE(test::runUntil([&] { return done.load() != 0; }));
    ASSERT_EQ(done.load(), 1);
  }

  // Returns a copy so that the caller can compare it without holding the lock.
  std::vector<bool> canUseReports() {
    std::lock_guard lock(m);
    return canUse;
  }
  // Waits for at least n reports. The tests compare the whole vector afterwards, which is what
  // catches a surplus or wrong one.
  bool waitForReports(size_t n) {
    return test::runUntil([&] { return canUseReports().size() >= n; });
  }

  // The index picks both the picture's content and its capture time: picture 3 carries 1003.
  void encode(HardwareVideoEncoder& e, int index, int width = 96, int height = 64) {
    codec::I420Buffer pic = test::movingPicture(width, height, index);
    e.encodeNewVideoData(pic.view(), 1000 + index);
  }

  // Feeds a fresh decoder everything sent since the start of the test, in send order. It takes the
  // delegate's mutex, which is not recursive, so a caller must not already hold it.
  test::DecodeResult decodeSent() {
    test::H264TestDecoder d;
    std::lock_guard lock(delegate->m);
    for (const auto& nal : delegate->sent) d.pushNal(nal);
    return d.decodeAll();
  }

  std::shared_ptr<TestVideoEnvironment> env = std::make_shared<TestVideoEnvironment>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::mutex m;
  std::vector<bool> canUse;
  std::atomic<int> reCounts{0};
};

TEST_F(HardwareVideoEncoderTest, MovingPictureOfAnotherSizeDecodesAtTheSessionSize) {
  auto e = make();
  build(*e);
  EXPECT_EQ(e->encoderName(), "libx264");
  ASSERT_TRUE(e->sessionSettings());
  EXPECT_EQ(e->sessionSettings()->width, 96);
  EXPECT_EQ(e->sessionSettings()->height, 64);
  EXPECT_EQ(e->sessionSettings()->fps, 30);
  // 60 pictures at 30 a second put two seconds between regular key pictures.
  EXPECT_EQ(e->sessionSettings()->keyFrameInterval, 60);
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) encode(*e, i, 160, 100);  // capture larger than the session
  EXPECT_EQ(e->frameCount(), kFrames);
  EXPECT_EQ(delegate->setReportCount(), 1);
  test::DecodeResult d = decodeSent();
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.frames, kFrames);
  EXPECT_EQ(d.width, 96);
  EXPECT_EQ(d.height, 64);
  // Each picture's capture time rides with its NAL units, in order.
  std::lock_guard lock(delegate->m);
  // Timestamps may repeat, since one picture can give several NAL units with the same capture
  // time, but they must not go back. The ten pictures carry 1000 to 1009, so the last value is
  // 1009.
  uint64_t last = 0;
  for (const auto& f : delegate->frames) {
    EXPECT_GE(f.timestamp, 1000u);
    EXPECT_GE(f.timestamp, last);
    last = f.timestamp;
  }
  EXPECT_EQ(last, 1000u + kFrames - 1);
  EXPECT_TRUE(delegate->frames.front().key);
}

TEST_F(HardwareVideoEncoderTest, ParameterSetsGoOncePerKeyPictureNeverBetweenItsSlices) {
  env->setMain({320, 192});
  HardwareVideoEncoder::Options o;
  // Several slices per picture are needed here: with a single slice there would be no place
  // between slices where a stray parameter set could show up.
  o.threads = 4;
  auto e = make(o);
  build(*e);
  encode(*e, 0, 320, 192);
  encode(*e, 1, 320, 192);
  std::lock_guard lock(delegate->m);
  int idr = 0;
  // Counts IDR slices, not pictures. Two pictures are encoded, and more than one such slice is the
  // precondition for the check below to mean something.
  for (const auto& f : delegate->frames) idr += f.type == codec::kNalIdrSlice;
  ASSERT_GT(idr, 1) << "four threads give several slices per picture";
  // Send order: the report's pair, then once more in front of the first unit of the key picture.
  std::vector<uint8_t> types;
  for (const auto& nal : delegate->sent) types.push_back(codec::nalType(nal));
  size_t firstSlice = 0;
  // Skips to the first unit that belongs to the picture itself. An SEI unit may precede the first
  // slice, so either type ends the search.
  while (firstSlice < types.size() && types[firstSlice] != codec::kNalIdrSlice &&
         types[firstSlice] != codec::kNalSei)
    ++firstSlice;
  ASSERT_LT(firstSlice, types.size());
  EXPECT_EQ(std::vector<uint8_t>(types.begin(), types.begin() + firstSlice),
            (std::vector<uint8_t>{codec::kNalSps, codec::kNalPps, codec::kNalSps, codec::kNalPps}));
  // From here to the end of the second picture no SPS or PPS may appear, which covers both the
  // gaps between slices and the start of a picture that is not a key picture.
  for (size_t i = firstSlice; i < types.size(); ++i) {
    EXPECT_NE(types[i], codec::kNalSps) << "at " << i;
    EXPECT_NE(types[i], codec::kNalPps) << "at " << i;
  }
}

TEST(SendOrder, ParameterSetsOnlyInFrontOfTheFirstUnitOfAKeyPicture) {
  // The type of an H.264 NAL unit is in the low five bits of its first byte: 0x67 gives 7 (SPS),
  // 0x68 gives 8 (PPS), and 0x65 below gives 5 (IDR slice).
  const codec::ParameterSets stored{{0x67, 1}, {0x68, 2}};
  struct Case {
    bool key;
    bool first;
    bool haveSets;
    size_t units;
  };
  // Three units means SPS, PPS and the frame's own data. Turning off any one of the three
  // conditions leaves the data alone; in the last row the sets are empty, and no empty units may
  // be sent in their place.
  for (const Case& c : std::vector<Case>{{true, true, true, 3},
                                         {true, false, true, 1},
                                         {false, true, true, 1},
                                         {true, true, false, 1}}) {
    VideoFrame f;
    f.data = {0x65, 9};
    f.isKeyFrame = c.key;
    f.firstInAccessUnit = c.first;
    const codec::ParameterSets none;
    auto units = nalUnitsInSendOrder(f, c.haveSets ? stored : none);
    ASSERT_EQ(units.size(), c.units) << c.key << c.first << c.haveSets;
    EXPECT_EQ(Bytes(units.back().begin(), units.back().end()), f.data);
    if (c.units == 3) {
      EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), stored.sps);
      EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), stored.pps);
    }
  }
}

TEST_F(HardwareVideoEncoderTest, TcpDeConnectedMakesTheNextPictureAKeyPictureWithTheSetsAgain) {
  auto e = make();
  build(*e);
  int i = 0;
  // Two key pictures while the sets are stored: one report.
  while (delegate->keyPictures() < 2 && i < 200) encode(*e, i++);
  ASSERT_EQ(delegate->keyPictures(), 2);
  EXPECT_EQ(delegate->setReportCount(), 1);
  encode(*e, i++);
  ASSERT_EQ(delegate->keyPictures(), 2) << "key pictures come only at their interval";
  // Joining the thread means the post has returned before the stored sets are checked.
  std::thread([] { post("TCPDeConnected"); }).join();  // the media channel's thread
  EXPECT_FALSE(e->parameterSets().complete());
  // The new connection's first picture: a key picture, its sets reported again before it.
  encode(*e, i++);
  EXPECT_EQ(delegate->keyPictures(), 3);
  EXPECT_EQ(delegate->setReportCount(), 2);
  EXPECT_TRUE(e->parameterSets().complete());
  encode(*e, i++);
  EXPECT_EQ(delegate->keyPictures(), 3) << "one key picture per reconnection";
  // Asked for from another thread, the next picture is one too.
  std::thread([&] { e->requestKeyFrame(); }).join();
  encode(*e, i++);
  EXPECT_EQ(delegate->keyPictures(), 4);
  // An explicit request differs from the reconnection above: it forces a key picture but leaves
  // the stored sets alone, so no third report follows.
  EXPECT_EQ(delegate->setReportCount(), 2) << "the stored sets are kept";
  // Each picture encoded since the start decodes, across the dropped sets and both forced key
  // pictures.
  EXPECT_EQ(decodeSent().frames, i);
}

TEST_F(HardwareVideoEncoderTest, SendBufferLevelsScaleTheRateBeforeTheNextPicture) {
  env->setMain({128, 96});
  auto e = make();
  post("SOCKETLEVEL3");  // no session yet: nothing changes
  build(*e);
  const double bps = static_cast<double>(e->configuration()->bps());
  // 128 x 96 x 0.125 x 30 is 46,080 bits per second, the base that the factors below apply to.
  ASSERT_EQ(bps, 128 * 96 * 0.125 * 30);
  // The second and third values are one and a half times the rate, and each is cut to an integer
  // after the multiplication. For the starting rate, 46,080 / 0.7 gives 65,828 and 98,742.
  auto expect = [](double r) {
    return codec::H264RateControl{int64_t(r), int64_t(r * 1.5), int64_t(r * 1.5)};
  };
  EXPECT_EQ(*e->sessionRateControl(), expect(bps / 0.7)) << "a new session starts above the base rate";

  struct Case {
    const char* level;
    double rate;
  };
  // Each factor applies to the base rate and not to the level before it: level 2 gives 19,353 and
  // level 4 gives 6,451. Levels 3 and 5 share a rate, and the closing return to level 1 shows that
  // nothing has accumulated.
  const std::vector<Case> cases = {
      {"SOCKETLEVEL1", bps * 0.7},       {"SOCKETLEVEL2", bps * 0.7 * 0.6}, {"SOCKETLEVEL3", bps * 0.7 * 0.4},
      {"SOCKETLEVEL5", bps * 0.7 * 0.4}, {"SOCKETLEVEL4", bps * 0.7 * 0.2}, {"SOCKETLEVEL1", bps * 0.7},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Read before the post so that the next check can tell a change made at once from one that
    // waits for a picture.
    auto before = *e->sessionRateControl();
    std::thread([&] { post(c.level); }).join();  // a socket's queue
    EXPECT_EQ(*e->sessionRateControl(), before) << c.level << ": applied only with the next picture";
    encode(*e, i++, 128, 96);
    EXPECT_EQ(*e->sessionRateControl(), expect(c.rate)) << c.level;
  }
  EXPECT_EQ(decodeSent().frames, i);
}

TEST_F(HardwareVideoEncoderTest, WeakNetworkPictureIsEncodedAtEvenSides) {
  env->setMain({1366, 768});
  env->setMode("0");
  auto e = make();
  build(*e);
  ASSERT_TRUE(e->sessionSettings());
  EXPECT_EQ(e->sessionSettings()->width, 1280);
  // 768 x 1280 / 1366 is about 719.6, which is cut to 719 and then lowered to the even 718.
  EXPECT_EQ(e->sessionSettings()->height, 718);
  EXPECT_EQ(e->sessionSettings()->fps, 25);
  encode(*e, 0, 1366, 768);
  test::DecodeResult d = decodeSent();
  EXPECT_EQ(d.frames, 1);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 718);
}

TEST_F(HardwareVideoEncoderTest, AnEncodingErrorRebuildsTheSession) {
  // Declared before the encoder, so it is also destroyed after it, and the rebuild delay stays on
  // this clock for the encoder's whole life.
  test::ManualClockScope clock;
  test::CaptureSink log;
  FlakyOpen flaky;
  flaky.failAt = 3;
  HardwareVideoEncoder::Options o;
  // Must come after failAt is set, because function() copies the value.
  o.open = flaky.function();
  auto e = make(o);
  build(*e);
  // Pictures 0 and 1 come out; picture 2 is the third encode call and gets -5, which drops the
  // session.
  for (int i = 0; i < 3; ++i) encode(*e, i);
  EXPECT_TRUE(log.contains("status != noErr, -5")) << log.all();
  EXPECT_TRUE(log.contains("编码器初始化开始"));
  EXPECT_EQ(reCounts.load(), 1);
  EXPECT_TRUE(e->inResetting());
  EXPECT_FALSE(e->hasSession());
  EXPECT_TRUE(e->parameterSets().sps.empty()) << "the SPS is dropped with the session";
  const size_t framesBefore = delegate->frameCount();
  encode(*e, 3);  // counted and dropped while rebuilding
  EXPECT_EQ(e->frameCount(), 4);
  EXPECT_EQ(delegate->frameCount(), framesBefore);

  // The one open so far is build's. Stopping a millisecond short and then adding it pins the delay
  // to exactly 500 ms.
  clock.advance(499ms);
  EXPECT_EQ(flaky.opens->load(), 1) << "the rebuild waits half a second";
  clock.advance(1ms);
  ASSERT_TRUE(waitForReports(1));
  EXPECT_EQ(canUseReports(), std::vector<bool>{true});
  EXPECT_TRUE(log.contains("编码器初始化成功"));
  EXPECT_EQ(flaky.opens->load(), 2);
  EXPECT_FALSE(e->inResetting());
  for (int i = 4; i < 8; ++i) encode(*e, i);
  EXPECT_EQ(delegate->setReportCount(), 2) << "the new session's first key picture reports its sets";
  test::DecodeResult d = decodeSent();
  EXPECT_EQ(d.frames, 2 + 4) << "two pictures before the failure, four after the rebuild";
  EXPECT_EQ(d.width, 96);
}

TEST_F(HardwareVideoEncoderTest, ARebuildRequestedDuringOneIsIgnoredButHearsNo) {
  test::ManualClockScope clock;
  FlakyOpen counting;
  HardwareVideoEncoder::Options o;
  o.open = counting.function();
  auto e = make(o);
  // No session was built beforehand: reconnectEncoder alone is enough to get one. The first call
  // reports false at once and raises the re-count; the second adds another false but neither a
  // re-count nor a second open.
  e->reconnectEncoder();
  e->reconnectEncoder();
  EXPECT_EQ(canUseReports(), (std::vector<bool>{false, false}));
  EXPECT_EQ(reCounts.load(), 1);
  clock.advance(500ms);
  ASSERT_TRUE(waitForReports(3));
  EXPECT_EQ(canUseReports(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(counting.opens->load(), 1);
  EXPECT_TRUE(e->hasSession());
}

TEST_F(HardwareVideoEncoderTest, AStoppedEncoderBuildsNothing) {
  test::ManualClockScope clock;
  FlakyOpen counting;
  HardwareVideoEncoder::Options o;
  o.open = counting.function();
  auto e = make(o);
  build(*e);
  test::CaptureSink log;
  e->stopEncoder();
  // Stopping finishes asynchronously, so both the session's end and the log line are awaited
  // before the reconnect is tried.
  ASSERT_TRUE(test::runUntil([&] { return !e->hasSession(); }));
  EXPECT_TRUE(test::runUntil([&] { return log.contains("---- 停止编码 ----"); }));
  e->reconnectEncoder();
  // Well past the 500 ms delay; draining the global queue afterwards gives a wrongly scheduled
  // build the time to run and be counted.
  clock.advance(2s);
  test::drainQueue(dispatch::globalQueue());
  EXPECT_EQ(canUseReports(), std::vector<bool>{false});
  EXPECT_EQ(counting.opens->load(), 1);
  EXPECT_FALSE(e->hasSession());
  encode(*e, 0);
  EXPECT_EQ(delegate->frameCount(), 0u);
}

TEST_F(HardwareVideoEncoderTest, AStopDuringTheRebuildWaitWins) {
  test::ManualClockScope clock;
  FlakyOpen counting;
  HardwareVideoEncoder::Options o;
  o.open = counting.function();
  auto e = make(o);
  e->reconnectEncoder();
  // Builds a session while the rebuild is still waiting, so the stop has something to tear down.
  // This is the single open counted at the end.
  e->makeEncoder([](bool, int) {});  // gives the encoder its session queue
  test::drainQueue(dispatch::globalQueue());
  ASSERT_TRUE(e->hasSession());
  e->stopEncoder();
  clock.advance(500ms);
  // The first false comes from the reconnect request, the second from the rebuild that finds the
  // encoder stopped when its wait ends.
  ASSERT_TRUE(waitForReports(2));
  test::drainQueue(dispatch::globalQueue());
  EXPECT_EQ(canUseReports(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(e->hasSession());
  EXPECT_EQ(counting.opens->load(), 1);
}

TEST_F(HardwareVideoEncoderTest, ASessionThatCannotBeBuiltReportsNo) {
  test::ManualClockScope clock;
  test::CaptureSink log;
  FlakyOpen refusing;
  refusing.failOpen = true;
  HardwareVideoEncoder::Options o;
  o.open = refusing.function();
  auto e = make(o);
  e->reconnectEncoder();
  clock.advance(500ms);
  ASSERT_TRUE(waitForReports(2));
  // One false for the request and one for the refused open; no true may follow.
  EXPECT_EQ(canUseReports(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(log.contains("编码器初始化失败 error:-12345")) << log.all();
  EXPECT_FALSE(e->inResetting()) << "a later reset may try again";
  encode(*e, 0);
  EXPECT_EQ(e->frameCount(), 1);
  EXPECT_EQ(delegate->frameCount(), 0u);
}

TEST_F(HardwareVideoEncoderTest, NoMainScreenGivesNoSession) {
  env->setMain({0, 0});
  auto e = make();
  std::atomic<int> done{0};
  // Keeps a failure with a negative status (2) apart from one with any other status (3), as
  // callers are to receive an error code with the refusal.
  e->makeEncoder([&](bool ok, int status) { done = ok ? 1 : (status < 0 ? 2 : 3); });
  ASSERT_TRUE(test::runUntil([&] { return done.load() != 0; }));
  EXPECT_EQ(done.load(), 2);
  EXPECT_FALSE(e->hasSession());
}

TEST_F(HardwareVideoEncoderTest, AutomaticBackendRunsOnVaapiOnlyWhereThereIsOne) {
  // Goes round make(), which would force the software backend, so that the default options decide.
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 96, 64}, env);
  auto e = HardwareVideoEncoder::initWithVideoStreamConfiguration(cfg);
  build(*e);
  // On Linux, graphics devices appear under /dev/dri. Without that folder the software encoder is
  // the expected choice; with it, the test asks only that some encoder is named.
  if (!std::filesystem::exists("/dev/dri")) EXPECT_EQ(e->encoderName(), "libx264");
  else EXPECT_FALSE(e->encoderName().empty());
}

TEST_F(HardwareVideoEncoderTest, PresetComesFromTheUserDefaults) {
  test::ScratchDefaults scratch;
  std::string seen;
  // The preset is left empty here and make() is not used, since it would fill in its own and hide
  // the stored one.
  HardwareVideoEncoder::Options o;
  o.backend = codec::H264Backend::Software;
  o.open = [&](const codec::H264EncoderSettings& s) {
    seen = s.preset;
    return codec::openH264Encoder(s);
  };
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 96, 64}, env);
  struct Case {
    std::optional<std::string> stored;
    std::string used;
  };
  // The order matters: the row without a stored value has to run first, while the key is still
  // absent, because later rows leave theirs behind. A value such as "--x" falls back to the same
  // preset as an absent key.
  for (const auto& c : std::vector<Case>{{std::nullopt, "superfast"}, {"veryfast", "veryfast"}, {"--x", "superfast"}}) {
    if (c.stored) defaults::Defaults::standard().setString("x264Preset", *c.stored);
    auto e = HardwareVideoEncoder::initWithVideoStreamConfiguration(cfg, o);
    build(*e);
    EXPECT_EQ(seen, c.used);
  }
}

}  // namespace
}  // namespace pivra
