/*
 * Turns input on the view that shows the receiver's picture into 8-byte messages for the receiver.
 * letterboxFor finds the empty margins around the picture, receiverPointForWindowPoint takes them
 * off and scales to a pixel space such as receiverPixelSpace gives, and mouseMessage packs the
 * point. Nothing is kept between calls, so the same view size has to go into both of the first
 * two.
 */
#include "Screen/vc/reverse/RemoteInputMessage.h"

#include <cmath>
#include <limits>

namespace pivra::reverse {

namespace {

// Taken off the view's height in both letterboxFor and receiverPointForWindowPoint; the two must
// agree or points shift against the picture.
constexpr double kBarHeight = 50;

// The low 16 bits of the value truncated to a 32-bit integer (values beyond the int32 range
// are clamped first: converting them is undefined).
uint16_t low16(double v) {
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  // 70000 ends as 4464 and -1 as 65535. fmax passes over NaN and yields lo, whose low 16 bits are
  // 0.
  const int32_t i = static_cast<int32_t>(std::trunc(std::fmin(std::fmax(v, lo), hi)));
  return static_cast<uint16_t>(static_cast<uint32_t>(i) & 0xFFFF);
}

}  // namespace

std::optional<uint8_t> keyCodeForButtonTag(int tag) {
  switch (tag) {
    case kButtonMultitask: return 187;
    case kButtonHome: return 3;
    case kButtonBack: return 4;
    case kButtonAnnotate: return 131;
    default: return std::nullopt;
  }
}

ReceiverPixelSpace receiverPixelSpace(double disCastWidth, double disCastHeight) {
  if (disCastHeight > disCastWidth) return {1080, 1920};
  return {1920, 1080};
}

// A 1920x1080 picture in a 1600x1050 view has 1600x1000 to fill; 1.6 is less than 1.78, so it
// takes the full width, is 900 high and gets offsetY 50. Sizes that are zero, negative or NaN
// return the default Letterbox.
Letterbox letterboxFor(double w, double h, double viewWidth, double viewHeight) {
  Letterbox l;
  const double W = viewWidth;
  const double H = viewHeight - kBarHeight;
  if (!(w > 0 && h > 0)) return l;
  l.aspectRatio = w / h;
  if (W / H > l.aspectRatio) {  // doubles: a view without height gives infinity
    l.offsetY = 0;
    l.offsetX = (W - H * l.aspectRatio) * 0.5;
  } else {
    l.offsetY = (H - W / l.aspectRatio) * 0.5;
    l.offsetX = 0;
  }
  return l;
}

std::optional<ReceiverPoint> receiverPointForWindowPoint(double lx, double ly, double viewWidth, double viewHeight,
                                                         const Letterbox& lb, const ReceiverPixelSpace& space) {
  const double pictureWidth = viewWidth - 2 * lb.offsetX;
  const double pictureHeight = viewHeight - kBarHeight - 2 * lb.offsetY;
  // A view too small to hold a picture would divide by zero.
  if (!(pictureWidth > 0 && pictureHeight > 0) || space.width <= 0 || space.height <= 0) return std::nullopt;
  ReceiverPoint p;
  p.x = (lx - lb.offsetX) / (pictureWidth / space.width);
  // ly counts from the opposite edge, so ly equal to viewHeight is 0 before the margin. With a
  // 1600x1050 view, offsetY 50 and a space 1080 high, ly 550 gives (500 - 50) / (900 / 1080) =
  // 540.
  p.y = (std::fabs(ly - viewHeight) - lb.offsetY) / (pictureHeight / space.height);
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  if (p.x < 0 || p.y < 0) return std::nullopt;
  return p;
}

RemoteInputMessage mouseMessage(ReverseMouseEvent event, const ReceiverPoint& point) {
  RemoteInputMessage m{};
  switch (event) {
    case ReverseMouseEvent::LeftMouseDown: m[0] = 1, m[1] = 0, m[2] = 0; break;
    case ReverseMouseEvent::LeftMouseUp: m[0] = 1, m[1] = 0, m[2] = 1; break;
    case ReverseMouseEvent::RightMouseDown: m[0] = 1, m[1] = 1, m[2] = 0; break;
    case ReverseMouseEvent::RightMouseUp: m[0] = 1, m[1] = 1, m[2] = 1; break;
    // The receiver takes a move as a right release; that is what it expects.
    case ReverseMouseEvent::MouseMoved: m[0] = 1, m[1] = 1, m[2] = 1; break;
    case ReverseMouseEvent::LeftMouseDragged: m[0] = 1, m[1] = 0, m[2] = 2; break;
    case ReverseMouseEvent::ScrollWheel: m[0] = 2, m[1] = 0, m[2] = 0; break;
    case ReverseMouseEvent::Other: m[0] = 1, m[1] = 0, m[2] = 0; break;
  }
  const uint16_t x = low16(point.x);
  const uint16_t y = low16(point.y);
  // High byte first: x 960 goes out as 3, 192.
  m[4] = static_cast<uint8_t>(x >> 8);
  m[5] = static_cast<uint8_t>(x);
  m[6] = static_cast<uint8_t>(y >> 8);
  m[7] = static_cast<uint8_t>(y);
  return m;
}

RemoteInputMessage keyMessage(uint8_t keyCode) { return RemoteInputMessage{kRemoteInputKey, keyCode, 0, 0, 0, 0, 0, 0}; }

}  // namespace pivra::reverse
