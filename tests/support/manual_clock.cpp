/*
 * Keeps a virtual time in an atomic and moves it only inside advance(), which hops from one timer
 * deadline to the next and waits for the fired handlers at each hop. The scope class hands such a
 * clock to dispatch and takes it away again by setting null.
 */
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_main_loop.h"

namespace pivra::test {

using namespace std::chrono_literals;

struct ManualClock::State {
  std::atomic<std::int64_t> now{std::chrono::duration_cast<dispatch::Duration>(1h).count()};
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

dispatch::TimePoint ManualClock::now() const { return dispatch::TimePoint(state_->now.load()); }

namespace {

// A handler that does not finish in this long is stuck; the test fails instead of hanging.
constexpr auto kStuck = std::chrono::seconds(60);

bool waitFor(dispatch::Completion& c, bool onMain) {
  // Blocking is fine off the main thread. On it, a blocked wait would starve the main-queue
  // handlers being waited for, so the loop is run instead.
  if (!onMain) return c.waitFor(kStuck);
  c.setOnDone([] { wakeMainLoop(); });
  return runUntil([&] { return c.done(); }, kStuck);
}

}  // namespace

void ManualClock::advance(dispatch::Duration d) {
  const bool onMain = dispatch::isMainThread();
  // A negative d counts as zero, so time does not run backwards.
  const auto target = now() + std::max(d, dispatch::Duration::zero());
  std::size_t stepsAtThisTime = 0;
  for (;;) {
    if (onMain) drainMainQueue();
    const auto next = dispatch::nextTimerDeadline(*this);
    if (!next || *next > target) break;
    if (*next > now()) {
      state_->now.store(next->count());
      stepsAtThisTime = 0;
    } else if (++stepsAtThisTime > 100000) {
      ADD_FAILURE() << "ManualClock::advance: timers keep falling due without time passing";
      return;
    }
    auto fired = dispatch::fireTimersDue(*this, now());
    if (!waitFor(*fired, onMain)) {
      ADD_FAILURE() << "ManualClock::advance: a timer handler did not finish";
      return;
    }
  }
  // With one timer at +2 s, advance(5 s) leaves the loop at +2 s; this covers the rest.
  state_->now.store(target.count());
}

ManualClockScope::ManualClockScope() : clock_(std::make_shared<ManualClock>()) { dispatch::setClock(clock_); }
ManualClockScope::~ManualClockScope() { dispatch::setClock(nullptr); }

}  // namespace pivra::test
