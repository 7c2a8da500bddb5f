#pragma once
// The pointer drawn into desktop and extended-screen pictures: drawn into every picture for 30
// pictures (75 in weak-network mode) after it last moved, then left out until it moves again,
// and never when it is outside the captured display.
//
// All positions are root-window coordinates of the X server (origin top left, y downwards);
// the pointer's picture is placed by its hot spot.

#include <cstdint>
#include <optional>

#include "platform/x11/capture/screen_grabber.h"

namespace pivra {

struct PointerPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPoint&) const = default;
};

class PointerOverlay {
 public:
  // makeMouseWithPoint:screenImage:screenRect:otherRect: for a picture `image` of the display
  // rectangle `screenRect`. `cursor` carries the pointer position and picture (none: no
  // pointer known). `weakNetwork`: "networkMode" is not "1". True when the pointer was drawn.
  bool makeMouseWithPoint(const std::optional<x11::CursorImage>& cursor, x11::GrabbedImage& image,
                          const x11::GrabRect& screenRect, bool weakNetwork);

  // The pointer position of the last picture that counted it, in the display's coordinates.
  std::optional<PointerPoint> mousePoint() const { return mousePoint_; }
  // Pictures that will still get the pointer.
  int64_t frameCount() const { return frameCount_; }

 private:
  std::optional<PointerPoint> mousePoint_;
  int64_t frameCount_ = 0;
};

// appendMouseCursor:sourceImageRect: draws the pointer picture (premultiplied ARGB) with its
// top-left corner at (left, top) of the image, clipped to the image.
void appendMouseCursor(x11::GrabbedImage& image, const x11::CursorImage& cursor, int32_t left, int32_t top);

}  // namespace pivra
