/*
 * Keeps an ordered list of events and the last point in memory, so a test can compare what was
 * injected with what it expects.
 */
#pragma once
// Records injected pointer events for tests.

#include <mutex>
#include <vector>

#include "platform/x11/pointer/pointer_injector.h"

namespace pivra::x11 {

class FakePointerInjector : public PointerInjector {
 public:
  enum class Action { Move, Press, Release };
  struct Event {
    Action action;
    RootPoint point;
    bool operator==(const Event&) const = default;
  };

  bool moveTo(RootPoint p) override;
  bool pressLeft(RootPoint p) override;
  bool releaseLeft(RootPoint p) override;
  std::optional<RootPoint> position() override;
  bool isReal() const override { return false; }

  std::vector<Event> events() const;
  void clear();

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex m_;
  std::vector<Event> events_;
  // Empty until the first event.
  std::optional<RootPoint> position_;
};

}  // namespace pivra::x11
