/*
 * Computes frames, angles and delays for the shared views from numbers alone. No state is kept
 * between calls, so the functions can be called in any order and from any thread. The one link
 * among them is that loadingRotation() asks loadingIsTurning(), which makes the angle 0 before the
 * start and from the end of the turning on.
 */
#include "views/core/ViewGeometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pivra::views {

Rect flipToTopLeft(const Rect& r, double parentHeight) {
  return {r.x, parentHeight - r.y - r.height, r.width, r.height};
}

Rect loadingBoxFrame(double overlayWidth, double overlayHeight) {
  return {(overlayWidth - kLoadingBoxSide) / 2, (overlayHeight - kLoadingBoxSide) / 2, kLoadingBoxSide,
          kLoadingBoxSide};
}

Rect loadingImageFrame() { return {18, 18, 34, 34}; }

bool loadingIsTurning(std::chrono::nanoseconds sinceShown) {
  return sinceShown >= std::chrono::nanoseconds::zero() && sinceShown < kLoadingTurnDuration;
}

double loadingRotation(std::chrono::nanoseconds sinceShown) {
  if (!loadingIsTurning(sinceShown)) return 0;
  // 200 pi over the duration, linear; reduced to one turn.
  const double full = 628.3185f;  // the animation's end value, a float
  // At 0.1 s t is 0.0025 and full * t about 1.5708, a quarter turn.
  double t = std::chrono::duration<double>(sinceShown).count() /
             std::chrono::duration<double>(kLoadingTurnDuration).count();
  return std::fmod(full * t, 2 * std::numbers::pi);
}

Rect hoverFrame(const Rect& related, double textWidth, double textHeight) {
  double w = std::max(0.0, textWidth) + 2 * kHoverPaddingX;
  double h = std::max(0.0, textHeight) + 2 * kHoverPaddingY;
  double centreX = related.x + related.width / 2;
  return {centreX - w / 2, related.maxY() + kHoverGap, w, h};
}

Rect verticalTextFieldDrawingRect(const Rect& superRect, double cellHeight) {
  Rect r = superRect;
  if (r.height > cellHeight) {
    double free = r.height - cellHeight;
    r.height = cellHeight;
    r.y += free / 2;
  }
  return r;
}

Rect verticallyCenteredDrawingRect(const Rect& bounds, const Rect& superRect, double cellHeight) {
  Rect r = superRect;
  // The free height comes from bounds but shifts superRect's y: bounds 30 high, a cell of 20 and y
  // 2 give y 7.
  double free = bounds.height - cellHeight;
  if (free > 0) {
    r.height = cellHeight;
    r.y += free / 2;
  }
  return r;
}

Rect adjustedFrameToVerticallyCenterText(const Rect& frame, double fontBoundingHeight) {
  double f = std::ceil(static_cast<float>(fontBoundingHeight));
  // Height 30 and f 17 give 6.5, floored to 6, which leaves a height of 18. A font taller than the
  // frame makes the inset negative, so the frame grows.
  double inset = std::floor((frame.height - f) / 2);
  // NSInsetRect: the origin moves in by the inset, the size shrinks by twice it.
  return {frame.x + 8, frame.y + inset, frame.width, frame.height - 2 * inset};
}

std::chrono::milliseconds toastHideDelay(size_t characters) {
  // The cap at 1000 keeps the product from overflowing and changes no result, since 84 characters
  // (6040 ms) already pass the upper limit.
  const auto reading = kToastReadingBase + kToastReadingPerCharacter * static_cast<int64_t>(std::min<size_t>(characters, 1000));
  return std::clamp<std::chrono::milliseconds>(reading, kToastHideDelay, kToastLongestHideDelay);
}

}  // namespace pivra::views
