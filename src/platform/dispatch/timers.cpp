// The dispatch clock, timer sources, asyncAfter, and the hooks a manual clock drives them by.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/internal.h"

namespace pivra::dispatch {

// ---- clock ----------------------------------------------------------------------------
namespace {

// Supplies the dispatch time and turns timer deadlines into blocks posted to queues. Timers on an
// ordinary clock are watched by one scheduler thread, started with the first of them; timers on a
// manual clock fire when fireTimersDue() is called. Both ways collect the due timers under the
// single Timers mutex, post their invocations after releasing it, and let each invocation check
// the timer's state again when its queue runs it. Handlers, timer states and the active set share
// that mutex, so user code and the destruction of captures are kept outside it.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

struct ClockSlot {
  std::mutex m;
  std::shared_ptr<Clock> steady = std::make_shared<SteadyClock>();
  std::shared_ptr<Clock> installed;  // null: steady
  std::atomic<bool> custom{false};
};

// Allocated once and not deleted, so detached threads can still read the clock while statics are
// destroyed at exit.
ClockSlot& clockSlot() {
  static auto* s = new ClockSlot;
  return *s;
}

}  // namespace

std::shared_ptr<Clock> clock() {
  auto& s = clockSlot();
  std::lock_guard l(s.m);
  return s.installed ? s.installed : s.steady;
}

void setClock(std::shared_ptr<Clock> c) {
  auto& s = clockSlot();
  // Declared before the lock guard, so the replaced clock is destroyed after the mutex is
  // released.
  std::shared_ptr<Clock> old;
  std::lock_guard l(s.m);
  old = std::move(s.installed);
  s.installed = std::move(c);
  s.custom.store(s.installed != nullptr);
}

TimePoint now() {
  auto& s = clockSlot();
  // The flag spares the common case the mutex and a shared_ptr copy; clock() looks again under the
  // lock, so a clock removed in between just gives the steady one.
  if (!s.custom.load(std::memory_order_acquire)) {
    return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now().time_since_epoch());
  }
  return clock()->now();
}

// ---- completion -----------------------------------------------------------------------
struct Completion::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  int pending = 0;
  std::function<void()> onDone;

  void add() {
    std::lock_guard l(m);
    ++pending;
  }
  void finish() {
    std::function<void()> fn;
    {
      std::lock_guard l(m);
      // The callback is moved out under the lock and called after it, so it runs once and may
      // itself use the Completion.
      if (--pending == 0) fn = std::move(onDone);
      cv.notify_all();
    }
    if (fn) fn();
  }
};

Completion::Completion() : state_(std::make_shared<State>()) {}

bool Completion::done() const {
  std::lock_guard l(state_->m);
  return state_->pending == 0;
}

bool Completion::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->m);
  return state_->cv.wait_for(l, timeout, [&] { return state_->pending == 0; });
}

