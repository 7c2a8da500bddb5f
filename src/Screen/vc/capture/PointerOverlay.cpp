/*
 * Draws the pointer into a grabbed picture for a limited number of frames after it last moved.
 * Each move refills the frame budget and each drawn frame spends one, so a resting pointer
 * disappears once the budget is used up. The position is kept relative to the captured rectangle,
 * so a shift of that rectangle counts as a move too.
 */
#include "Screen/vc/capture/PointerOverlay.h"

#include <algorithm>

namespace pivra {

bool PointerOverlay::makeMouseWithPoint(const std::optional<x11::CursorImage>& cursor, x11::GrabbedImage& image,
                                        const x11::GrabRect& s, bool weakNetwork) {
  if (!cursor) return false;
  const int64_t px = cursor->x;
  const int64_t py = cursor->y;
  if (px < s.x || px > int64_t{s.x} + s.width || py < s.y || py > int64_t{s.y} + s.height) return false;
  const PointerPoint local{static_cast<int32_t>(px - s.x), static_cast<int32_t>(py - s.y)};
  if (!mousePoint_ || *mousePoint_ != local) {
    frameCount_ = weakNetwork ? 75 : 30;
    mousePoint_ = local;
  }
  if (frameCount_ <= 0) return false;
  // No picture of the pointer: the frame goes out without it and still counts as waiting.
  if (cursor->width == 0 || cursor->height == 0 || cursor->argb.size() < size_t{cursor->width} * cursor->height)
    return false;
  // The hotspot, not the image corner, sits on the pointer position, so left and top can be
  // negative near the edges.
  appendMouseCursor(image, *cursor, local.x - cursor->xhot, local.y - cursor->yhot);
  --frameCount_;
  return true;
}

void appendMouseCursor(x11::GrabbedImage& image, const x11::CursorImage& c, int32_t left, int32_t top) {
  if (!image.data || c.argb.size() < size_t{c.width} * c.height) return;
  // Clips the cursor to the picture: with left -3 drawing starts at cursor column 3, and a cursor
  // wholly outside leaves an empty range.
  const int x0 = std::max(0, -left);
  const int y0 = std::max(0, -top);
  const int x1 = std::min<int>(c.width, image.width - left);
  const int y1 = std::min<int>(c.height, image.height - top);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = image.data + static_cast<size_t>(top + y) * image.stride;
    const uint32_t* src = c.argb.data() + static_cast<size_t>(y) * c.width;
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = src[x];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<size_t>(left + x) * 4;  // B, G, R, X
      // Adding 127 before dividing by 255 rounds to nearest. With alpha 128, colour 128 over 200
      // gives 128 + 100 = 228; the cap at 255 stops a colour larger than its alpha from wrapping.
      const uint32_t inv = 255 - a;
      // Premultiplied "over".
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + (d[0] * inv + 127) / 255));
      d[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
      d[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
    }
  }
}

}  // namespace pivra
