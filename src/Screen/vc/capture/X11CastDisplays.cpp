/*
 * Answers questions about display bounds from a cached monitor list, and about window sizes
 * straight from the grabber. Both display queries lock m_ and let refreshLocked decide whether the
 * backend is read again; its callers must hold m_. An unknown display yields an empty rectangle,
 * not an error.
 */
#include "Screen/vc/capture/X11CastDisplays.h"

namespace pivra {

namespace {

VideoRect toVideoRect(const x11::DisplayRect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width), static_cast<double>(r.height)};
}

}  // namespace

X11CastDisplays::X11CastDisplays(x11::DisplayBackendPtr backend, x11::ScreenGrabberPtr grabber)
    : backend_(std::move(backend)), grabber_(std::move(grabber)) {}

void X11CastDisplays::refreshLocked(bool force) const {
  const auto now = std::chrono::steady_clock::now();
  // Taken before the list is read, so a layout change during the read leaves an older number here
  // and causes another read.
  const uint64_t generation = backend_ ? backend_->layoutGeneration() : 0;
  if (!force && read_ && generation == readGeneration_ && now - readAt_ < kKeep) return;
  read_ = true;
  readAt_ = now;
  readGeneration_ = generation;
  // Cleared together with the list, since a new list may contain the ids that were missing.
  missing_.clear();
  displays_.clear();
  if (!backend_) return;
  if (auto list = backend_->onlineDisplays()) displays_ = std::move(*list);
}

const x11::OnlineDisplay* X11CastDisplays::findLocked(uint32_t displayID) const {
  for (const auto& d : displays_)
    if (d.id == displayID) return &d;
  return nullptr;
}

VideoRect X11CastDisplays::mainScreenFrame() const {
  std::lock_guard lock(m_);
  refreshLocked(false);
  if (displays_.empty()) return {};
  return toVideoRect(displays_.front().bounds);
}

VideoRect X11CastDisplays::displayBounds(uint32_t displayID) const {
  std::lock_guard lock(m_);
  refreshLocked(false);
  const auto* d = findLocked(displayID);
  if (!d && !missing_.count(displayID)) {
    // A display we do not hold may have just come (the extended screen of a source switch).
    refreshLocked(true);
    d = findLocked(displayID);
    // Recorded after the forced read, which empties missing_; otherwise the id would be lost and
    // each query would read again.
    if (!d) missing_.insert(displayID);
  }
  return d ? toVideoRect(d->bounds) : VideoRect{};
}

std::optional<VideoSize> X11CastDisplays::windowImageSize(int64_t windowId) const {
  if (!grabber_ || windowId <= 0 || windowId > UINT32_MAX) return std::nullopt;
  auto s = grabber_->windowImageSize(static_cast<uint32_t>(windowId));
  if (!s) return std::nullopt;
  return VideoSize{static_cast<double>(s->width), static_cast<double>(s->height)};
}

}  // namespace pivra
