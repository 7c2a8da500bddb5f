#pragma once
// Plain geometry of the shared views, kept apart from the widgets so it is tested directly.
// Frames given with a bottom-left origin (y grows upward) are turned into the widgets'
// top-left ones by flipToTopLeft(); sizes are device-independent pixels.

#include <chrono>

namespace pivra::views {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// The same rectangle with the origin moved from the bottom-left to the top-left corner of a
// parent `parentHeight` high (and back: the conversion is its own inverse).
Rect flipToTopLeft(const Rect& bottomLeftFrame, double parentHeight);

// Loading overlay, bottom-left origin: the 71 x 71 box centred on the overlay, and the 34 x 34
// image at (18, 18) inside the box.
inline constexpr double kLoadingBoxSide = 71;
Rect loadingBoxFrame(double overlayWidth, double overlayHeight);
Rect loadingImageFrame();
// The turning image: 100 turns in 40 s, then at rest. Radians, counter-clockwise positive.
inline constexpr std::chrono::seconds kLoadingTurnDuration{40};
double loadingRotation(std::chrono::nanoseconds sinceShown);
bool loadingIsTurning(std::chrono::nanoseconds sinceShown);

// Toasts: hidden once a person has had the time to read the text, 1 s and 60 ms a character
// (2 s at least, 6 s at most) after showing; a second, later hide request as well (the first
// that fires ends the toast).
inline constexpr std::chrono::seconds kToastHideDelay{2};  // the least
inline constexpr std::chrono::seconds kToastLongestHideDelay{6};
inline constexpr std::chrono::milliseconds kToastReadingBase{1000};
inline constexpr std::chrono::milliseconds kToastReadingPerCharacter{60};
inline constexpr std::chrono::seconds kToastLateHideDelay{30};
std::chrono::milliseconds toastHideDelay(size_t characters);
inline constexpr double kToastMinimumSide = 88;
inline constexpr double kToastMargin = 20;
inline constexpr double kToastFontSize = 14;

// Tooltip, top-left origin: centred under the related view, 10 below its bottom edge.
inline constexpr double kHoverGap = 10;
inline constexpr double kHoverPaddingX = 5;
inline constexpr double kHoverPaddingY = 2;
Rect hoverFrame(const Rect& relatedFrameTopLeft, double textWidth, double textHeight);

// Vertically centred text cells, bottom-left origin.
// VerticalTextFieldCell: the superclass's drawing rect shrunk to the cell height h, centred in
// the free height of that rect.
Rect verticalTextFieldDrawingRect(const Rect& superDrawingRect, double cellHeight);
// VerticallyCenteredTextFieldCell: the same, the free height measured from the bounds.
Rect verticallyCenteredDrawingRect(const Rect& bounds, const Rect& superDrawingRect, double cellHeight);
// NSTextFieldCenter: moved 8 right and inset vertically by floor((h - f) / 2), f the font's
// bounding height rounded up as a float (0 without a font).
Rect adjustedFrameToVerticallyCenterText(const Rect& frame, double fontBoundingHeight);

}  // namespace pivra::views
