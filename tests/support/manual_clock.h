#pragma once
// Virtual time for timers: install a ManualClock, then advance() fires every timer that falls
// due, in deadline order, waiting for each fired handler to finish before the next deadline.

#include <chrono>
#include <memory>

#include "platform/dispatch/dispatch.h"

namespace pivra::test {

class ManualClock : public dispatch::Clock {
 public:
  dispatch::TimePoint now() const override;
  // Moves time forward by d, firing due timers step by step (see above). Main-queue blocks
  // queued meanwhile are run too, so main-queue timer handlers and their work complete.
  void advance(dispatch::Duration d);

 private:
  struct State;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  friend class ManualClockScope;
};

// Installs a ManualClock for the scope's life and restores the steady clock after.
class ManualClockScope {
 public:
  ManualClockScope();
  ~ManualClockScope();
  ManualClock& clock() { return *clock_; }
  void advance(dispatch::Duration d) { clock_->advance(d); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace pivra::test
