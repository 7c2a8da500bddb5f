/*
 * Works out picture size, frame rate and bit rate for an encoder session. The size is fixed at
 * creation from the cast area's height, the main screen and the network mode, while fps and bps
 * ask env_ again at each call and can change under the same size. Fractional results pass through
 * two truncating helpers that turn NaN into 0 and cap large values.
 */
#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/defaults/defaults.h"
#include "platform/defaults/setting_keys.h"
#include "platform/log/log.h"

namespace pivra {

namespace {

// Replaces a null environment so that env_ can be used unchecked; networkMode still reads the user
// default.
class NullEnvironment : public LiveVideoEnvironment {
 public:
  int64_t castLines() const override { return 0; }
  bool casting() const override { return false; }
  VideoSize mainScreenSize() const override { return {}; }
};

uint64_t truncateToU64(double v) {
  if (!(v > 0)) return 0;  // also NaN
  // As a double this constant is 2^64; converting a value that large would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

int evenPixels(double v) {
  if (!(v >= 2)) return 0;
  double t = std::trunc(std::min(v, 16384.0));
  int n = static_cast<int>(t);
  // Clears the lowest bit: a 1366x768 main screen on a weak network gives a height of 719.6, then
  // 719, then 718.
  return n & ~1;
}

}  // namespace

std::optional<std::string> LiveVideoEnvironment::networkMode() const {
  return defaults::Defaults::standard().stringForKey(defaults::kNetworkModeKey);
}

std::shared_ptr<const LiveVideoConfiguration> LiveVideoConfiguration::defaultConfigurationWithScreen(
    const VideoRect& rect, LiveVideoEnvironmentPtr env) {
  if (!env) env = std::make_shared<NullEnvironment>();
  const double w = rect.width;
  const double h = rect.height;
  LOG_INFO("配置编码器参数 width:{:f}, height:{:f}", w, h);

  std::shared_ptr<LiveVideoConfiguration> c(new LiveVideoConfiguration());
  c->env_ = env;
  c->capSize_ = {w, h};

  const VideoSize main = env->mainScreenSize();
  const int64_t lines = env->castLines();
  if (h < 1080) {
    c->windowSize_ = main;
  } else if (h <= 1200) {
    c->windowSize_ = {1920, 1080};
  } else if (lines < 2) {
    c->windowSize_ = {1920, 1080};
  } else {
    c->windowSize_ = main;
  }
  // An unset mode does not equal "0", so it keeps the size chosen above.
  if (env->networkMode() == std::optional<std::string>("0")) {
    // Keeps the main screen's aspect ratio whatever area is cast.
    c->windowSize_ = {1280, main.width != 0 ? main.height * 1280 / main.width : 0};
  }
  c->videoFrameRate_ = 30;
  c->videoFrameRateShort_ = 25;
  return c;
}

uint64_t LiveVideoConfiguration::fps() const {
  if (env_->networkMode() == std::optional<std::string>("1")) {
    return env_->castLines() < 5 ? videoFrameRate_ : videoFrameRateShort_;
  }
  return videoFrameRateShort_;
}

uint64_t LiveVideoConfiguration::videoBitRate() const {
  // Uses 30 whatever fps returns: 1920x1080 gives 7,776,000.
  return truncateToU64(windowSize_.width * windowSize_.height * 0.125 * 30);
}

uint64_t LiveVideoConfiguration::bps() const {
  if (windowSize_.width <= 2000) return videoBitRate();
  const int64_t lines = env_->castLines();
  const bool casting = env_->casting();
  if (casting && lines == 1) return videoBitRate();
  if (!casting && lines == 0) return videoBitRate();
  const VideoSize main = env_->mainScreenSize();
  if (casting && lines <= 4) return truncateToU64(main.width * main.height * 30 * 0.125);
  // Both sides are divided by 1.5, so 2560x1440 gives about 5,120,000, against 13,824,000 from the
  // line above.
  return truncateToU64((main.width / 1.5) * main.height / 1.5 * 25 * 0.125);
}

int LiveVideoConfiguration::pictureWidth() const { return evenPixels(windowSize_.width); }
int LiveVideoConfiguration::pictureHeight() const { return evenPixels(windowSize_.height); }

}  // namespace pivra
