/*
 * Checks how a configuration turns the cast rectangle, the main screen, the network mode and the
 * number of shown sources into a picture size, a frame rate and a base bit rate. Each test makes
 * an environment with those inputs and reads the derived values back from the configuration built
 * on it. Several tests then change the environment and read the same configuration again, since
 * frame rate and bit rate follow the environment at each read. The expected numbers sit at the
 * thresholds where one rule takes over from another.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"
#include "Utils/Coder/h264Encoder/encoder_test_support.h"
#include "support/capture_sink.h"

namespace pivra {
namespace {

using test::TestVideoEnvironment;

// Returns the concrete test type so that a test can go on changing it after the configuration has
// been made. Mode "1" is the default, and nullopt stands for a key that is absent; casting stays
// off unless a test turns it on.
std::shared_ptr<TestVideoEnvironment> environment(VideoSize main, int64_t lines, std::optional<std::string> mode = "1") {
  auto env = std::make_shared<TestVideoEnvironment>();
  env->setMain(main);
  env->lines = lines;
  env->setMode(std::move(mode));
  return env;
}

TEST(LiveVideoConfiguration, PictureSizeFollowsTheCastHeightAndShownSources) {
  struct Case {
    double height;
    int64_t lines;
    VideoSize expected;
  };
  const VideoSize main{1440, 900};
  // Both sides of each threshold: below 1080 the main screen's size is used, and from 1080 to 1200
  // it is 1920 x 1080. Above 1200 the source count decides: two sources give the main screen's
  // size, while one, zero or a negative count gives 1920 x 1080.
  const std::vector<Case> cases = {
      {1079, 1, main},         {1079, 2, main},         {1080, 1, {1920, 1080}}, {1080, 2, {1920, 1080}},
      {1200, 1, {1920, 1080}}, {1200, 2, {1920, 1080}}, {1201, 1, {1920, 1080}}, {1201, 2, main},
      {1201, 0, {1920, 1080}}, {1201, -3, {1920, 1080}},
  };
  for (const auto& c : cases) {
    // The width of 1700 matches neither possible result, so a picture size taken from the
    // rectangle by mistake would show.
    auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1700, c.height}, environment(main, c.lines));
    EXPECT_EQ(cfg->windowSize(), c.expected) << "height " << c.height << " castLines " << c.lines;
    EXPECT_EQ(cfg->capSize(), (VideoSize{1700, c.height}));
    EXPECT_EQ(cfg->videoFrameRate(), 30u);
    EXPECT_EQ(cfg->videoFrameRateShort(), 25u);
  }
}

TEST(LiveVideoConfiguration, WeakNetworkIs1280WideWithTheMainScreensAspectAndEvenSides) {
  auto env = environment({1366, 768}, 1, "0");
  // One height from each range of the previous test; in this mode all three must give the same
  // picture.
  for (double h : {500.0, 1080.0, 1500.0}) {
    auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1366, h}, env);
    EXPECT_DOUBLE_EQ(cfg->windowSize().width, 1280);
    EXPECT_DOUBLE_EQ(cfg->windowSize().height, 768.0 * 1280 / 1366);  // 719.6...
    EXPECT_EQ(cfg->pictureWidth(), 1280);
    EXPECT_EQ(cfg->pictureHeight(), 718) << "truncated, then down to even";
    EXPECT_EQ(cfg->fps(), 25u);
  }
  // No main screen: no usable picture, and no division by zero.
  auto none = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 0, 0}, environment({0, 0}, 1, "0"));
  // The fixed width stays at 1280 while the height becomes 0, so a zero height is what tells a
  // caller that there is no picture.
  EXPECT_EQ(none->windowSize(), (VideoSize{1280, 0}));
  EXPECT_EQ(none->pictureHeight(), 0);
}

TEST(LiveVideoConfiguration, OddSidesRoundDownToEven) {
  // A height of 999 is below 1080, so the odd main screen size is what gets rounded.
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 999, 999}, environment({1279, 721}, 1));
  EXPECT_EQ(cfg->pictureWidth(), 1278);
  EXPECT_EQ(cfg->pictureHeight(), 720);
}

TEST(LiveVideoConfiguration, FrameRateFollowsNetworkModeAndShownSources) {
  struct Case {
    std::optional<std::string> mode;
    int64_t lines;
    uint64_t fps;
  };
  // 30 needs both mode "1" and at most four sources. Any other mode, including an empty or absent
  // one, gives 25 whatever the count.
  const std::vector<Case> cases = {
      {"1", 1, 30}, {"1", 4, 30}, {"1", -1, 30}, {"1", 5, 25}, {"1", 9, 25},
      {"0", 1, 25}, {"0", 5, 25}, {std::nullopt, 1, 25}, {"", 1, 25}, {"2", 1, 25},
  };
  for (const auto& c : cases) {
    auto env = environment({1440, 900}, c.lines, c.mode);
    auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1440, 900}, env);
    EXPECT_EQ(cfg->fps(), c.fps) << "mode " << c.mode.value_or("(absent)") << " castLines " << c.lines;
  }
  // Derived at every read: the same configuration follows a later change.
  auto env = environment({1440, 900}, 4);
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1440, 900}, env);
  EXPECT_EQ(cfg->fps(), 30u);
  env->lines = 5;
  EXPECT_EQ(cfg->fps(), 25u);
}

TEST(LiveVideoConfiguration, NetworkModeComesFromTheUserDefaults) {
  test::ScratchDefaults scratch;
  // Has no network mode callback set, so the mode read below comes from the user defaults, which
  // the scratch folder isolates.
  CallbackLiveVideoEnvironment env;
  env.castLinesFn = [] { return int64_t{1}; };
  env.mainScreenSizeFn = [] { return VideoSize{1440, 900}; };
  auto shared = std::make_shared<CallbackLiveVideoEnvironment>(env);
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1440, 900}, shared);
  EXPECT_EQ(cfg->fps(), 25u) << "key absent";
  defaults::Defaults::standard().setString("networkMode", "1");
  EXPECT_EQ(cfg->fps(), 30u);
  defaults::Defaults::standard().setString("networkMode", "0");
  auto weak = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1440, 900}, shared);
  EXPECT_EQ(weak->windowSize().width, 1280);
  EXPECT_EQ(weak->fps(), 25u);
}

TEST(LiveVideoConfiguration, BaseRateOfNarrowPicturesIsTheirOwn) {
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1440, 900}, environment({1440, 900}, 1));
  EXPECT_EQ(cfg->windowSize(), (VideoSize{1440, 900}));
  EXPECT_EQ(cfg->fps(), 30u);
  EXPECT_EQ(cfg->videoBitRate(), 4860000u);
  EXPECT_EQ(cfg->bps(), 4860000u);
  // 2000 wide is still narrow, whatever the session state.
  auto env = environment({2000, 1000}, 7);
  env->sessionCasting = true;
  auto wide = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 2000, 1000}, env);
  EXPECT_EQ(wide->bps(), static_cast<uint64_t>(2000 * 1000 * 0.125 * 30));
}

TEST(LiveVideoConfiguration, BaseRateOfWidePicturesFollowsCastingAndShownSources) {
  auto env = environment({2560, 1440}, 1);
  // The height of 1000 is below 1080, so the picture takes the main screen's 2560 x 1440.
  auto cfg = LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 2560, 1000}, env);
  ASSERT_EQ(cfg->windowSize(), (VideoSize{2560, 1440}));
  const uint64_t own = 2560ull * 1440 * 30 / 8;  // 13,824,000
  ASSERT_EQ(cfg->videoBitRate(), own);
  // The main screen changes after the configuration was made: the cases that use it follow.
  env->setMain({3000, 2000});
  // The full rate for the new main screen is 22,500,000. The reduced one divides each side by 1.5
  // and counts 25 pictures a second, which gives 8,333,333 after truncation.
  const uint64_t mainFull = static_cast<uint64_t>(3000.0 * 2000 * 30 * 0.125);
  const uint64_t mainReduced = static_cast<uint64_t>((3000 / 1.5) * 2000 / 1.5 * 25 * 0.125);
  struct Case {
    bool casting;
    int64_t lines;
    uint64_t bps;
  };
  // The picture's own rate applies to casting with exactly one source, or to no casting with
  // exactly none. Otherwise casting uses the full rate up to four sources, negative counts
  // included, and the reduced rate from five; without casting, any count but zero gives the
  // reduced rate.
  const std::vector<Case> cases = {
      {true, 1, own},          {false, 0, own},         {true, 0, mainFull},     {true, 4, mainFull},
      {true, -2, mainFull},    {true, 5, mainReduced},  {true, 6, mainReduced},  {false, 1, mainReduced},
      {false, 4, mainReduced}, {false, -1, mainReduced},
  };
  for (const auto& c : cases) {
    env->sessionCasting = c.casting;
    env->lines = c.lines;
    EXPECT_EQ(cfg->bps(), c.bps) << "casting " << c.casting << " castLines " << c.lines;
  }
}

TEST(LiveVideoConfiguration, LogsTheRectangleItWasMadeFor) {
  test::CaptureSink log;
  // The result is dropped at once, so the line must come from making the configuration and not
  // from reading it.
  LiveVideoConfiguration::defaultConfigurationWithScreen({0, 0, 1440, 900}, environment({1440, 900}, 1));
  EXPECT_TRUE(log.contains("配置编码器参数 width:1440.000000, height:900.000000")) << log.all();
}

}  // namespace
}  // namespace pivra
