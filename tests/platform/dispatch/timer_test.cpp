// Timer sources and asyncAfter in virtual time, and one check on the steady clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra::dispatch {
namespace {

using namespace std::chrono_literals;
using test::ManualClockScope;

// Records the virtual times at which a handler ran, from whatever queue it runs on.
class FireLog {
 public:
  // The time is read under the lock, so entries are stored in the order in which their times were
  // taken.
  void record() {
    std::lock_guard l(m_);
    times_.push_back(now());
  }
  // Times come back as offsets from origin, which lets expectations be written as plain durations
  // such as 1s or 1500ms after t0.
  std::vector<Duration> since(TimePoint origin) const {
    std::lock_guard l(m_);
    std::vector<Duration> out;
    for (auto t : times_) out.push_back(t - origin);
    return out;
  }
  size_t count() const {
    std::lock_guard l(m_);
    return times_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<TimePoint> times_;
};

// Member order matters: the manual clock is installed before t0 is read and the queue is created,
// and since members are destroyed in reverse, the queue goes before the clock does.
class TimerTest : public ::testing::Test {
 protected:
  ManualClockScope clock;
  TimePoint t0 = now();
  QueuePtr q = createSerialQueue("test.timer");
};

// start counts from the setTimer call, and an interval of 0s means a one-shot timer.
struct ScheduleCase {
  const char* name;
  Duration start, interval, advanceBy;
  std::vector<Duration> fires;  // virtual times after t0
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }
};

class TimerSchedule : public TimerTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(TimerSchedule, FiresAtTheDeadlinesInVirtualTime) {
  const auto& c = GetParam();
  FireLog log;
  auto timer = createTimer(q);
  timer->setEventHandler([&] {
    EXPECT_TRUE(q->isCurrent());
    log.record();
  });
  // With start 1s and interval 2s, an advance of 10s covers the deadlines 1, 3, 5, 7 and 9; the
  // next one, 11s, lies beyond it. A deadline equal to the end of the advance still fires, as
  // OneShotDueExactly shows.
  timer->setTimer(c.start, c.interval);
  timer->resume();
  clock.advance(c.advanceBy);
  // advance() returned only after the handlers finished: no drain needed
  EXPECT_EQ(log.since(t0), c.fires);
  // The clock must end at the full advance, even when the last deadline came earlier or there was
  // none.
  EXPECT_EQ(now() - t0, c.advanceBy);
}

// The last argument turns each case name into the test's suffix, so names must be unique and made
// of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerSchedule,
    ::testing::Values(ScheduleCase{"OneShotNotYetDue", 5s, 0s, 4999ms, {}},
                      ScheduleCase{"OneShotDueExactly", 5s, 0s, 5s, {5s}},
                      ScheduleCase{"OneShotOnlyOnce", 5s, 0s, 1h, {5s}},
                      ScheduleCase{"StartZeroFiresNow", 0s, 0s, 0s, {0s}},
                      ScheduleCase{"Repeating", 1s, 2s, 10s, {1s, 3s, 5s, 7s, 9s}},
                      ScheduleCase{"RepeatingFromZero", 0s, 500ms, 1500ms, {0ms, 500ms, 1000ms, 1500ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, CreatedSuspendedAndSilentWithoutResume) {
  FireLog log;
  auto timer = createTimer(q);
  timer->setEventHandler([&] { log.record(); });
  timer->setTimer(1s, 1s);
  clock.advance(10s);
  EXPECT_EQ(log.count(), 0u);
  // The ten deadlines from 1s to 10s passed while the timer was suspended. Resuming yields a
  // single fire at 10s, and the next deadline keeps to the original one-second grid at 11s.
  timer->resume();
  clock.advance(1s);
  // overdue deadlines fold into one fire, then the schedule goes on
  EXPECT_EQ(log.since(t0), (std::vector<Duration>{10s, 11s}));
}

TEST_F(TimerTest, SuspendStopsFiresAndResumeContinues) {
  FireLog log;
  auto timer = createTimer(q);
  timer->setEventHandler([&] { log.record(); });
  timer->setTimer(1s, 1s);
  timer->resume();
  clock.advance(2s);
  timer->suspend();
  timer->suspend();  // not counted: one resume undoes both
  // Time moves from 2s to 5s, so the deadlines at 3, 4 and 5s are missed. They turn into one fire
  // at 5s after the resume, followed by the regular one at 6s.
  clock.advance(3s);
  EXPECT_EQ(log.since(t0), (std::vector<Duration>{1s, 2s}));
  timer->resume();
  timer->resume();  // harmless
  clock.advance(0s);  // the missed deadlines fire once, now
  clock.advance(1s);
  EXPECT_EQ(log.since(t0), (std::vector<Duration>{1s, 2s, 5s, 6s}));
}

TEST_F(TimerTest, CancelStopsFiresAndRunsTheCancelHandlerOnceOnTheQueue) {
  FireLog log;
  std::atomic<int> cancels{0};
  std::atomic<bool> cancelOnQueue{false};
  auto timer = createTimer(q);
  timer->setEventHandler([&] { log.record(); });
  timer->setCancelHandler([&] {
    cancelOnQueue = q->isCurrent();
    ++cancels;
  });
  timer->setTimer(1s, 1s);
  timer->resume();
  clock.advance(3s);
  EXPECT_FALSE(timer->isCancelled());
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  timer->cancel();
  // Neither resuming nor setting a new schedule may revive a cancelled timer: the count stays at
  // the three fires from before the cancel, although another 5s go by.
  timer->resume();
  timer->setTimer(0s, 1s);  // no effect once cancelled
  clock.advance(5s);
  test::drainQueue(q);
  EXPECT_EQ(log.count(), 3u);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(cancelOnQueue);
  // Releasing the timer cancels it too, as another test here shows, so this checks that a timer
  // already cancelled does not run its cancel handler a second time.
  timer.reset();
  test::drainQueue(q);
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(TimerTest, CancelFromItsOwnHandlerStopsItThere) {
  int fires = 0;
  TimerPtr timer = createTimer(q);
  // The handler captures the pointer by reference; a copy would make the timer hold a handler that
  // holds the timer.
  timer->setEventHandler([&] {
    if (++fires == 2) timer->cancel();
  });
  timer->setTimer(1s, 1s);
  timer->resume();
  // Eight more deadlines lie within this advance, so a fire that was prepared before the cancel
  // took effect would push the count past 2.
  clock.advance(10s);
  EXPECT_EQ(fires, 2);
}

TEST_F(TimerTest, DroppingTheLastReferenceCancels) {
  FireLog log;
  std::atomic<int> cancels{0};
  auto timer = createTimer(q);
  timer->setEventHandler([&] { log.record(); });
  timer->setCancelHandler([&] { ++cancels; });
  timer->setTimer(1s, 1s);
  timer->resume();
  clock.advance(1s);
  timer.reset();
  clock.advance(5s);
  test::drainQueue(q);
  EXPECT_EQ(log.count(), 1u);
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(TimerTest, HandlersThatRearmOrCreateTimersAreHonouredInTheSameAdvance) {
  FireLog rearmed, created;
  // child lives outside the handler because dropping the last reference cancels a timer, and a
  // local one would be gone before its deadline. It also marks that the child was already made on
  // the first run.
  TimerPtr child;
  auto timer = createTimer(q);
  timer->setEventHandler([&] {
    rearmed.record();
    // The new start counts from the virtual time of the running handler, giving 1, 4, 7 and 10s.
    // The last re-arm aims at 13s, beyond the advance.
    timer->setTimer(3s, 0s);  // a one-shot that re-arms itself
    if (!child) {
      child = createTimer(q);
      child->setEventHandler([&] { created.record(); });
      child->setTimer(500ms, 0s);
      child->resume();
    }
  });
  timer->setTimer(1s, 0s);
  timer->resume();
  clock.advance(10s);
  EXPECT_EQ(rearmed.since(t0), (std::vector<Duration>{1s, 4s, 7s, 10s}));
  EXPECT_EQ(created.since(t0), (std::vector<Duration>{1500ms}));
}

TEST_F(TimerTest, SetTimerAgainMovesTheDeadline) {
  FireLog log;
  auto timer = createTimer(q);
  timer->setEventHandler([&] { log.record(); });
  timer->setTimer(2s, 0s);
  timer->resume();
  clock.advance(1s);
  // Called at 1s, this replaces the pending deadline of 2s by 1s + 5s = 6s, so a fire at 2s would
  // mean that the old deadline survived.
  timer->setTimer(5s, 0s);  // like a reconnect back-off being pushed out
  clock.advance(5s);
  EXPECT_EQ(log.since(t0), (std::vector<Duration>{6s}));
}

TEST_F(TimerTest, DueTimersOnSeveralQueuesFireInDeadlineOrder) {
  auto other = createSerialQueue("test.timer.other");
  std::mutex m;
  std::vector<std::string> order;
  // The timer is returned so that the caller keeps it alive. The lock is needed because the three
  // handlers run on different queues.
  auto make = [&](QueuePtr queue, Duration start, std::string name) {
    auto t = createTimer(queue);
    t->setEventHandler([&m, &order, name] {
      std::lock_guard l(m);
      order.push_back(name);
    });
    t->setTimer(start, 0s);
    t->resume();
    return t;
  };
  // Creation order c, a, b differs from deadline order on purpose. To get a, b, c, advance() must
  // let the handler on one queue finish before it moves to a later deadline on another.
  auto c = make(q, 3s, "c");
  auto a = make(other, 1s, "a");
  auto b = make(mainQueue(), 2s, "b");
  clock.advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TimerTest, MainQueueTimersFireOnTheTestThreadInsideAdvance) {
  const auto testThread = std::this_thread::get_id();
  int fires = 0;
  bool onTestThread = true;
  bool followUpRan = false;
  auto timer = createTimer(mainQueue());
  timer->setEventHandler([&] {
    ++fires;
    onTestThread = onTestThread && std::this_thread::get_id() == testThread;
    // Blocks posted by a handler belong to the advance as well, including the one from the last
    // fire at 3s.
    mainQueue()->async([&] { followUpRan = true; });
  });
  timer->setTimer(1s, 1s);
  timer->resume();
  clock.advance(3s);
  EXPECT_EQ(fires, 3);
  EXPECT_TRUE(onTestThread);
  EXPECT_TRUE(followUpRan);
}

TEST_F(TimerTest, HandlerOnAQueueMaySyncToTheMainQueueDuringAdvance) {
  int onMain = 0;
  auto timer = createTimer(q);
  // The handler blocks q until the main thread runs the inner block, while the main thread itself
  // is inside advance(), so advance() has to pump the main queue as it waits.
  timer->setEventHandler([&] { mainQueue()->sync([&] { ++onMain; }); });
  timer->setTimer(1s, 1s);
  timer->resume();
  clock.advance(2s);
  EXPECT_EQ(onMain, 2);
}

TEST_F(TimerTest, AsyncAfterRunsOnTheQueueInVirtualTime) {
  std::mutex m;
  std::vector<std::pair<int, Duration>> ran;
  auto note = [&](int id) {
    // id is copied because the parameter is gone once note returns, whereas m and ran outlive the
    // blocks that refer to them.
    return [&, id] {
      EXPECT_TRUE(q->isCurrent());
      std::lock_guard l(m);
      ran.emplace_back(id, now() - t0);
    };
  };
  q->asyncAfter(3s, note(3));
  q->asyncAfter(1s, note(1));
  q->asyncAfter(2s, note(2));
  // Stops between the deadlines 1s and 2s, so only the block posted second has run; order follows
  // the delay, not the posting.
  clock.advance(1500ms);
  {
    std::lock_guard l(m);
    EXPECT_EQ(ran, (std::vector<std::pair<int, Duration>>{{1, 1s}}));
  }
  clock.advance(10s);
  std::lock_guard l(m);
  EXPECT_EQ(ran, (std::vector<std::pair<int, Duration>>{{1, 1s}, {2, 2s}, {3, 3s}}));
}

TEST_F(TimerTest, AsyncAfterOnTheMainQueue) {
  bool ran = false;
  mainQueue()->asyncAfter(2s, [&] { ran = true; });
  clock.advance(1s);
  // Draining here proves that the block has not even been queued at 1s, rather than being queued
  // and not yet served.
  test::drainMainQueue();
  EXPECT_FALSE(ran);
  clock.advance(1s);
  EXPECT_TRUE(ran);
}

TEST_F(TimerTest, AsyncAfterZeroNeedsNoAdvance) {
  std::atomic<bool> ran{false};
  q->asyncAfter(0s, [&] { ran = true; });
  test::drainQueue(q);
  EXPECT_TRUE(ran);
}

TEST(TimerSteadyClock, FiresWithoutAManualClockAndStopsOnCancel) {
  auto q = createSerialQueue("test.steady");
  std::atomic<int> fires{0};
  std::atomic<bool> cancelled{false};
  auto timer = createTimer(q);
  timer->setEventHandler([&] { ++fires; });
  timer->setCancelHandler([&] { cancelled = true; });
  timer->setTimer(1ms, 1ms);
  timer->resume();
  ASSERT_TRUE(test::runUntil([&] { return fires.load() >= 3; }));
  timer->cancel();
  // The cancel handler runs on the same serial queue as the event handler, so once it has run no
  // fire is still in progress and the count can be read as final.
  ASSERT_TRUE(test::runUntil([&] { return cancelled.load(); }));
  const int atCancel = fires.load();
  // Twenty intervals of 1ms pass here, enough for a timer that kept running to show itself.
  test::runFor(20ms);
  EXPECT_EQ(fires.load(), atCancel);

  std::atomic<bool> after{false};
  q->asyncAfter(1ms, [&] { after = true; });
  EXPECT_TRUE(test::runUntil([&] { return after.load(); }));
}

TEST(TimerManualClock, TimersOfAnEndedClockDoNotFireOnTheNextOne) {
  auto q = createSerialQueue("test.scopes");
  std::atomic<int> fires{0};
  // The timer outlives the first clock and stays resumed with its deadline of 1s unfired, so an
  // hour on the second clock would trigger it if it were carried over.
  TimerPtr old;
  {
    ManualClockScope first;
    old = createTimer(q);
    old->setEventHandler([&] { ++fires; });
    old->setTimer(1s, 0s);
    old->resume();
  }
  ManualClockScope second;
  second.advance(1h);
  test::drainQueue(q);
  EXPECT_EQ(fires.load(), 0);
}

}  // namespace
}  // namespace pivra::dispatch
