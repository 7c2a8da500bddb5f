/*
 * Turns decoded I420 pictures into ARGB and holds the latest one for a view to paint. starPlay
 * converts a sample and enqueue swaps it in under the layer's mutex, then the host is told to
 * redraw and currentPicture gives the pixels out. There is no queue, so a picture not yet painted
 * is lost when the next arrives.
 */
#include "media/video/VideoPlayer.h"

#include <libyuv.h>

#include <algorithm>

#include "platform/log/log.h"

namespace pivra {

ArgbPicturePtr argbFromI420(const codec::I420Buffer& p) {
  if (p.empty()) return nullptr;
  auto out = std::make_shared<ArgbPicture>();
  out->width = p.width();
  out->height = p.height();
  out->stride = p.width() * 4;
  // Rows are packed without padding; the cast makes the product size_t, not int.
  out->pixels.resize(static_cast<size_t>(out->stride) * p.height());
  if (libyuv::I420ToARGB(p.dataY(), p.strideY(), p.dataU(), p.strideUV(), p.dataV(), p.strideUV(),
                         out->pixels.data(), out->stride, p.width(), p.height()) != 0)
    return nullptr;
  return out;
}

LayerRect VideoDisplayLayer::frameInView(double w, double h) {
  // A view under 50 points high gets height 0, for which aspectFitRect returns an empty rectangle.
  return LayerRect{0, 0, std::max(w, 0.0), std::max(h - kBottomInset, 0.0)};
}

LayerRect VideoDisplayLayer::aspectFitRect(double pw, double ph, const LayerRect& frame) {
  if (pw <= 0 || ph <= 0 || frame.width <= 0 || frame.height <= 0) return {};
  // The tighter side decides: 1920x1080 in 400x600 scales by 0.2083 to 400x225, with y offset
  // 187.5.
  const double scale = std::min(frame.width / pw, frame.height / ph);
  const double w = pw * scale;
  const double h = ph * scale;
  return LayerRect{frame.x + (frame.width - w) * 0.5, frame.y + (frame.height - h) * 0.5, w, h};
}

void VideoDisplayLayer::enqueue(ArgbPicturePtr picture) {
  {
    std::lock_guard lock(m_);
    picture_ = std::move(picture);
  }
  // Called after the lock is released: host() takes the same non-recursive mutex.
  needsDisplay();
}

bool VideoDisplayLayer::isReadyForMoreMediaData() const {
  std::lock_guard lock(m_);
  return !host_.expired();
}

void VideoDisplayLayer::flushAndRemoveImage() {
  {
    std::lock_guard lock(m_);
    picture_.reset();
  }
  needsDisplay();
}

ArgbPicturePtr VideoDisplayLayer::currentPicture() const {
  std::lock_guard lock(m_);
  // The returned reference keeps these pixels alive if enqueue replaces the picture during
  // painting.
  return picture_;
}

void VideoDisplayLayer::setHost(std::weak_ptr<VideoLayerHost> host) {
  {
    std::lock_guard lock(m_);
    host_ = std::move(host);
  }
  needsDisplay();
}

std::shared_ptr<VideoLayerHost> VideoDisplayLayer::host() const {
  std::lock_guard lock(m_);
  return host_.lock();
}

void VideoDisplayLayer::needsDisplay() {
  if (auto h = host()) h->displayLayerNeedsDisplay();
}

VideoPlayer& VideoPlayer::sharedManager() {
  static VideoPlayer* player = new VideoPlayer();  // lives as long as the process
  return *player;
}

VideoPlayer::VideoPlayer() {
  LOG_INFO("Initialize Display Layer");
  displayLayer_ = std::make_shared<VideoDisplayLayer>();
  LOG_INFO("Display Layer Initialized");
}

void VideoPlayer::setView(std::weak_ptr<VideoLayerHost> view) { displayLayer_->setHost(std::move(view)); }

void VideoPlayer::starPlay(const codec::I420BufferPtr& sample) {
  // Tested before converting, so a detached layer costs no pixel work.
  if (!sample || !displayLayer_->isReadyForMoreMediaData()) return;
  if (auto argb = argbFromI420(*sample)) displayLayer_->enqueue(std::move(argb));
}

void VideoPlayer::stopPlay() {
  displayLayer_->flushAndRemoveImage();
  LOG_INFO("Stop Video Capture Session....");
}

}  // namespace pivra
