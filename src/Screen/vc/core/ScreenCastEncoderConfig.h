#pragma once
// The casting screen's encoder set-up without Qt: which area the encoder is configured for per
// source (getEncoderConfig), and the resets at the start of a cast, when the receiver's number
// of shown sources crosses between 4 and 5, and for the extended screen (a fresh encoder).
//
// The casting screen owns one of these, hands it the cast-source record it reads what is cast
// from, and wires its own hooks (delegate, reset counter, availability block).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Screen/vc/core/CastSource.h"
#include "Utils/Coder/h264Encoder/HardwareVideoEncoder.h"
#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"
#include "display/ScreenModel.h"

namespace pivra {

// The window server as the encoder set-up needs it.
class CastDisplayProvider {
 public:
  virtual ~CastDisplayProvider() = default;
  // The main screen's frame in points; zeros when there is no main screen.
  virtual VideoRect mainScreenFrame() const = 0;
  // The bounds of a display; zeros when it is unknown.
  virtual VideoRect displayBounds(uint32_t displayID) const = 0;
  // The size in pixels of one grab of the window; none when it cannot be grabbed.
  virtual std::optional<VideoSize> windowImageSize(int64_t windowId) const = 0;
};
using CastDisplayProviderPtr = std::shared_ptr<const CastDisplayProvider>;

class ScreenCastEncoderConfig {
 public:
  struct Dependencies {
    LiveVideoEnvironmentPtr environment;  // castLines, session casting, "networkMode", main screen
    CastDisplayProviderPtr displays;
    HardwareVideoEncoder::Options encoderOptions;
  };

  explicit ScreenCastEncoderConfig(Dependencies deps);
  ~ScreenCastEncoderConfig();

  // What is cast: a record of its own until the casting screen hands over its own.
  CastSourceRecordPtr source() const;
  void useSource(CastSourceRecordPtr source);
  // The casting screen's own flag: its capture timer runs.
  void setCasting(bool casting);
  bool casting() const;
  void setWindowRect(const VideoRect& rect);
  VideoRect windowRect() const;

  // Hooks every encoder made here gets.
  void setDelegate(std::weak_ptr<VideoEncodingDelegate> delegate);
  void setReturnReCount(std::function<void()> block);          // the screen's resetEncoderCount
  void setEncoderAvailability(std::function<void(bool)> block);  // handleEncoderAvailability

  // The encoder, made on first use for the current windowRect; never builds a session itself.
  std::shared_ptr<HardwareVideoEncoder> h264Encoder();

  // At the start of a cast: the encoder gets the availability block, then resetEncoder.
  void setEncoder();
  void getEncoderConfig();
  void resetEncoder();
  void reset4kEncoder();
  // The encoder side of the receiver's change of shown sources (castLines already holds
  // newCount). True when the encoder was reset.
  bool castLinesChanged(int64_t newCount, int64_t oldCount);
  // The cast's end: stops the current encoder, if one was made.
  void stopEncoder();

 private:
  std::shared_ptr<HardwareVideoEncoder> makeEncoderLocked();
  // The encoder (made if need be) with the availability block handed to it.
  std::shared_ptr<HardwareVideoEncoder> encoderWithAvailability();

  const Dependencies deps_;
  mutable std::mutex mutex_;
  std::atomic<CastSourceRecordPtr> source_{std::make_shared<CastSourceRecord>()};
  bool casting_ = false;
  VideoRect windowRect_;
  std::weak_ptr<VideoEncodingDelegate> delegate_;
  std::function<void()> returnReCount_;
  std::function<void(bool)> encoderAvailability_;
  std::shared_ptr<HardwareVideoEncoder> encoder_;
};

}  // namespace pivra
