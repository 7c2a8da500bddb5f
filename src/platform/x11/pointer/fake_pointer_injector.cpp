/*
 * Appends each injected event to a list and takes its point as the current position, under one
 * mutex. Every injection succeeds, and points are kept as given, without clamping to a root
 * window.
 */
#include "platform/x11/pointer/fake_pointer_injector.h"

namespace pivra::x11 {

bool FakePointerInjector::moveTo(RootPoint p) {
  std::lock_guard lock(m_);
  events_.push_back({Action::Move, p});
  position_ = p;
  return true;
}

bool FakePointerInjector::pressLeft(RootPoint p) {
  std::lock_guard lock(m_);
  events_.push_back({Action::Press, p});
  position_ = p;
  return true;
}

bool FakePointerInjector::releaseLeft(RootPoint p) {
  std::lock_guard lock(m_);
  events_.push_back({Action::Release, p});
  position_ = p;
  return true;
}

std::optional<RootPoint> FakePointerInjector::position() {
  std::lock_guard lock(m_);
  return position_;
}

std::vector<FakePointerInjector::Event> FakePointerInjector::events() const {
  std::lock_guard lock(m_);
  return events_;
}

// Empties the event list only; position() still returns the last injected point.
void FakePointerInjector::clear() {
  std::lock_guard lock(m_);
  events_.clear();
}

}  // namespace pivra::x11
