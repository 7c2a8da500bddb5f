#pragma once
// Virtual time for timers: install a ManualClock, then advance() fires every timer that falls
// due, in deadline order, waiting for each fired handler to finish before the next deadline.
//
// - Timers (and asyncAfter) created while the clock is installed never fire by themselves,
//   only inside advance(); advance(0) fires what is due now. Timers created before it was
//   installed keep running on the steady clock, and vice versa.
// - At each deadline time is set to that deadline, the due handlers are handed to their
//   queues (creation order on ties), and advance() waits until each has finished. A repeating
//   timer fires once per interval passed. Timers that handlers arm, re-arm or create are
//   honoured within the same advance when they fall due before its end.
// - Called on the main (test) thread, advance() runs main-queue blocks inline while it waits,
//   and before each step, so main-queue timer handlers and the main-queue work that handlers
//   post complete inside advance(). Called on another thread, it relies on the main thread
//   running the main queue meanwhile.
// - Virtual time starts at one hour, not zero, so "0 means never" fields stay unambiguous.
// - One thread advances a clock at a time.

#include <chrono>
#include <memory>

#include "platform/dispatch/dispatch.h"

namespace pivra::test {

class ManualClock : public dispatch::Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  dispatch::TimePoint now() const override;
  bool isManual() const override { return true; }
  // Moves time forward by d, firing due timers step by step (see above). Main-queue blocks
  // queued meanwhile are run too, so main-queue timer handlers and their work complete.
  void advance(dispatch::Duration d);

 private:
  struct State;
  std::shared_ptr<State> state_;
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
