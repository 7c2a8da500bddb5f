#pragma once
// The receiver's pointer on the casting screen, without Qt: decoding of the 8-byte
// ControlEventMessage, the mapping of its 0..65535 coordinates onto the captured display, the
// double-click state, and the gate that lets events through only while the desktop, a display
// or the extended screen is being cast (session status 2).
//
// X11 has no click-count field in its events, so the computed click state of each posted
// event is logged and handed to an observer (tests) rather than carried by the event.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "Screen/vc/core/CastSource.h"
#include "display/ScreenModel.h"
#include "platform/x11/pointer/pointer_injector.h"

namespace pivra {

struct CastPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CastPoint&) const = default;
};

struct CastRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CastRect&) const = default;
};

inline constexpr size_t kControlEventMessageSize = 8;

// Kinds of one event of a ControlEventMessage.
inline constexpr uint8_t kControlEventLeftDown = 0;
inline constexpr uint8_t kControlEventLeftUp = 1;
inline constexpr uint8_t kControlEventLeftDrag = 2;

struct ControlEvent {
  uint8_t kind = 0;
  uint16_t x = 0;  // 0..65535 across the captured display
  uint16_t y = 0;
  bool operator==(const ControlEvent&) const = default;
};

// The events of one message: none when byte 0 (the class) is not 0 or the count is 0. Event i
// has its kind in byte 3 + i, x in bytes 3 + i and 4 + i, y in bytes 5 + i and 6 + i (both
// little-endian), so only the events that lie inside the buffer are returned (at most two of
// an 8-byte message), whatever count byte 1 claims.
std::vector<ControlEvent> decodeControlEventMessage(const uint8_t* data, size_t size);

enum class PointerEventType { LeftMouseDown, LeftMouseUp, LeftMouseDragged };

struct PostedPointerEvent {
  PointerEventType type;
  CastPoint point;      // root-window coordinates
  int64_t clickState;   // 1 single, 2 second click of a double click
};

class ScreenCastPointer {
 public:
  struct Dependencies {
    x11::PointerInjectorPtr injector;  // null: x11::PointerInjector::shared()
    // Bounds of a display in root coordinates; zero size when it is unknown. Null: the
    // window server's (x11::DisplayBackend::shared()).
    std::function<CastRect(uint32_t displayID)> displayBounds;
    // Seconds since 1970; null: the system clock.
    std::function<double()> now;
    // The session status; null: NetServiceInfo::sharedManager().rtspStatusType().
    std::function<int64_t()> sessionStatus;
  };

  explicit ScreenCastPointer(Dependencies deps);
  // A press of this cast still held is released: the injector is the process's and outlives
  // the cast, so a cast ended between the receiver's down and up would leave the button held.
  ~ScreenCastPointer();
  ScreenCastPointer(const ScreenCastPointer&) = delete;
  ScreenCastPointer& operator=(const ScreenCastPointer&) = delete;

  // What is cast, read with every message: a record of its own until the casting screen hands
  // over the one it owns.
  CastSourceRecordPtr source() const { return source_.load(); }
  void useSource(CastSourceRecordPtr source);
  // Start values of the double-click state (the casting screen's view load).
  void resetClickState();

  // Called with every posted event (on the caller's thread, after the event was injected).
  void setPostedEventObserver(std::function<void(const PostedPointerEvent&)> observer);

  // True while events may be injected: status 2 and a desktop or extended-screen cast.
  bool canInject() const;

  // Injects the events of one ControlEventMessage (the control channel's queue).
  void handlingControlEvents(const uint8_t* data, size_t size);
  void handlingControlEvents(const std::vector<uint8_t>& message) { handlingControlEvents(message.data(), message.size()); }

  // `oldPoint` in 0..65535 units mapped onto `displayRect`, offset by the display's origin and
  // kept on the display's pixels. The window rectangle is not used.
  CastPoint getDisplayPointWithOldPointWindowRectDisplayRect(CastPoint oldPoint, CastRect windowRect,
                                                             CastRect displayRect) const;

  CastPoint lastPoint() const;
  double lastPointTime() const;
  bool ifDoubleClick() const;

  static constexpr double kDoubleClickInterval = 0.5;  // seconds
  static constexpr double kDoubleClickDistance = 3;    // points, each axis

 private:
  void post(PointerEventType type, CastPoint p, int64_t clickState);

  Dependencies deps_;
  std::atomic<CastSourceRecordPtr> source_{std::make_shared<CastSourceRecord>()};

  mutable std::mutex messageMutex_;  // one message at a time; guards the click state too
  CastPoint lastPoint_{};
  double lastPointTime_ = 0;
  bool ifDoubleClick_ = false;
  std::optional<x11::RootPoint> held_;  // where this cast's press went down, until its release
  std::function<void(const PostedPointerEvent&)> observer_;
};

}  // namespace pivra
