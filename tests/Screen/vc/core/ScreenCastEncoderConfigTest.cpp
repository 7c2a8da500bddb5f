/*
 * Checks how ScreenCastEncoderConfig picks the picture size of a cast and when it keeps, restarts
 * or replaces its encoder. Fakes supply the display geometry and the number of shown sources,
 * while the encoder behind them is a real software one opened at a tiny size. A test sets the cast
 * type, env->lines and the casting flag, calls the config, then reads windowRect(), the encoder's
 * configuration or what the callbacks recorded. Where a session is expected, the manual clock is
 * moved by 500 ms and the result polled with runUntil, because the build is not finished when the
 * call returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "Screen/vc/core/ScreenCastEncoderConfig.h"
#include "Utils/Coder/h264Encoder/encoder_test_support.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;

// Display geometry from plain maps, guarded by a mutex. An unknown display gives a zero rectangle,
// an unknown window gives nullopt.
class FakeDisplays : public CastDisplayProvider {
 public:
  VideoRect mainScreenFrame() const override {
    std::lock_guard lock(m);
    return main;
  }
  VideoRect displayBounds(uint32_t id) const override {
    std::lock_guard lock(m);
    auto it = bounds.find(id);
    return it == bounds.end() ? VideoRect{} : it->second;
  }
  std::optional<VideoSize> windowImageSize(int64_t id) const override {
    std::lock_guard lock(m);
    // Counted before the lookup, so a grab of a window that is gone counts too.
    ++grabs;
    auto it = windows.find(id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex m;
  VideoRect main{0, 0, 1440, 900};
  std::map<uint32_t, VideoRect> bounds{{1, {0, 0, 1440, 900}}, {7, {1440, 0, 1920, 1080}}};
  std::map<int64_t, VideoSize> windows{{42, {800, 600}}};
  mutable int grabs = 0;
};

// The ids match the keys of FakeDisplays::bounds: 1 is the 1440x900 main screen, 7 the 1920x1080
// display to its right.
ScreenList screens() {
  return {std::make_shared<ScreenModel>(ScreenModel{"Built-in", 1}), std::make_shared<ScreenModel>(ScreenModel{"Virtual", 7})};
}

class ScreenCastEncoderConfigTest : public ::testing::Test {
 protected:
  ScreenCastEncoderConfigTest() {
    // Same size as FakeDisplays::main, so both fakes agree on the main screen.
    env->setMain({1440, 900});
    HardwareVideoEncoder::Options o;
    o.backend = codec::H264Backend::Software;
    o.preset = "ultrafast";
    // Small sessions keep the tests fast: the picture size itself is checked on the configuration.
    o.open = [this](const codec::H264EncoderSettings& s) {
      // Counts attempts to open a session, whether or not they succeed.
      ++opens;
      codec::H264EncoderSettings small = s;
      small.width = 64;
      small.height = 48;
      return codec::openH264Encoder(small);
    };
    config = std::make_unique<ScreenCastEncoderConfig>(ScreenCastEncoderConfig::Dependencies{env, displays, o});
    config->source()->setScreens(screens());
    config->setReturnReCount([this] { ++resets; });
    // Reports are appended under the mutex and reports() hands out a copy, so a test can poll
    // while more arrive.
    config->setEncoderAvailability([this](bool ok) {
      std::lock_guard lock(m);
      availability.push_back(ok);
    });
  }

  VideoSize configuredCap() { return config->h264Encoder()->configuration()->capSize(); }
  std::vector<bool> reports() {
    std::lock_guard lock(m);
    return availability;
  }

  std::shared_ptr<test::TestVideoEnvironment> env = std::make_shared<test::TestVideoEnvironment>();
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
  std::unique_ptr<ScreenCastEncoderConfig> config;
  std::atomic<int> resets{0};
  std::atomic<int> opens{0};
  std::mutex m;
  std::vector<bool> availability;
};

// The expected sizes fit a count that includes one more source while not casting: a desktop with 4
// lines is full size when casting, but counts as 5 when not and drops to two thirds, 1440x900 to
// 960x600. The extended screen is full size for one source, half (960x540) for two to four, and
// from five on takes two thirds of the main screen, not of its own 1920x1080. Reduced rectangles
// start at 0,0; the full virtual display keeps its origin at x = 1440.
TEST_F(ScreenCastEncoderConfigTest, AreaPerSourceAndShownSources) {
  const VideoRect main{0, 0, 1440, 900};
  const VideoRect twoThirds{0, 0, 960, 600};
  const VideoRect virtualDisplay{1440, 0, 1920, 1080};
  const VideoRect halfVirtual{0, 0, 960, 540};
  struct Case {
    CastType type;
    int64_t lines;
    bool casting;
    VideoRect rect;
  };
  const std::vector<Case> cases = {
      {CastTypeDesktop, 1, true, main},          {CastTypeDesktop, 4, true, main},
      {CastTypeDesktop, 4, false, twoThirds},    {CastTypeDesktop, 5, true, twoThirds},
      {CastTypeDesktop, 0, false, main},         {CastTypeExtendedScreen, 0, false, virtualDisplay},
      {CastTypeExtendedScreen, 1, true, virtualDisplay}, {CastTypeExtendedScreen, 1, false, halfVirtual},
      {CastTypeExtendedScreen, 2, true, halfVirtual},    {CastTypeExtendedScreen, 4, true, halfVirtual},
      {CastTypeExtendedScreen, 4, false, twoThirds},     {CastTypeExtendedScreen, 6, true, twoThirds},
      {CastTypeExtendedScreen, -1, true, halfVirtual},
  };
  for (const auto& c : cases) {
    config->source()->setCastType(c.type);
    env->lines = c.lines;
    config->setCasting(c.casting);
    config->getEncoderConfig();
    EXPECT_EQ(config->windowRect(), c.rect) << "type " << c.type << " castLines " << c.lines << " casting " << c.casting;
    EXPECT_EQ(configuredCap(), c.rect.size());
  }
}

TEST_F(ScreenCastEncoderConfigTest, ExtendedScreenWithOneScreenUsesThatScreen) {
  config->source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"Built-in", 1})});
  config->source()->setCastType(CastTypeExtendedScreen);
  env->lines = 0;
  config->getEncoderConfig();
  EXPECT_EQ(config->windowRect(), (VideoRect{0, 0, 1440, 900}));
  config->source()->setScreens({});
  config->getEncoderConfig();
  EXPECT_EQ(config->windowRect(), VideoRect{}) << "no screens: a zero rectangle, no crash";
}

// The window's size goes to the encoder's configuration only; windowRect() keeps whatever was set
// before.
TEST_F(ScreenCastEncoderConfigTest, ApplicationWindowIsSizedByOneGrabAndLeavesTheWindowRect) {
  config->source()->setCastType(CastTypeAppWindow);
  const VideoRect before{5, 5, 100, 100};
  config->setWindowRect(before);
  config->source()->setWindowId(42);
  config->getEncoderConfig();
  EXPECT_EQ(configuredCap(), (VideoSize{800, 600}));
  EXPECT_EQ(config->windowRect(), before);
  EXPECT_EQ(displays->grabs, 1);
  // A window that is gone: zero rectangle, so the main screen's size.
  config->source()->setWindowId(99);
  config->getEncoderConfig();
  auto cfg = config->h264Encoder()->configuration();
  EXPECT_EQ(cfg->capSize(), (VideoSize{0, 0}));
  EXPECT_EQ(cfg->windowSize(), (VideoSize{1440, 900}));
  // Any other type value is an application window too.
  config->source()->setCastType(7);
  config->source()->setWindowId(42);
  config->getEncoderConfig();
  EXPECT_EQ(configuredCap(), (VideoSize{800, 600}));
}

TEST_F(ScreenCastEncoderConfigTest, TheEncoderIsMadeOnceForTheCurrentRectAndBuildsNothingByItself) {
  test::ManualClockScope clock;
  config->setWindowRect({0, 0, 1280, 720});
  auto e = config->h264Encoder();
  EXPECT_EQ(e, config->h264Encoder());
  EXPECT_EQ(e->configuration()->capSize(), (VideoSize{1280, 720}));
  // Twice the 500 ms after which other tests find a session, so a build begun by making the
  // encoder would show here.
  clock.advance(1s);
  EXPECT_FALSE(e->hasSession());
  EXPECT_EQ(opens.load(), 0);
}

TEST_F(ScreenCastEncoderConfigTest, CrossingBetweenFourAndFiveShownSourcesResetsOnce) {
  test::ManualClockScope clock;
  config->source()->setCastType(CastTypeDesktop);
  auto e = config->h264Encoder();
  e->setEncoderCanUse([this](bool ok) {
    std::lock_guard lock(m);
    availability.push_back(ok);
  });
  struct Step {
    int64_t from, to;
    bool reset;
  };
  int expectedResets = 0;
  // Only the boundary between four and five matters: 2 to 3 and 6 to 7 stay on one side, while 1
  // to 9 jumps across and still resets once.
  for (const Step& s : std::vector<Step>{{4, 5, true}, {2, 3, false}, {5, 4, true}, {6, 7, false}, {1, 9, true}}) {
    env->lines = s.to;
    // The new count is passed first, the old one second.
    EXPECT_EQ(config->castLinesChanged(s.to, s.from), s.reset) << s.from << "->" << s.to;
    if (s.reset) ++expectedResets;
    EXPECT_EQ(resets.load(), expectedResets) << s.from << "->" << s.to;
    // Let each rebuild finish so the next reset is not swallowed by one in progress.
    size_t want = reports().size() + (s.reset ? 1 : 0);
    clock.advance(500ms);
    ASSERT_TRUE(test::runUntil([&] { return reports().size() >= want; }));
  }
  EXPECT_EQ(config->h264Encoder(), e) << "desktop casts keep their encoder";
  EXPECT_EQ(opens.load(), expectedResets);
  EXPECT_EQ(e->configuration()->capSize(), (VideoSize{960, 600})) << "configured again for nine sources";
}

// From 1 to 5 and back also crosses the four/five boundary, yet does nothing here; 4 to 5 does
// reset.
TEST_F(ScreenCastEncoderConfigTest, ExtendedScreenIgnoresChangesFromOrToOneSource) {
  test::ManualClockScope clock;
  config->source()->setCastType(CastTypeExtendedScreen);
  auto e = config->h264Encoder();
  EXPECT_FALSE(config->castLinesChanged(5, 1));
  EXPECT_FALSE(config->castLinesChanged(1, 5));
  EXPECT_EQ(resets.load(), 0);
  EXPECT_EQ(config->h264Encoder(), e);
  EXPECT_TRUE(config->castLinesChanged(5, 4));
  EXPECT_NE(config->h264Encoder(), e) << "the extended screen gets a fresh encoder";
}

TEST_F(ScreenCastEncoderConfigTest, ExtendedScreenResetMakesAFreshEncoderAndStopsTheOld) {
  test::ManualClockScope clock;
  config->source()->setCastType(CastTypeExtendedScreen);
  env->lines = 1;
  config->setCasting(true);
  config->resetEncoder();
  // Fetched after the reset, since a reset of the extended screen replaces the encoder.
  auto first = config->h264Encoder();
  EXPECT_EQ(reports(), std::vector<bool>{false}) << "reconnect begins with NO";
  clock.advance(500ms);
  ASSERT_TRUE(test::runUntil([&] { return reports().size() == 2; }));
  EXPECT_EQ(reports(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(first->hasSession());
  EXPECT_EQ(first->configuration()->capSize(), (VideoSize{1920, 1080}));

  config->resetEncoder();
  auto second = config->h264Encoder();
  EXPECT_NE(first, second);
  // The old session is closed asynchronously, hence the wait.
  ASSERT_TRUE(test::runUntil([&] { return !first->hasSession(); })) << "the old encoder is stopped";
  clock.advance(500ms);
  ASSERT_TRUE(test::runUntil([&] { return reports().size() == 4; }));
  EXPECT_EQ(reports(), (std::vector<bool>{false, true, false, true}));
  EXPECT_TRUE(second->hasSession());
  first->reconnectEncoder();
  clock.advance(1s);
  // Lets queued work run first; otherwise the check could pass merely because a rebuild had not
  // started yet.
  test::drainQueue(dispatch::globalQueue());
  EXPECT_FALSE(first->hasSession()) << "a stopped encoder stays stopped";
}

TEST_F(ScreenCastEncoderConfigTest, DesktopResetReconfiguresTheSameEncoder) {
  test::ManualClockScope clock;
  config->source()->setCastType(CastTypeDesktop);
  // Switches off the fixture's recorder; this test listens on the encoder itself.
  config->setEncoderAvailability(nullptr);
  auto e = config->h264Encoder();
  std::atomic<int> ready{0};
  // Adds only the true reports, so a false one at the start of the rebuild does not disturb the
  // count.
  e->setEncoderCanUse([&](bool ok) { ready += ok; });
  env->lines = 5;
  config->resetEncoder();
  EXPECT_EQ(config->h264Encoder(), e);
  EXPECT_EQ(e->configuration()->capSize(), (VideoSize{960, 600}));
  clock.advance(500ms);
  ASSERT_TRUE(test::runUntil([&] { return ready.load() == 1; }));
  EXPECT_EQ(resets.load(), 1);
}

TEST_F(ScreenCastEncoderConfigTest, SetEncoderStartsTheCastAndStopEncoderEndsIt) {
  test::ManualClockScope clock;
  config->stopEncoder();  // nothing made yet: nothing to stop, nothing made
  config->source()->setCastType(CastTypeDesktop);
  config->setEncoder();
  auto e = config->h264Encoder();
  EXPECT_EQ(reports(), std::vector<bool>{false});
  clock.advance(500ms);
  ASSERT_TRUE(test::runUntil([&] { return reports().size() == 2; }));
  EXPECT_EQ(reports(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(e->hasSession());
  config->stopEncoder();
  ASSERT_TRUE(test::runUntil([&] { return !e->hasSession(); }));
  // Stopping closes the session but keeps the encoder object, unlike a reset of the extended
  // screen.
  EXPECT_EQ(config->h264Encoder(), e);
}

}  // namespace
}  // namespace pivra
