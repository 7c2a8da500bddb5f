#pragma once
// The encoder's parameter object: picture size, frame rates, bit rate. The stored fields never
// change after creation; fps and bps are derived at every read from the session state, so they
// follow "networkMode", castLines and casting between two configurations.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pivra {

struct VideoSize {
  double width = 0;
  double height = 0;
  bool operator==(const VideoSize&) const = default;
};

struct VideoRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  VideoSize size() const { return {width, height}; }
  bool operator==(const VideoRect&) const = default;
};

// What a configuration reads afresh: the session state and the main screen. The casting
// screen backs it with NetServiceInfo and the display engine.
class LiveVideoEnvironment {
 public:
  virtual ~LiveVideoEnvironment() = default;
  virtual int64_t castLines() const = 0;         // receiver's number of shown sources
  virtual bool casting() const = 0;              // the session's casting flag
  virtual VideoSize mainScreenSize() const = 0;  // main screen frame in points; zeros when none
  // The user default "networkMode" ("1" standard, "0" weak network); absent when unset.
  virtual std::optional<std::string> networkMode() const;
};
using LiveVideoEnvironmentPtr = std::shared_ptr<const LiveVideoEnvironment>;

// An environment made of callbacks (unset ones read as 0 / false / zeros; networkMode unset
// reads the user default).
class CallbackLiveVideoEnvironment : public LiveVideoEnvironment {
 public:
  std::function<int64_t()> castLinesFn;
  std::function<bool()> castingFn;
  std::function<VideoSize()> mainScreenSizeFn;
  std::function<std::optional<std::string>()> networkModeFn;

  int64_t castLines() const override { return castLinesFn ? castLinesFn() : 0; }
  bool casting() const override { return castingFn ? castingFn() : false; }
  VideoSize mainScreenSize() const override { return mainScreenSizeFn ? mainScreenSizeFn() : VideoSize{}; }
  std::optional<std::string> networkMode() const override {
    return networkModeFn ? networkModeFn() : LiveVideoEnvironment::networkMode();
  }
};

class LiveVideoConfiguration {
 public:
  static std::shared_ptr<const LiveVideoConfiguration> defaultConfigurationWithScreen(const VideoRect& rect,
                                                                                     LiveVideoEnvironmentPtr env);

  VideoSize capSize() const { return capSize_; }
  VideoSize windowSize() const { return windowSize_; }
  uint64_t videoFrameRate() const { return videoFrameRate_; }
  uint64_t videoFrameRateShort() const { return videoFrameRateShort_; }

  uint64_t fps() const;
  uint64_t videoBitRate() const;
  uint64_t bps() const;

  // The size pictures are encoded at: windowSize truncated to whole pixels, each side rounded
  // down to even (4:2:0 needs even sides; the weak-network height can be fractional and odd).
  int pictureWidth() const;
  int pictureHeight() const;

  const LiveVideoEnvironmentPtr& environment() const { return env_; }

 private:
  LiveVideoConfiguration() = default;

  VideoSize capSize_;
  VideoSize windowSize_;
  uint64_t videoFrameRate_ = 30;
  uint64_t videoFrameRateShort_ = 25;
  LiveVideoEnvironmentPtr env_;
};
using LiveVideoConfigurationPtr = std::shared_ptr<const LiveVideoConfiguration>;

}  // namespace pivra
