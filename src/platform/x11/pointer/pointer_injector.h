#pragma once
// Pointer events as if they came from the user's own mouse: move, and press or release the
// left button, at root-window coordinates. The X11 backend uses XTest on a connection of its
// own. When device motion does not get there it tries a warp. An X server with RandR keeps
// the pointer on its outputs' CRTCs (motion and warps alike): a virtual display on a spare
// output has a CRTC of its own and is reached like any screen, but a RandR monitor without an
// output behind it (the fallback where no output is spare) cannot be: moves there report
// false, and a press is not sent rather than landing somewhere else.
//
// Without an X server with XTest the shared injector drops every event and logs that once.

#include <cstdint>
#include <memory>
#include <optional>

namespace pivra::x11 {

struct RootPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const RootPoint&) const = default;
};

class PointerInjector {
 public:
  virtual ~PointerInjector() = default;
  // Each returns false when the event could not be injected at the point. Points outside
  // the root window are brought to its nearest edge.
  virtual bool moveTo(RootPoint p) = 0;
  // The pointer goes to p first, then the button changes there. A press is dropped when the
  // pointer cannot reach p; a release after our press always goes out, so the button is never
  // left held. An injector dropped while its press is held lets go of the button.
  virtual bool pressLeft(RootPoint p) = 0;
  virtual bool releaseLeft(RootPoint p) = 0;
  // Where the pointer is now; none when unknown.
  virtual std::optional<RootPoint> position() = 0;
  virtual bool isReal() const = 0;

  // The process's injector: XTest on $DISPLAY when reachable, else one that drops events.
  // Made at first use. Tests install their own; null returns to the automatic choice.
  static std::shared_ptr<PointerInjector> shared();
  static void setShared(std::shared_ptr<PointerInjector> injector);
};
using PointerInjectorPtr = std::shared_ptr<PointerInjector>;

// XTest on `displayName` (null: $DISPLAY); null when the server cannot be reached or lacks
// XTest.
PointerInjectorPtr createXTestPointerInjector(const char* displayName = nullptr);

}  // namespace pivra::x11
