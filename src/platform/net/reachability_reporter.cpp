/*
 * Turns bursts of network events into single status reports and formats a path for the log.
 * begin() posts a first read of the path to the reporter's queue, creates the timer and reports;
 * event() pushes that timer back, settle() reads the path again when it fires, and report() passes
 * the status of a changed path to the handler's queue. Timer, burst start and last reported path
 * are touched only on the reporter's queue, while handler, status and path are behind a mutex for
 * other threads. A generation number makes work left from an earlier run stop.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>

#include "platform/log/log.h"
#include "platform/net/reachability.h"

namespace pivra::net {

const char* toString(ReachabilityStatus status) {
  switch (status) {
    case ReachabilityStatus::NotReachable: return "not reachable";
    case ReachabilityStatus::Reachable: return "reachable";
    case ReachabilityStatus::Unknown: break;
  }
  return "unknown";
}

ReachabilityStatus NetworkPath::status() const {
  const bool any = std::any_of(interfaces.begin(), interfaces.end(), [](const Interface& i) { return !i.ipv4.empty(); });
  return any ? ReachabilityStatus::Reachable : ReachabilityStatus::NotReachable;
}

// Gives for example "reachable: eth0#2 a.b.c.d/24 (default);", where 2 is the interface index.
std::string NetworkPath::describe() const {
  std::ostringstream out;
  out << toString(status()) << ":";
  for (const auto& i : interfaces) {
    out << " " << i.name << "#" << i.index;
    for (const auto& a : i.ipv4) out << " " << a;
    if (std::find(defaultRoutes.begin(), defaultRoutes.end(), i.index) != defaultRoutes.end()) out << " (default)";
    out << ";";
  }
  return out.str();
}

struct ReachabilityReporter::State {
  dispatch::QueuePtr queue;
  PathReader readPath;
  // Bumped by begin() and end(): work posted for an earlier run sees the change and stops.
  std::atomic<uint64_t> generation{0};

  mutable std::mutex mutex;  // guards the members below it up to "queue only"
  dispatch::QueuePtr handlerQueue;
  ReachabilityMonitor::StatusHandler handler;
  ReachabilityStatus status = ReachabilityStatus::Unknown;
  NetworkPath path;

  // queue only
  dispatch::TimerPtr timer;
  std::optional<dispatch::TimePoint> burstStart;
  std::optional<NetworkPath> reported;
};

std::shared_ptr<ReachabilityReporter> ReachabilityReporter::create(dispatch::QueuePtr queue, PathReader readPath) {
  // The constructor is private, so make_shared cannot reach it. A shared owner is required:
  // begin() works through weak_from_this().
  return std::shared_ptr<ReachabilityReporter>(new ReachabilityReporter(std::move(queue), std::move(readPath)));
}

ReachabilityReporter::ReachabilityReporter(dispatch::QueuePtr queue, PathReader readPath)
    : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  state_->readPath = std::move(readPath);
}

// end() captures only the state, as weak_from_this() no longer locks during destruction.
ReachabilityReporter::~ReachabilityReporter() { end(); }

void ReachabilityReporter::setStatusHandler(dispatch::QueuePtr queue, ReachabilityMonitor::StatusHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlerQueue = std::move(queue);
  state_->handler = std::move(handler);
}

void ReachabilityReporter::begin() {
  // After begin(), end(), begin() the number is 3, so a block still queued from the first run
  // carries 1 and returns.
  const uint64_t generation = ++state_->generation;
  std::weak_ptr<ReachabilityReporter> weak = weak_from_this();
  state_->queue->async([weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    State& st = *self->state_;
    if (st.generation.load() != generation) return;
    st.burstStart.reset();
    st.reported = st.readPath ? st.readPath() : std::nullopt;
    if (st.timer) st.timer->cancel();
    st.timer = dispatch::createTimer(st.queue);
    // The state owns the timer and the timer its handler, so a strong reference here would keep
    // the reporter alive in a cycle.
    st.timer->setEventHandler([weak, generation] {
      if (auto s = weak.lock()) s->settle(generation);
    });
    st.timer->resume();
    if (st.reported) {
      LOG_INFO("network at start: {}", st.reported->describe());
      {
        std::lock_guard lock(st.mutex);
        st.path = *st.reported;
      }
      self->report(generation, st.reported->status());
    } else {
      LOG_INFO("network state cannot be read: reachability unknown");
      self->report(generation, ReachabilityStatus::Unknown);
    }
  });
}

void ReachabilityReporter::event() {
  State& st = *state_;
  if (!st.timer || st.timer->isCancelled()) return;  // not begun, or ended
  const dispatch::TimePoint now = dispatch::now();
  if (!st.burstStart) st.burstStart = now;
  // With events every 100 ms from 0, the one at 100 sets the deadline to 350, and the one at 900
  // to 1000 instead of 1150.
  const dispatch::TimePoint deadline = std::min<dispatch::TimePoint>(now + kSettleDelay, *st.burstStart + kMaxSettleDelay);
  // An event handled late, say at 1050 ms, would give -50; it fires at once instead.
  st.timer->setTimer(std::max<dispatch::Duration>(deadline - now, dispatch::Duration::zero()), dispatch::Duration::zero());
}

void ReachabilityReporter::settle(uint64_t generation) {
  State& st = *state_;
  if (st.generation.load() != generation) return;
  // Cleared before the read, so even after a failed read the next event opens a new burst with the
  // full limit.
  st.burstStart.reset();
  std::optional<NetworkPath> path = st.readPath ? st.readPath() : std::nullopt;
  // Unreadable for now: the next event tries again.
  if (!path) return;
  // If the read at start failed, nothing is stored to compare with, and the first readable path is
  // reported.
  if (st.reported && *path == *st.reported) return;
  LOG_INFO("network changed: {}", path->describe());
  st.reported = path;
  {
    std::lock_guard lock(st.mutex);
    st.path = *path;
  }
  report(generation, path->status());
}

void ReachabilityReporter::report(uint64_t generation, ReachabilityStatus status) {
  dispatch::QueuePtr queue;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the handler is queued, so status() can show the new value before the handler has
    // run.
    state_->status = status;
    queue = state_->handlerQueue ? state_->handlerQueue : dispatch::mainQueue();
  }
  std::weak_ptr<State> weak = state_;
  queue->async([weak, generation, status] {
    auto st = weak.lock();
    if (!st || st->generation.load() != generation) return;
    ReachabilityMonitor::StatusHandler handler;
    {
      std::lock_guard lock(st->mutex);
      // Fetched only now, so a handler replaced since the report was queued is not called. The
      // copy lets it run without the mutex, and it may call status() or setStatusHandler() itself.
      handler = st->handler;
    }
    if (handler) handler(status);
  });
}

// The bump takes effect at once on the calling thread; the timer is left to the queue that owns
// it.
void ReachabilityReporter::end() {
  ++state_->generation;
  std::weak_ptr<State> weak = state_;
  // The timer belongs to the queue; a settle already due sees the new generation.
  state_->queue->async([weak] {
    auto st = weak.lock();
    if (!st) return;
    if (st->timer) st->timer->cancel();
    st->timer.reset();
    st->burstStart.reset();
  });
}

// end() does not reset this, so the last value stays readable after a stop.
ReachabilityStatus ReachabilityReporter::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

NetworkPath ReachabilityReporter::path() const {
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

}  // namespace pivra::net
