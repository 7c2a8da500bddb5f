/*
 * Decides a button's colours, layout and press behaviour without drawing. Pointer events go into
 * FlatButtonPress, the one part that keeps state, and the Effect it returns tells the caller
 * whether the state changed and whether to send the action. After a change, stateColorSet() gives
 * the colours for the new state. Placement depends on sizes and image position alone, not on the
 * press.
 */
#include "views/core/controls/FlatButtonModel.h"

#include <cmath>

namespace pivra::views {

StateColorSet stateColorSet(const FlatButtonColors& c, bool isOn, bool hasAlternateImage, double glowRadius,
                            double glowOpacity, double onDuration, double offDuration) {
  StateColorSet s;
  s.duration = isOn ? onDuration : offDuration;
  s.background = isOn ? c.activeButtonColor : c.buttonColor;
  s.border = isOn ? c.activeBorderColor : c.borderColor;
  s.title = isOn ? c.activeTextColor : c.textColor;
  if (hasAlternateImage) {
    s.icon = isOn ? kClearColor : c.iconColor;
    s.alternateIcon = isOn ? c.activeIconColor : kClearColor;
  } else {
    s.icon = isOn ? c.activeIconColor : c.iconColor;
    s.alternateIcon = kClearColor;
  }
  // While off, an enabled glow gets the clear colour, so one shown by the on state disappears.
  if (glowRadius > 0 && glowOpacity > 0) s.glow = isOn ? c.activeIconColor : kClearColor;
  return s;
}

double roundHalfAway(double x) { return std::round(x); }

TitleIconPlacement placeTitleAndIcon(ImagePosition position, double W, double H, double iw, double ih, double tw,
                                     double th) {
  // A third of the free width: W 100, icon 16 and title 40 give 44 / 3, rounded to 15, so
  // ImageLeft puts the icon at x 15 and the title at 54.
  const double hs = roundHalfAway((W - (iw + tw)) / 3);
  const double vs = roundHalfAway((H - (ih + th)) / 3);
  TitleIconPlacement p;
  switch (position) {
    case ImagePosition::ImageLeft:
      p.iconOrigin = Point{hs, roundHalfAway((H - ih) / 2)};
      p.titleOrigin = {W - tw - 6, roundHalfAway((H - th) / 2)};
      break;
    case ImagePosition::ImageRight:
      p.iconOrigin = Point{W - iw - hs, roundHalfAway((H - ih) / 2)};
      p.titleOrigin = {2, roundHalfAway((H - th) / 2)};
      break;
    case ImagePosition::ImageBelow:
      p.iconOrigin = Point{roundHalfAway((W - iw) / 2), H - vs - ih};
      p.titleOrigin = {roundHalfAway((W - tw) / 2), 2};
      break;
    case ImagePosition::ImageAbove:
      p.iconOrigin = Point{roundHalfAway((W - iw) / 2), vs};
      p.titleOrigin = {roundHalfAway((W - tw) / 2), H - th - 2};
      break;
    // NoImage, ImageOnly, ImageOverlaps, ImageLeading and ImageTrailing land here; the title is
    // centred and iconOrigin stays empty.
    default:
      p.titleOrigin = {roundHalfAway((W - tw) / 2), roundHalfAway((H - th) / 2)};
      break;
  }
  return p;
}

bool FlatButtonPress::switchState(int on) {
  if (state_ == on) return false;
  state_ = on;
  return true;
}

FlatButtonPress::Effect FlatButtonPress::flip() { return {switchState(state_ != 1 ? 1 : 0), false}; }

FlatButtonPress::Effect FlatButtonPress::mouseDown(bool enabled) {
  if (!enabled) return {};
  mouseDown_ = true;
  return flip();
}

FlatButtonPress::Effect FlatButtonPress::mouseExited() {
  if (!mouseDown_) return {};
  // Undoes the flip made by mouseDown(); with mouseDown_ then cleared, a later release does
  // nothing.
  Effect e = flip();
  mouseDown_ = false;
  return e;
}

FlatButtonPress::Effect FlatButtonPress::mouseEntered() {
  if (!mouseDown_) return {};
  return flip();
}

FlatButtonPress::Effect FlatButtonPress::mouseUp(bool inside) {
  if (!mouseDown_) return {};
  // Must come before mouseDown_ is cleared, because mouseExited() returns early without it and the
  // state would not flip back.
  if (!inside) return mouseExited();
  mouseDown_ = false;
  Effect e;
  // A momentary button goes 0, 1, 0 over a click; otherwise the state set by the press stays, so
  // each click toggles it.
  if (momentary_) e = flip();
  e.fire = true;
  return e;
}

}  // namespace pivra::views
