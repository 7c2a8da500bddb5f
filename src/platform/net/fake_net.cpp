/*
 * Answers Wi-Fi and reachability queries from values set in memory, guarded by mutexes. The client
 * and the interfaces it hands out share one state object, so an interface keeps answering after
 * its client is gone. The monitor delivers a status as a queued block stamped with a generation
 * number; start() and stop() raise that number, and a block whose stamp is out of date does
 * nothing.
 */
#include "platform/net/fake_net.h"

namespace pivra::net {

struct FakeWifiClient::State {
  mutable std::mutex mutex;
  bool hasInterface = true;
  std::deque<std::optional<std::string>> script;
  std::optional<std::string> last;
  std::optional<OtherConnection> other;
  int interfaceCalls = 0;
  int ssidReads = 0;

  // An empty optional is an answer like any other: with the script {"a", nullopt}, reads give "a",
  // then nullopt from there on.
  std::optional<std::string> next() {
    std::lock_guard lock(mutex);
    ++ssidReads;
    if (!script.empty()) {
      last = script.front();
      script.pop_front();
    }
    return last;
  }
};

namespace {
class FakeWifiInterface : public WifiInterface {
 public:
  explicit FakeWifiInterface(std::function<std::optional<std::string>()> next) : next_(std::move(next)) {}
  std::string interfaceName() const override { return "wlan0"; }
  std::optional<std::string> ssid() override { return next_(); }

 private:
  std::function<std::optional<std::string>()> next_;
};
}  // namespace

std::shared_ptr<FakeWifiClient::State> FakeWifiClient::makeState() { return std::make_shared<State>(); }

void FakeWifiClient::setHasInterface(bool has) {
  std::lock_guard lock(state_->mutex);
  state_->hasInterface = has;
}

void FakeWifiClient::setSsid(std::optional<std::string> ssid) {
  std::lock_guard lock(state_->mutex);
  // Scripted answers left here would be served before the new name.
  state_->script.clear();
  state_->last = std::move(ssid);
}

void FakeWifiClient::scriptSsids(std::deque<std::optional<std::string>> answers) {
  std::lock_guard lock(state_->mutex);
  // The last answer stays, so an empty script just keeps repeating it.
  state_->script = std::move(answers);
}

int FakeWifiClient::interfaceCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->interfaceCalls;
}

int FakeWifiClient::ssidReads() const {
  std::lock_guard lock(state_->mutex);
  return state_->ssidReads;
}

void FakeWifiClient::setOtherPrimaryConnection(std::optional<OtherConnection> connection) {
  std::lock_guard lock(state_->mutex);
  state_->other = std::move(connection);
}

std::optional<OtherConnection> FakeWifiClient::otherPrimaryConnection() {
  std::lock_guard lock(state_->mutex);
  return state_->other;
}

std::shared_ptr<WifiInterface> FakeWifiClient::interface() {
  std::lock_guard lock(state_->mutex);
  // Counted before the check, so calls that return null count too.
  ++state_->interfaceCalls;
  if (!state_->hasInterface) return nullptr;
  auto st = state_;
  return std::make_shared<FakeWifiInterface>([st] { return st->next(); });
}

void FakeReachabilityMonitor::setStatusHandler(dispatch::QueuePtr queue, StatusHandler handler) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  handler_ = std::move(handler);
}

void FakeReachabilityMonitor::start() {
  ReachabilityStatus status;
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    ++starts_;
    ++generation_;
    status = status_;
  }
  // post() locks the same non-recursive mutex, so the lock above has to be released first.
  post(status);
}

void FakeReachabilityMonitor::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  ++generation_;
}

ReachabilityStatus FakeReachabilityMonitor::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeReachabilityMonitor::report(ReachabilityStatus status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    // The status is stored even while stopped, and the next start() reports it.
    if (!running_) return;
  }
  post(status);
}

bool FakeReachabilityMonitor::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

int FakeReachabilityMonitor::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void FakeReachabilityMonitor::post(ReachabilityStatus status) {
  dispatch::QueuePtr queue;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    queue = queue_ ? queue_ : dispatch::mainQueue();
    generation = generation_;
  }
  // Empty unless a shared_ptr owns the monitor, in which case the block returns early.
  std::weak_ptr<FakeReachabilityMonitor> weak = weak_from_this();
  queue->async([weak, generation, status] {
    auto self = weak.lock();
    if (!self) return;
    StatusHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      // For example, start() posts with generation 1 and stop() makes it 2, so that report is
      // dropped if it has not yet passed this check.
      if (generation != self->generation_) return;
      // Read at delivery, so a handler replaced in the meantime gets the report, though on the
      // queue chosen when it was posted. The copy is called without the lock, which lets a handler
      // call stop() or status().
      handler = self->handler_;
    }
    if (handler) handler(status);
  });
}

}  // namespace pivra::net
