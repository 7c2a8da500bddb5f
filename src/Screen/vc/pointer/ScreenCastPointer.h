#pragma once
// The receiver's pointer on the casting screen, without Qt: decoding of the 8-byte
// ControlEventMessage, the mapping of its 0..65535 coordinates onto the captured display, the
// double-click state, and the gate that lets events through only while the desktop, a display
// or the extended screen is being cast (session status 2).
//
// X11 has no click-count field in its events, so the computed click state of each posted
// event is logged and handed to an observer (tests) rather than carried by the event.
//
// The receiver must not take the user's mouse: events wait, as they arrive, for a queue of
// their own that maps and injects them (the display asked once for all that waited); of the
// moves waiting only the latest is made (presses and releases keep their order, a double
// click is told by the times the presses came), so a backlog is never played back; and a
// press left without its release (or any event after it) for kHeldPressLimit is released
// here, as it is at a pause and at the end of the cast.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "Screen/vc/core/CastSource.h"
#include "display/ScreenModel.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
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
    // The serial queue events are injected on (and the held press released); null: one of
    // its own.
    dispatch::QueuePtr queue;
  };

  explicit ScreenCastPointer(Dependencies deps);
  // A press of this cast still held is released: the injector is the process's and outlives
  // the cast, so a cast ended between the receiver's down and up would leave the button held.
  // Waits for the injection queue (must not run on it).
  ~ScreenCastPointer();
  ScreenCastPointer(const ScreenCastPointer&) = delete;
  ScreenCastPointer& operator=(const ScreenCastPointer&) = delete;

  // What is cast, read with every message: a record of its own until the casting screen hands
  // over the one it owns.
  CastSourceRecordPtr source() const { return source_.load(); }
  void useSource(CastSourceRecordPtr source);
  // Start values of the double-click state (the casting screen's view load).
  void resetClickState();

  // Called with every posted event (on the injection queue, after the event was injected).
  void setPostedEventObserver(std::function<void(const PostedPointerEvent&)> observer);

  // True while events may be injected: status 2 and a desktop or extended-screen cast.
  bool canInject() const;

  // Has the events of one ControlEventMessage (the control channel's queue) mapped and
  // injected on the injection queue.
  void handlingControlEvents(const uint8_t* data, size_t size);
  void handlingControlEvents(const std::vector<uint8_t>& message) { handlingControlEvents(message.data(), message.size()); }
  // Drops what waits and lets go of a press of the receiver's still held (a pause). Later
  // messages are injected again.
  void releaseHeldPress();
  // The cast ends: what waits is dropped, a held press released, and nothing more injected.
  void stop();
  // Returns once everything handed in before has been injected (tests; not on the queue).
  void waitUntilIdle();

  // `oldPoint` in 0..65535 units mapped onto `displayRect`, offset by the display's origin and
  // kept on the display's pixels. The window rectangle is not used.
  CastPoint getDisplayPointWithOldPointWindowRectDisplayRect(CastPoint oldPoint, CastRect windowRect,
                                                             CastRect displayRect) const;

  CastPoint lastPoint() const;
  double lastPointTime() const;
  bool ifDoubleClick() const;

  static constexpr double kDoubleClickInterval = 0.5;  // seconds
  static constexpr double kDoubleClickDistance = 3;    // points, each axis
  // A press with no release or other event after it for this long is released here.
  static constexpr dispatch::Duration kHeldPressLimit = std::chrono::seconds(2);
  // Events waiting for the injection queue at most (the oldest go beyond it).
  static constexpr size_t kMaxWaitingEvents = 64;

 private:
  // An event of the receiver's and when it came.
  struct Waiting {
    ControlEvent event;
    double at;
  };
  // On the injection queue.
  std::vector<PostedPointerEvent> mapped(const std::deque<Waiting>& events);
  void injectWaiting();
  void post(const PostedPointerEvent& e);
  void releaseHeld(const char* why);
  void armHeldPressTimer();
  void heldPressTimerFired();

  Dependencies deps_;
  std::atomic<CastSourceRecordPtr> source_{std::make_shared<CastSourceRecord>()};

  mutable std::mutex messageMutex_;  // one message at a time; guards the click state too
  CastPoint lastPoint_{};
  double lastPointTime_ = 0;
  bool ifDoubleClick_ = false;

  std::mutex waitingMutex_;  // the events come and not yet injected
  std::deque<Waiting> waiting_;
  bool injectQueued_ = false;
  uint64_t waitingDropped_ = 0;
  log::Throttle dropLog_;
  // Presses and releases: a double click is four lines; a receiver's flood of them a few, then
  // one each 10 s with the count held back.
  log::Throttle clickLog_;

  std::mutex observerMutex_;
  std::function<void(const PostedPointerEvent&)> observer_;

  std::atomic<bool> stopped_{false};
  // On the injection queue only.
  std::optional<x11::RootPoint> held_;  // where this cast's press went down, until its release
  dispatch::TimerPtr heldTimer_;
  dispatch::TimePoint lastEventAt_{};
};

}  // namespace pivra
