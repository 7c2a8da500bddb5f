#pragma once
// What the layer-drawn button (views/FlatButton.h) decides without drawing: its colours per
// state, where the icon and the title go, and the press machine that says when the state
// flips and when the action fires.

#include <optional>

namespace pivra::views {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Color&) const = default;
};
inline constexpr Color kClearColor{0, 0, 0, 0};
inline constexpr Color kWhiteColor{1, 1, 1, 1};
inline constexpr Color kBlackColor{0, 0, 0, 1};
inline constexpr Color kGrayColor{0.5, 0.5, 0.5, 1};
inline constexpr Color kDarkGrayColor{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 1};

// Every colour has a normal value and an active one (shown while the state is 1).
struct FlatButtonColors {
  Color borderColor = kDarkGrayColor;
  Color activeBorderColor = kWhiteColor;
  Color buttonColor = kWhiteColor;
  Color activeButtonColor = kWhiteColor;
  Color iconColor = kGrayColor;
  Color activeIconColor = kBlackColor;  // also the glow
  Color textColor = kGrayColor;
  Color activeTextColor = kGrayColor;
};

inline constexpr double kFlatButtonCornerRadius = 4;
inline constexpr double kFlatButtonBorderWidth = 1;
inline constexpr double kFlatButtonOnAnimationDuration = 0;
inline constexpr double kFlatButtonOffAnimationDuration = 0.1;

// The colours one state shows. With an alternate image the plain icon fades out while on and
// the alternate icon (active icon colour) fades in; without one, only the plain icon shows.
struct StateColorSet {
  Color background;
  Color border;
  Color title;
  Color icon;
  Color alternateIcon;
  // The glow (shadow colour): nullopt when the glow is off (radius or opacity not above 0)
  // and the shadow colour is left as it is.
  std::optional<Color> glow;
  double duration = 0;  // seconds of the change to these colours
};
StateColorSet stateColorSet(const FlatButtonColors& colors, bool isOn, bool hasAlternateImage, double glowRadius,
                            double glowOpacity, double onDuration, double offDuration);

// The system's cell image positions.
enum class ImagePosition : int {
  NoImage = 0,
  ImageOnly = 1,
  ImageLeft = 2,
  ImageRight = 3,
  ImageBelow = 4,
  ImageAbove = 5,
  ImageOverlaps = 6,
  ImageLeading = 7,
  ImageTrailing = 8,
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct TitleIconPlacement {
  std::optional<Point> iconOrigin;  // nullopt: the icon stays where it is
  Point titleOrigin;
};
// Icon and title origins inside a W x H button (top-left origin, as the button's own
// coordinates), for an icon iw x ih and a title measured tw x th.
TitleIconPlacement placeTitleAndIcon(ImagePosition position, double W, double H, double iw, double ih, double tw,
                                     double th);
// Half away from zero.
double roundHalfAway(double x);

// The press: state 0 or 1 and whether a press is under way.
class FlatButtonPress {
 public:
  struct Effect {
    bool stateChanged = false;  // the colours must follow the new state
    bool fire = false;          // send the action
  };
  int state() const { return state_; }
  bool isPressed() const { return mouseDown_; }
  bool momentary() const { return momentary_; }
  void setMomentary(bool momentary) { momentary_ = momentary; }
  // Sets the state (0 or 1); true when it changed.
  bool switchState(int on);

  Effect mouseDown(bool enabled);
  // The pointer left the button during a press: the state flips back, the press is abandoned.
  Effect mouseExited();
  Effect mouseEntered();
  // Release: fires only for a press still under way that ends inside the button. A release
  // outside (its leaving unseen) is handled as leaving.
  Effect mouseUp(bool inside);

 private:
  Effect flip();
  int state_ = 0;
  bool mouseDown_ = false;
  bool momentary_ = true;
};

}  // namespace pivra::views
