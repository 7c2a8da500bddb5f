/*
 * Turns the receiver's pointer messages into X11 pointer input on the captured display.
 * handlingControlEvents decodes and stores events on the caller's thread; injectWaiting then takes
 * all of them on the serial queue, maps them, posts them and re-arms the timer that lets go of a
 * forgotten press. canInject is asked at both ends, since the cast may pause or end in between.
 * held_, heldTimer_ and lastEventAt_ need no lock because only the queue touches them; the waiting
 * events, the click state and the observer have a mutex each, and no two of these are held
 * together.
 */
#include "Screen/vc/pointer/ScreenCastPointer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/log/log.h"
#include "platform/x11/display_backend.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/PointerInputQueue.h"

namespace pivra {

std::vector<ControlEvent> decodeControlEventMessage(const uint8_t* data, size_t size) {
  std::vector<ControlEvent> events;
  if (!data || size < 2 || data[0] != 0) return events;
  const size_t n = data[1];
  // Event i needs bytes 3 + i to 6 + i.
  for (size_t i = 0; i < n && 6 + i < size; ++i) {
    ControlEvent e;
    e.kind = data[3 + i];
    // Bytes 3 to 6 holding 1, 128, 0, 64 give kind 1, x 32769 and y 16384; the kind byte is also
    // the low byte of x.
    e.x = static_cast<uint16_t>(data[3 + i] | (data[4 + i] << 8));
    e.y = static_cast<uint16_t>(data[5 + i] | (data[6 + i] << 8));
    events.push_back(e);
  }
  return events;
}

ScreenCastPointer::ScreenCastPointer(Dependencies deps)
    : deps_(std::move(deps)),
      dropLog_(std::chrono::seconds(10), [] { return dispatch::now(); }),
      clickLog_(std::chrono::seconds(10), [] { return dispatch::now(); }, 4) {
  if (!deps_.injector) deps_.injector = x11::PointerInjector::shared();
  if (!deps_.displayBounds) {
    deps_.displayBounds = [](uint32_t displayID) {
      auto b = x11::DisplayBackend::shared()->boundsOfDisplay(displayID);
      if (!b) return CastRect{};
      return CastRect{double(b->x), double(b->y), double(b->width), double(b->height)};
    };
  }
  if (!deps_.now) {
    deps_.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  if (!deps_.sessionStatus) deps_.sessionStatus = [] { return NetServiceInfo::sharedManager().rtspStatusType(); };
  if (!deps_.queue) deps_.queue = dispatch::createSerialQueue("ScreenCastPointer");
}

ScreenCastPointer::~ScreenCastPointer() {
  // Blocks queued before hold `this`: they run first, and the timer stops here.
  deps_.queue->sync([this] {
    stopped_ = true;
    if (heldTimer_) heldTimer_->cancel();
    heldTimer_.reset();
    if (held_) releaseHeld("the cast ends with the receiver's press held");
  });
}

void ScreenCastPointer::useSource(CastSourceRecordPtr source) {
  if (source) source_.store(std::move(source));
}

void ScreenCastPointer::resetClickState() {
  std::lock_guard lock(messageMutex_);
  ifDoubleClick_ = false;
  // With a clock in seconds since 1970 a time of 0 is far outside the double-click interval, so
  // the next press counts as single.
  lastPointTime_ = 0;
  lastPoint_ = {};
}

void ScreenCastPointer::setPostedEventObserver(std::function<void(const PostedPointerEvent&)> observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
}

// stopped_ ends it for good, as nothing sets it back; the source and the status are read afresh at
// each call.
bool ScreenCastPointer::canInject() const {
  if (stopped_) return false;
  if (isAppWindowCast(source()->castType())) return false;
  return deps_.sessionStatus() == SessionStatusCasting;
}

CastPoint ScreenCastPointer::getDisplayPointWithOldPointWindowRectDisplayRect(CastPoint oldPoint, CastRect,
                                                                              CastRect displayRect) const {
  // The display's origin is always added: in root coordinates the first screen need not sit
  // at (0, 0). The point stays on the display's last pixel at most, as 65535 maps to its width.
  CastPoint p{oldPoint.x * displayRect.width / 65535.0 + displayRect.x,
              oldPoint.y * displayRect.height / 65535.0 + displayRect.y};
  // On a display 1920 wide at x 1920, 65535 maps to 3840 and is held at 3839, while 32768 gives
  // about 2880. The max keeps the upper bound from falling below the lower, which std::clamp does
  // not allow.
  p.x = std::clamp(p.x, displayRect.x, displayRect.x + std::max(0.0, displayRect.width - 1));
  p.y = std::clamp(p.y, displayRect.y, displayRect.y + std::max(0.0, displayRect.height - 1));
  return p;
}

void ScreenCastPointer::handlingControlEvents(const uint8_t* data, size_t size) {
  if (!canInject()) return;
  const auto events = decodeControlEventMessage(data, size);
  if (events.empty()) return;
  const double now = deps_.now();

  bool queue = false;
  {
    std::lock_guard lock(waitingMutex_);
    for (const auto& e : events) {
      if (e.kind > kControlEventLeftDrag) continue;
      // Only the latest position of the moves waiting counts.
      const auto replaced = enqueuePointerInput(waiting_, Waiting{e, now},
                                                [](const Waiting& w) { return w.event.kind == kControlEventLeftDrag; });
      if (!replaced && waiting_.size() > kMaxWaitingEvents) {
        waiting_.pop_front();
        ++waitingDropped_;
      }
    }
    // The count is cleared only when the line is logged, so drops the throttle holds back are
    // added to the next line.
    if (waitingDropped_ > 0 && dropLog_.pass()) {
      LOG_WARN("the receiver's pointer events come faster than they can be made: {} dropped", waitingDropped_);
      waitingDropped_ = 0;
    }
    // One block serves all events until it runs: the flag is set only if something waits, and
    // injectWaiting clears it under the same mutex as the swap, so an event is either in that swap
    // or queues a new block.
    queue = !waiting_.empty() && !std::exchange(injectQueued_, true);
  }
  if (queue) deps_.queue->async([this] { injectWaiting(); });
}

std::vector<PostedPointerEvent> ScreenCastPointer::mapped(const std::deque<Waiting>& events) {
  std::vector<PostedPointerEvent> out;
  const ScreenModelPtr screen = source()->snapshot().capturedScreen();
  if (!screen) return out;
  // The display asked once for all that waited.
  const CastRect d = deps_.displayBounds(screen->displayID);
  if (d.width < 1 || d.height < 1) return out;  // the captured display is gone
  const CastRect window{0, 0, d.width, d.height};

  // Taken only after the display was asked, so lastPoint and the other getters never wait for that
  // call.
  std::lock_guard lock(messageMutex_);
  for (const auto& [e, at] : events) {
    const CastPoint p = getDisplayPointWithOldPointWindowRectDisplayRect({double(e.x), double(e.y)}, window, d);
    switch (e.kind) {
      case kControlEventLeftDrag:
        out.push_back({PointerEventType::LeftMouseDragged, p, 1});
        break;
      case kControlEventLeftUp:
        out.push_back({PointerEventType::LeftMouseUp, p, ifDoubleClick_ ? 2 : 1});
        break;
      // A press at (100, 100) at 10.0 s and one at (102, 101) at 10.3 s are 2 and 1 apart and 0.3
      // s, within 3 and 0.5, so the second goes out with click state 2; at (104, 100) it would be
      // a single.
      case kControlEventLeftDown:
        // A double click by the times the presses came.
        if (std::abs(lastPoint_.x - p.x) <= kDoubleClickDistance && std::abs(lastPoint_.y - p.y) <= kDoubleClickDistance &&
            std::abs(lastPointTime_ - at) <= kDoubleClickInterval) {
          out.push_back({PointerEventType::LeftMouseDown, p, 2});
          ifDoubleClick_ = true;
          // Cleared, so a third quick press starts again as a single click instead of pairing with
          // the second.
          lastPoint_ = {};
          lastPointTime_ = 0;
        } else {
          out.push_back({PointerEventType::LeftMouseDown, p, 1});
          lastPoint_ = p;
          lastPointTime_ = at;
        }
        break;
    }
  }
  return out;
}

void ScreenCastPointer::injectWaiting() {
  std::deque<Waiting> events;
  {
    std::lock_guard lock(waitingMutex_);
    events.swap(waiting_);
    injectQueued_ = false;
  }
  for (const auto& e : mapped(events)) {
    // The release of a press of ours still goes out after a pause (the button must not stay
    // down); the rest waits for a running display cast.
    const bool releasesOurs = e.type == PointerEventType::LeftMouseUp && held_ && !stopped_;
    if (!releasesOurs && !canInject()) continue;
    post(e);
    // Every event counts: a drag that goes on keeps its press.
    lastEventAt_ = dispatch::now();
  }
  armHeldPressTimer();
}

// Gives a held press a full kHeldPressLimit, or parks the timer at Duration::max() when nothing is
// held. The timer is made at first use and then kept.
void ScreenCastPointer::armHeldPressTimer() {
  if (!heldTimer_) {
    heldTimer_ = dispatch::createTimer(deps_.queue);
    heldTimer_->setEventHandler([this] { heldPressTimerFired(); });
    heldTimer_->setTimer(dispatch::Duration::max(), dispatch::Duration::zero());
    heldTimer_->resume();
  }
  heldTimer_->setTimer(held_ ? kHeldPressLimit : dispatch::Duration::max(), dispatch::Duration::zero());
}

void ScreenCastPointer::heldPressTimerFired() {
  if (!held_) return;
  // A fire queued before the last event re-armed the timer is early.
  const dispatch::Duration quiet = dispatch::now() - lastEventAt_;
  if (quiet < kHeldPressLimit) {
    // With 0.5 s since the last event, 1.5 s remain.
    heldTimer_->setTimer(kHeldPressLimit - quiet, dispatch::Duration::zero());
    return;
  }
  releaseHeld("the receiver's press came without its release");
}

// Needs held_ to be set: the fallback *held_ is read even when the injector knows the position.
void ScreenCastPointer::releaseHeld(const char* why) {
  // Where the pointer is now: the user may have taken it meanwhile.
  const x11::RootPoint at = deps_.injector->position().value_or(*held_);
  LOG_INFO("{}: released at ({}, {})", why, at.x, at.y);
  deps_.injector->releaseLeft(at);
  held_.reset();
}

// What waits is cleared before the release is queued, so none of it is injected afterwards; a
// batch already taken by injectWaiting runs first on the serial queue.
void ScreenCastPointer::releaseHeldPress() {
  {
    std::lock_guard lock(waitingMutex_);
    waiting_.clear();
  }
  deps_.queue->async([this] {
    if (held_) releaseHeld("the cast pauses with the receiver's press held");
    armHeldPressTimer();
  });
}

void ScreenCastPointer::stop() {
  // Set before the clearing: an event that passed canInject just earlier may still be added, and
  // injectWaiting then refuses it.
  stopped_ = true;
  {
    std::lock_guard lock(waitingMutex_);
    waiting_.clear();
  }
  deps_.queue->async([this] {
    if (held_) releaseHeld("the cast ends with the receiver's press held");
    armHeldPressTimer();
  });
}

void ScreenCastPointer::waitUntilIdle() { deps_.queue->sync([] {}); }

void ScreenCastPointer::post(const PostedPointerEvent& e) {
  // floor, not a cast alone: on a display left of the origin -0.5 belongs to pixel -1, where
  // truncation gives 0.
  const x11::RootPoint root{static_cast<int32_t>(std::floor(e.point.x)), static_cast<int32_t>(std::floor(e.point.y))};
  switch (e.type) {
    case PointerEventType::LeftMouseDragged:
      deps_.injector->moveTo(root);
      break;
    case PointerEventType::LeftMouseDown:
      // Only a press that pressLeft confirms is held, so no release is made later for one that
      // never went down.
      if (deps_.injector->pressLeft(root)) held_ = root;
      if (auto held = clickLog_.pass())
        LOG_INFO("left-mouse-down at ({}, {}) click state {}{}", root.x, root.y, e.clickState, log::heldBack(*held));
      break;
    case PointerEventType::LeftMouseUp:
      deps_.injector->releaseLeft(root);
      held_.reset();
      if (auto held = clickLog_.pass())
        LOG_INFO("left-mouse-up at ({}, {}) click state {}{}", root.x, root.y, e.clickState, log::heldBack(*held));
      break;
  }
  std::function<void(const PostedPointerEvent&)> observer;
  {
    // Copied and called outside the lock, so the observer may itself set another one without a
    // deadlock.
    std::lock_guard lock(observerMutex_);
    observer = observer_;
  }
  if (observer) observer(e);
}

CastPoint ScreenCastPointer::lastPoint() const {
  std::lock_guard lock(messageMutex_);
  return lastPoint_;
}

double ScreenCastPointer::lastPointTime() const {
  std::lock_guard lock(messageMutex_);
  return lastPointTime_;
}

bool ScreenCastPointer::ifDoubleClick() const {
  std::lock_guard lock(messageMutex_);
  return ifDoubleClick_;
}

}  // namespace pivra
