/*
 * Decides the area the encoder is configured for and reconnects or replaces the encoder to match.
 * setEncoder and castLinesChanged lead into resetEncoder, which runs getEncoderConfig and then
 * reconnects, or first swaps in a new encoder for the extended screen. The encoder, its hooks,
 * windowRect_ and casting_ share mutex_, while the source record is swapped atomically.
 */
#include "Screen/vc/core/ScreenCastEncoderConfig.h"

namespace pivra {

ScreenCastEncoderConfig::ScreenCastEncoderConfig(Dependencies deps) : deps_(std::move(deps)) {}

ScreenCastEncoderConfig::~ScreenCastEncoderConfig() = default;

CastSourceRecordPtr ScreenCastEncoderConfig::source() const { return source_.load(); }

void ScreenCastEncoderConfig::useSource(CastSourceRecordPtr source) {
  // A null record is ignored, so source() never gives null and its callers use the result
  // unchecked.
  if (source) source_.store(std::move(source));
}

void ScreenCastEncoderConfig::setCasting(bool casting) {
  std::lock_guard lock(mutex_);
  casting_ = casting;
}

bool ScreenCastEncoderConfig::casting() const {
  std::lock_guard lock(mutex_);
  return casting_;
}

void ScreenCastEncoderConfig::setWindowRect(const VideoRect& rect) {
  std::lock_guard lock(mutex_);
  windowRect_ = rect;
}

VideoRect ScreenCastEncoderConfig::windowRect() const {
  std::lock_guard lock(mutex_);
  return windowRect_;
}

void ScreenCastEncoderConfig::setDelegate(std::weak_ptr<VideoEncodingDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
  if (encoder_) encoder_->setDelegate(std::move(delegate));
}

void ScreenCastEncoderConfig::setReturnReCount(std::function<void()> block) {
  std::lock_guard lock(mutex_);
  returnReCount_ = block;
  if (encoder_) encoder_->setReturnReCount(std::move(block));
}

void ScreenCastEncoderConfig::setEncoderAvailability(std::function<void(bool)> block) {
  std::lock_guard lock(mutex_);
  // Only stored: an encoder that already exists gets the new block at the next
  // encoderWithAvailability.
  encoderAvailability_ = std::move(block);
}

// The caller must hold mutex_, which makes two threads asking at once share one encoder.
std::shared_ptr<HardwareVideoEncoder> ScreenCastEncoderConfig::makeEncoderLocked() {
  if (!encoder_) {
    encoder_ = HardwareVideoEncoder::initWithVideoStreamConfiguration(
        LiveVideoConfiguration::defaultConfigurationWithScreen(windowRect_, deps_.environment), deps_.encoderOptions);
    encoder_->setReturnReCount(returnReCount_);
    encoder_->setDelegate(delegate_);
  }
  return encoder_;
}

std::shared_ptr<HardwareVideoEncoder> ScreenCastEncoderConfig::h264Encoder() {
  std::lock_guard lock(mutex_);
  return makeEncoderLocked();
}

std::shared_ptr<HardwareVideoEncoder> ScreenCastEncoderConfig::encoderWithAvailability() {
  std::shared_ptr<HardwareVideoEncoder> encoder;
  std::function<void(bool)> availability;
  {
    std::lock_guard lock(mutex_);
    encoder = makeEncoderLocked();
    availability = encoderAvailability_;
  }
  // Called after the lock is gone: mutex_ is not recursive, so a block that ran at once and called
  // back into this object would deadlock.
  encoder->setEncoderCanUse(std::move(availability));
  return encoder;
}

void ScreenCastEncoderConfig::setEncoder() {
  // For the extended screen resetEncoder drops this encoder again, and reset4kEncoder hands the
  // block to its successor.
  encoderWithAvailability();
  resetEncoder();
}

void ScreenCastEncoderConfig::stopEncoder() {
  std::shared_ptr<HardwareVideoEncoder> encoder;
  {
    std::lock_guard lock(mutex_);
    encoder = encoder_;
  }
  if (encoder) encoder->stopEncoder();
}

void ScreenCastEncoderConfig::getEncoderConfig() {
  const int64_t n = deps_.environment ? deps_.environment->castLines() : 0;
  const VideoRect main = deps_.displays ? deps_.displays->mainScreenFrame() : VideoRect{};
  // A 1920x1080 main screen is reduced to 1280x720.
  const VideoRect reduced{0, 0, main.width / 1.5, main.height / 1.5};
  const CastSource cast = source()->snapshot();

  std::unique_lock lock(mutex_);
  const bool casting = casting_;
  const bool fewer = n > 4 || (n == 4 && !casting);  // the receiver shows many sources
  VideoRect rect;
  if (cast.castType == CastTypeDesktop) {
    windowRect_ = fewer ? reduced : main;
    rect = windowRect_;
  } else if (cast.castType == CastTypeExtendedScreen) {
    VideoRect b;
    if (!cast.screens.empty() && cast.screens.back() && deps_.displays) {
      b = deps_.displays->displayBounds(cast.screens.back()->displayID);
    }
    // For 1920x1080 bounds: 0 lines, or 1 while casting, keep the full size; 5 lines give the
    // reduced main screen; 2 lines give 960x540.
    if (n == 0 || (n == 1 && casting)) {
      windowRect_ = b;
    } else if (fewer) {
      windowRect_ = reduced;
    } else {
      windowRect_ = {0, 0, b.width * 0.5, b.height * 0.5};
    }
    rect = windowRect_;
  } else {
    // One grab tells the window's size in pixels; a window gone gives a zero rectangle.
    std::optional<VideoSize> size = deps_.displays ? deps_.displays->windowImageSize(cast.windowId) : std::nullopt;
    // windowRect_ is left alone here, so an encoder made below starts with the previous area
    // before rect replaces it.
    if (size) rect = {0, 0, size->width, size->height};
  }
  auto encoder = makeEncoderLocked();
  lock.unlock();
  encoder->setConfiguration(LiveVideoConfiguration::defaultConfigurationWithScreen(rect, deps_.environment));
}

void ScreenCastEncoderConfig::resetEncoder() {
  std::shared_ptr<HardwareVideoEncoder> old;
  const bool extended = source()->castType() == CastTypeExtendedScreen;
  if (extended) {
    std::lock_guard lock(mutex_);
    // The move empties encoder_, which is what makes reset4kEncoder build a new one.
    old = std::move(encoder_);
  }
  if (extended) {
    // The extended screen always gets a fresh encoder.
    if (old) old->stopEncoder();
    old.reset();
    reset4kEncoder();
    return;
  }
  getEncoderConfig();
  h264Encoder()->reconnectEncoder();
}

void ScreenCastEncoderConfig::reset4kEncoder() {
  auto encoder = encoderWithAvailability();
  getEncoderConfig();
  encoder->reconnectEncoder();
}

// Only a crossing between 4 and 5 counts: 4 to 5 resets, 5 to 7 does not. An extended screen also
// skips a change from or to 1, even 1 to 5.
bool ScreenCastEncoderConfig::castLinesChanged(int64_t newCount, int64_t oldCount) {
  if (source()->castType() == CastTypeExtendedScreen && (newCount == 1 || oldCount == 1)) return false;
  if ((newCount <= 4) == (oldCount <= 4)) return false;
  resetEncoder();
  return true;
}

}  // namespace pivra
