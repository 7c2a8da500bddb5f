/*
 * Serves made-up pictures from memory, painted afresh at each grab into one shared buffer. Root
 * pictures are computed from position and a frame counter, window pictures are one flat colour
 * from a list that tests edit. The failing switch is tested before any lookup, so it overrides
 * whatever the list says. Separate mutexes guard the window list and the record of holds; the
 * other state has no lock.
 */
#include <algorithm>

#include "platform/x11/capture/screen_grabber.h"

namespace pivra::x11 {

std::optional<GrabRect> clipToRoot(const GrabRect& rect, GrabSize root) {
  // Worked out in 64 bits, since x plus width can exceed int32. With x = -10, width = 100 and a
  // root 1920 wide, x0 is 0 and x1 is 90, leaving a width of 90.
  const int64_t x0 = std::max<int64_t>(rect.x, 0);
  const int64_t y0 = std::max<int64_t>(rect.y, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(rect.x) + rect.width, root.width);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(rect.y) + rect.height, root.height);
  // A rectangle that only touches the root's edge has nothing left either.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return GrabRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<uint32_t>(x1 - x0),
                  static_cast<uint32_t>(y1 - y0)};
}

FakeScreenGrabber::FakeScreenGrabber(GrabSize root) : root_(root) {}

void FakeScreenGrabber::setRootSize(GrabSize size) { root_ = size; }

uint32_t FakeScreenGrabber::pixelAt(int32_t x, int32_t y, uint32_t frame) {
  // Only red moves with the frame, repeating every 256 frames. pixelAt(1, 2, 3) has r = 4, g = 2,
  // b = 3, giving 0x040203.
  const uint32_t r = static_cast<uint32_t>(x + frame) & 0xFF;
  const uint32_t g = static_cast<uint32_t>(y) & 0xFF;
  const uint32_t b = static_cast<uint32_t>(x ^ y) & 0xFF;
  return (r << 16) | (g << 8) | b;
}

void FakeScreenGrabber::addWindow(uint32_t window, GrabSize size, uint32_t colour) {
  std::lock_guard lock(windowsMutex_);
  // Adding a known id replaces that window, which then counts as shown again.
  std::erase_if(windows_, [&](const Window& w) { return w.id == window; });
  windows_.push_back({window, size, colour});
}

void FakeScreenGrabber::removeWindow(uint32_t window) {
  std::lock_guard lock(windowsMutex_);
  std::erase_if(windows_, [&](const Window& w) { return w.id == window; });
}

void FakeScreenGrabber::setWindowShown(uint32_t window, bool shown) {
  std::lock_guard lock(windowsMutex_);
  for (auto& w : windows_)
    if (w.id == window) w.shown = shown;
}

void FakeScreenGrabber::setCursor(std::optional<CursorImage> cursor) { cursor_ = std::move(cursor); }

void FakeScreenGrabber::setFailing(bool failing) { failing_ = failing; }

std::optional<GrabSize> FakeScreenGrabber::rootSize() {
  if (failing_) return std::nullopt;
  return root_;
}

GrabbedImage FakeScreenGrabber::fill(int width, int height) {
  // Resizing may move the buffer, so an earlier picture's data must not be used after this. Old
  // bytes can remain; both callers overwrite every pixel.
  buffer_.resize(static_cast<size_t>(width) * height * 4);
  return GrabbedImage{buffer_.data(), width * 4, width, height};
}

std::optional<GrabbedImage> FakeScreenGrabber::grabRootRect(const GrabRect& rect) {
  // Failed attempts count too, but they leave lastRect_ and frame_ as they were.
  ++grabs_;
  if (failing_) return std::nullopt;
  auto c = clipToRoot(rect, root_);
  if (!c) return std::nullopt;
  lastRect_ = *c;
  GrabbedImage img = fill(static_cast<int>(c->width), static_cast<int>(c->height));
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(img.data + static_cast<size_t>(y) * img.stride);
    // Root coordinates go in, so a partial grab matches the same part of a full one.
    for (int x = 0; x < img.width; ++x) row[x] = pixelAt(c->x + x, c->y + y, frame_);
  }
  // Moved on after painting: the first successful root grab shows frame 0. Window grabs do not
  // advance it.
  ++frame_;
  return img;
}

std::optional<GrabbedImage> FakeScreenGrabber::grabWindow(uint32_t window) {
  ++grabs_;
  if (failing_) return std::nullopt;
  // Held through the painting, because `it` points into windows_.
  std::lock_guard lock(windowsMutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; });
  if (it == windows_.end() || !it->shown || it->size.width == 0 || it->size.height == 0) return std::nullopt;
  GrabbedImage img = fill(static_cast<int>(it->size.width), static_cast<int>(it->size.height));
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(img.data + static_cast<size_t>(y) * img.stride);
    std::fill(row, row + img.width, it->colour);
  }
  return img;
}

// Answers for a hidden window too, unlike grabWindow.
std::optional<GrabSize> FakeScreenGrabber::windowImageSize(uint32_t window) {
  if (failing_) return std::nullopt;
  std::lock_guard lock(windowsMutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; });
  if (it == windows_.end()) return std::nullopt;
  return it->size;
}

WindowPresence FakeScreenGrabber::windowPresence(uint32_t window) {
  // A failing grabber cannot tell, so even a removed window reads as Shown.
  if (failing_) return WindowPresence::Shown;
  std::lock_guard lock(windowsMutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; });
  if (it == windows_.end()) return WindowPresence::Gone;
  return it->shown ? WindowPresence::Shown : WindowPresence::Hidden;
}

// Only recorded; grabs here do not depend on it. Letting go records a 0, which heldWindow then
// returns.
void FakeScreenGrabber::holdWindow(uint32_t window) {
  std::lock_guard lock(holdMutex_);
  holdCalls_.push_back(window);
}

uint32_t FakeScreenGrabber::heldWindow() const {
  std::lock_guard lock(holdMutex_);
  return holdCalls_.empty() ? 0 : holdCalls_.back();
}

std::vector<uint32_t> FakeScreenGrabber::holdCalls() const {
  std::lock_guard lock(holdMutex_);
  return holdCalls_;
}

std::optional<CursorImage> FakeScreenGrabber::cursorImage() {
  if (failing_) return std::nullopt;
  return cursor_;
}

}  // namespace pivra::x11
