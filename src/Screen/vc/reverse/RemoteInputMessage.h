#pragma once
// Input sent back to the receiver during reverse casting: the 8-byte RemoteInputMessage, the
// mapping of a window point onto the receiver's pixels through the letterbox of its picture,
// and the key codes of the bottom bar's buttons.

#include <array>
#include <cstdint>
#include <optional>

namespace pivra::reverse {

// kind, button or key code, action, 0, x (big-endian 16 bits), y (big-endian 16 bits)
using RemoteInputMessage = std::array<uint8_t, 8>;

enum RemoteInputKind : uint8_t { kRemoteInputMouse = 1, kRemoteInputScroll = 2, kRemoteInputKey = 3 };

enum class ReverseMouseEvent {
  LeftMouseDown,
  LeftMouseUp,
  RightMouseDown,
  RightMouseUp,
  ScrollWheel,
  LeftMouseDragged,
  MouseMoved,
  Other,
};

// The bottom bar's buttons (tags) and the receiver's key codes (Android app switch, home,
// back, F1).
enum ReverseButtonTag : int { kButtonMultitask = 10, kButtonHome = 11, kButtonBack = 12, kButtonAnnotate = 13 };
std::optional<uint8_t> keyCodeForButtonTag(int tag);

struct ReceiverPixelSpace {
  double width = 1920;
  double height = 1080;
};
// 1080 x 1920 when the receiver's picture is taller than wide, else 1920 x 1080.
ReceiverPixelSpace receiverPixelSpace(double disCastWidth, double disCastHeight);

// The side bars (offsetX) or the top and bottom bars (offsetY) of a picture of w x h fitted into
// a view of viewW x viewH with the 50-point bar below; zeros while the picture size is unknown.
struct Letterbox {
  double aspectRatio = 0;
  double offsetX = 0;
  double offsetY = 0;
};
Letterbox letterboxFor(double pictureWidth, double pictureHeight, double viewWidth, double viewHeight);

struct ReceiverPoint {
  double x = 0;
  double y = 0;
};
// (lx, ly): the point in the window, origin bottom left. Nothing for points left of or above
// the picture, or while the picture has no area.
std::optional<ReceiverPoint> receiverPointForWindowPoint(double lx, double ly, double viewWidth, double viewHeight,
                                                         const Letterbox& letterbox, const ReceiverPixelSpace& space);

RemoteInputMessage mouseMessage(ReverseMouseEvent event, const ReceiverPoint& point);
RemoteInputMessage keyMessage(uint8_t keyCode);

}  // namespace pivra::reverse