// Runs `fn` at once on the calling thread when nothing is pending; otherwise the thread that
// finishes the last invocation runs it. With no timer due the count is 0 from the start, so this
// is immediate.
void Completion::setOnDone(std::function<void()> fn) {
  {
    std::lock_guard l(state_->m);
    if (state_->pending != 0) {
      state_->onDone = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

namespace {

// One per handed-out invocation: finishes its share of the completion when the invocation has
// run, or when the block is destroyed without running.
class CompletionToken {
 public:
  explicit CompletionToken(std::shared_ptr<Completion::State> s) : s_(std::move(s)) {
    if (s_) s_->add();
  }
  ~CompletionToken() { finish(); }
  void finish() {
    // The exchange lets the explicit finish() after the handler and the one in the destructor
    // count as one. A null state, as the scheduler passes, makes the token do nothing.
    if (s_ && !finished_.exchange(true)) s_->finish();
  }

 private:
  std::shared_ptr<Completion::State> s_;
  std::atomic<bool> finished_{false};
};

// ---- timers ---------------------------------------------------------------------------
constexpr Duration kNever = Duration::max() / 4;

// A timer's state, shared by its handle, the active set and queued invocations. Queue, clock,
// `manual` and `seq` are set in makeCore() and stay as they are.
struct TimerCore {
  QueuePtr queue;
  std::shared_ptr<Clock> clock;
  bool manual = false;
  std::uint64_t seq = 0;

  // guarded by Timers::m
  std::shared_ptr<const Block> handler;
  std::shared_ptr<const Block> cancelHandler;
  Duration interval{0};
  TimePoint deadline{0};
  bool armed = false;
  bool resumed = false;
  bool cancelled = false;
  bool inFlight = false;     // an invocation is queued and has not started
  bool pendingFire = false;  // fired while suspended; delivered on resume

  // This decides membership of the active set, so each change to these three flags must be
  // followed by update() under the same lock.
  bool active() const { return armed && resumed && !cancelled; }
};
using CorePtr = std::shared_ptr<TimerCore>;

struct Post {
  QueuePtr queue;
  Block block;
};

struct Timers {
  std::mutex m;
  std::condition_variable cv;  // wakes the scheduler thread
  std::set<CorePtr> active;    // armed, resumed, not cancelled
  std::uint64_t nextSeq = 1;
  bool schedulerStarted = false;

  // Keeps the active set in step with the core's flags. Cores leaving the set go to `released`
  // so that their last reference is dropped after the lock.
  void update(const CorePtr& c, std::vector<CorePtr>& released) {
    if (c->active()) {
      // Only timers on a non-manual clock need the thread, so a process with manual timers alone
      // never starts it.
      if (active.insert(c).second && !c->manual) startSchedulerLocked();
    } else if (auto it = active.find(c); it != active.end()) {
      released.push_back(*it);
      active.erase(it);
    }
    // Notified even when membership is unchanged, because a moved deadline matters too: a
    // scheduler sleeping for 10 s must wake to see a timer now due in 1 s.
    if (!c->manual) cv.notify_all();
  }

  void startSchedulerLocked() {
    if (schedulerStarted) return;
    schedulerStarted = true;
    std::thread([this] { schedulerLoop(); }).detach();
  }

  // Hands the invocation of `c`'s handler to its queue (collected in `posts`).
  void fireLocked(const CorePtr& c, TimePoint t, std::vector<Post>& posts, std::vector<CorePtr>& released,
                  const std::shared_ptr<Completion::State>& completion) {
    if (!c->active()) return;
    if (c->interval > Duration::zero()) {
      if (c->deadline <= t) {
        // the next deadline after t; missed ones (a busy queue, a late wake-up) fold into one fire
        auto k = (t - c->deadline) / c->interval + 1;
        // With a deadline of 100, an interval of 30 and t = 170, k is 70 / 30 + 1 = 3 and the
        // deadline becomes 190.
        c->deadline += k * c->interval;
      }
    } else {
      // A one-shot timer leaves the active set here. `c` must refer to the caller's own copy of
      // the pointer, not to the set's element, which update() erases.
      c->armed = false;
      update(c, released);
    }
    // The deadline has moved on already, so this fire is dropped, and no token is made for it: the
    // completion does not wait for the earlier invocation.
    if (c->inFlight) return;  // one invocation waiting is enough
    c->inFlight = true;
    posts.push_back({c->queue, invocation(c, completion)});
  }

  Block invocation(const CorePtr& c, const std::shared_ptr<Completion::State>& completion);

  void schedulerLoop() {
    detail::setThreadName("dispatch.timers");
    detail::markInternalThread();
    std::unique_lock l(m);
    for (;;) {
      std::vector<Post> posts;
      std::vector<CorePtr> released;
      // The maximum stands for "no deadline to wait for".
      Duration wait = Duration::max();
      std::vector<CorePtr> due;
      for (const auto& c : active) {
        if (c->manual) continue;
        Duration left = c->deadline - c->clock->now();
        if (left <= Duration::zero()) {
          due.push_back(c);
        } else {
          wait = std::min(wait, left);
        }
      }
      if (!due.empty()) {
        // Earliest deadline first; equal deadlines go by creation order. The set itself is ordered
        // by pointer, which says nothing about time.
        std::sort(due.begin(), due.end(), [](const CorePtr& a, const CorePtr& b) {
          return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
        });
        for (const auto& c : due) fireLocked(c, c->clock->now(), posts, released, nullptr);
        l.unlock();
        // Posted without the lock, since a queue or a destroyed capture may call back into the
        // timers.
        for (auto& p : posts) p.queue->async(std::move(p.block));
        posts.clear();
        released.clear();
        due.clear();
        l.lock();
        // The timers may have changed while the lock was free, so the scan starts again before any
        // sleep.
        continue;
      }
      // Adding the maximum to the current time would overflow, so without a deadline the wait has
      // no timeout and relies on update() to notify.
      if (wait == Duration::max()) {
        cv.wait(l);
      } else {
        cv.wait_for(l, wait);
      }
    }
  }
};

Timers& timers() {
  static auto* t = new Timers;
  return *t;
}

// Builds the block a queue will run for one fire. The handler is looked up when the block runs, so
// one replaced in the meantime takes effect. The token sits in a shared_ptr because a Block must
// be copyable.
Block Timers::invocation(const CorePtr& c, const std::shared_ptr<Completion::State>& completion) {
  auto token = std::make_shared<CompletionToken>(completion);
  return [c, token] {
    std::shared_ptr<const Block> h;
    {
      auto& T = timers();
      std::lock_guard l(T.m);
      // Cleared before the handler runs, so a repeating timer can queue its next invocation during
      // a long handler.
      c->inFlight = false;
      // On this and the next early return the token finishes when the block is destroyed.
      if (c->cancelled) return;
      if (!c->resumed) {
        c->pendingFire = true;
        return;
      }
      h = c->handler;
    }
    if (h && *h) (*h)();
    token->finish();
  };
}

class TimerHandle final : public TimerSource {
 public:
  explicit TimerHandle(CorePtr core) : core_(std::move(core)) {}
  // The active set also holds the core, so without this cancel an armed timer would go on firing
  // after its handle was gone.
  ~TimerHandle() override { cancel(); }

  void setTimer(Duration start, Duration interval) override {
    auto& T = timers();
    std::vector<CorePtr> released;
    std::lock_guard l(T.m);
    if (core_->cancelled) return;
    // A negative start counts as zero: the timer is due at once.
    start = std::max(start, Duration::zero());
    core_->interval = std::max(interval, Duration::zero());
    core_->pendingFire = false;
    // Such a start disarms the timer; it may be set again later. Below the bound, adding the
    // clock's time stays clear of overflow.
    if (start >= kNever) {
      core_->armed = false;
    } else {
      core_->deadline = core_->clock->now() + start;
      core_->armed = true;
    }
    T.update(core_, released);
  }

  void setEventHandler(Block handler) override { setHandler(core_->handler, std::move(handler)); }
  void setCancelHandler(Block handler) override { setHandler(core_->cancelHandler, std::move(handler)); }

  void resume() override {
    auto& T = timers();
    std::vector<CorePtr> released;
    std::vector<Post> posts;
    {
      std::lock_guard l(T.m);
      // Resumes are not counted: a second one does nothing, and one suspend() undoes any number of
      // them.
      if (core_->cancelled || core_->resumed) return;
      core_->resumed = true;
      T.update(core_, released);
      if (core_->pendingFire && !core_->inFlight) {
        core_->pendingFire = false;
        // Marked as in flight like a normal fire, so the scheduler does not queue a second
        // invocation beside this one.
        core_->inFlight = true;
        posts.push_back({core_->queue, T.invocation(core_, nullptr)});
      }
    }
    for (auto& p : posts) p.queue->async(std::move(p.block));
  }

  void suspend() override {
    auto& T = timers();
    std::vector<CorePtr> released;
    std::lock_guard l(T.m);
    if (core_->cancelled) return;
    // An invocation already queued is not withdrawn; it finds the flag cleared and leaves
    // pendingFire for resume().
    core_->resumed = false;
    T.update(core_, released);
  }

  void cancel() override {
    auto& T = timers();
    std::vector<CorePtr> released;
    std::shared_ptr<const Block> handler, cancelHandler;
    {
      std::lock_guard l(T.m);
      if (core_->cancelled) return;
      core_->cancelled = true;
      T.update(core_, released);
      // Moved out so the captures are destroyed after the lock. This also lets go of a handler
      // that captures its own timer.
      handler = std::move(core_->handler);
      cancelHandler = std::move(core_->cancelHandler);
    }
    if (cancelHandler && *cancelHandler) {
      // Posted to the timer's queue, so on a serial queue it runs after an invocation queued
      // earlier. The early return above makes it run at most once.
      core_->queue->async([cancelHandler] { (*cancelHandler)(); });
    }
  }

  bool isCancelled() const override {
    std::lock_guard l(timers().m);
    return core_->cancelled;
  }

 private:
  void setHandler(std::shared_ptr<const Block>& slot, Block handler) {
    auto fresh = std::make_shared<const Block>(std::move(handler));
    std::shared_ptr<const Block> old;  // destroyed after the lock: its captures may call back
    std::lock_guard l(timers().m);
    if (core_->cancelled) return;
    old = std::move(slot);
    slot = std::move(fresh);
  }

  CorePtr core_;
};

// A null queue means the global one. The clock is fixed here, so a later setClock() does not move
// existing timers to another clock.
CorePtr makeCore(QueuePtr queue, std::shared_ptr<Clock> on = nullptr) {
  auto c = std::make_shared<TimerCore>();
  c->queue = queue ? std::move(queue) : globalQueue();
  c->clock = on ? std::move(on) : clock();
  c->manual = c->clock->isManual();
  std::lock_guard l(timers().m);
  c->seq = timers().nextSeq++;
  return c;
}

}  // namespace

TimerPtr createTimer(QueuePtr queue) { return std::make_shared<TimerHandle>(makeCore(std::move(queue))); }

TimerPtr createSteadyTimer(QueuePtr queue) {
  return std::make_shared<TimerHandle>(makeCore(std::move(queue), clockSlot().steady));
}

void Queue::asyncAfter(Duration delay, Block block) {
  if (!block) return;
  if (delay <= Duration::zero()) {
    async(std::move(block));
    return;
  }
  // A one-shot timer without a handle: the active set holds it until it fires.
  auto c = makeCore(shared_from_this());
  auto& T = timers();
  std::vector<CorePtr> released;
  std::lock_guard l(T.m);
  c->handler = std::make_shared<const Block>(std::move(block));
  // Capped so that the largest possible delay does not overflow the deadline.
  c->deadline = c->clock->now() + std::min(delay, kNever);
  c->armed = true;
  c->resumed = true;
  T.update(c, released);
}

// Clocks are compared by address, so `clock` must be the very object the timers were created on.
// Empty when none of its timers is active.
std::optional<TimePoint> nextTimerDeadline(const Clock& clock) {
  auto& T = timers();
  std::lock_guard l(T.m);
  std::optional<TimePoint> next;
  for (const auto& c : T.active) {
    if (c->clock.get() != &clock) continue;
    if (!next || c->deadline < *next) next = c->deadline;
  }
  return next;
}

std::shared_ptr<Completion> fireTimersDue(const Clock& clock, TimePoint t) {
  auto completion = std::make_shared<Completion>();
  auto& T = timers();
  std::vector<Post> posts;
  std::vector<CorePtr> released;
  std::vector<CorePtr> due;
  {
    std::lock_guard l(T.m);
    // Collected first, because fireLocked() may erase from the active set and would upset this
    // loop.
    for (const auto& c : T.active) {
      if (c->clock.get() == &clock && c->deadline <= t) due.push_back(c);
    }
    std::sort(due.begin(), due.end(), [](const CorePtr& a, const CorePtr& b) {
      return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
    });
    // Every token is added before the first block is posted, so the completion cannot reach zero
    // while later blocks still wait to be posted.
    for (const auto& c : due) T.fireLocked(c, t, posts, released, completion->state());
  }
  for (auto& p : posts) p.queue->async(std::move(p.block));
  return completion;
}

}  // namespace pivra::dispatch
