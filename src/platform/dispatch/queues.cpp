// Serial queues (a thread and a FIFO each), the global pool and the main queue.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/internal.h"

namespace pivra::dispatch {

namespace detail {
namespace {
// Runs blocks on serial, global and main queues and records, per thread, which queue's block is
// running. A posted block waits in a FIFO under a mutex until a worker thread takes it out; the
// main queue instead passes blocks to a bound post function and holds them back until one is
// bound. CurrentScope sets the thread-local key while a thread works for a queue, and isCurrent()
// compares against it, so that sync() can choose between running in place and waiting. A serial
// queue needs start() after construction; the main and global queues are built on first use.
thread_local const void* t_key = nullptr;
thread_local std::weak_ptr<Queue> t_queue;
thread_local bool t_internal = false;
}  // namespace

// SerialQueue's destructor detaches its worker on a marked thread instead of joining it. The timer
// scheduler marks itself, because a join there would hold up the other timers until the queue had
// drained.
void markInternalThread() { t_internal = true; }
bool onInternalThread() { return t_internal; }

// Scopes nest: the constructor saves the outer key and queue and the destructor puts them back.
// Each scope must therefore end on the thread that opened it, innermost first.
CurrentScope::CurrentScope(const void* key, std::weak_ptr<Queue> queue)
    : prevKey_(t_key), prevQueue_(std::move(t_queue)) {
  t_key = key;
  t_queue = std::move(queue);
}

CurrentScope::~CurrentScope() {
  t_key = prevKey_;
  t_queue = std::move(prevQueue_);
}

const void* currentKey() { return t_key; }

void setThreadName(const std::string& name) {
  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Empty when the thread runs no queue's block, and also when the queue object is gone while its
// worker still drains.
std::shared_ptr<Queue> currentQueueRef() { return t_queue.lock(); }

}  // namespace detail

namespace {

// Runs `block` on the queue and waits for it; the queue is another thread.
template <typename Q>
void syncViaAsync(Q& q, Block block) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Capturing the locals by reference works because this frame stays alive until the block has set
  // `done`.
  q.async([&] {
    block();
    std::lock_guard l(m);
    done = true;
    cv.notify_one();  // under the lock: the waiter may return and destroy cv right after
  });
  std::unique_lock l(m);
  // The predicate covers a block that finished before the wait began, as well as spurious
  // wake-ups.
  cv.wait(l, [&] { return done; });
}

// ---- serial ---------------------------------------------------------------------------
struct SerialCore {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Block> blocks;
  bool stopping = false;
  std::weak_ptr<Queue> self;
  std::string label;
};

void serialWorker(std::shared_ptr<SerialCore> core) {
  detail::setThreadName(core->label);
  // The key is the core's address, not the queue's, so it stays valid while a detached worker
  // outlives the queue.
  detail::CurrentScope scope(core.get(), core->self);
  for (;;) {
    Block b;
    {
      std::unique_lock l(core->m);
      core->cv.wait(l, [&] { return !core->blocks.empty() || core->stopping; });
      // Stopping alone does not end the loop: with three blocks queued when the destructor runs,
      // all three still run before the break.
      if (core->blocks.empty()) break;  // stopping and drained
      b = std::move(core->blocks.front());
      core->blocks.pop_front();
    }
    b();
    b = nullptr;  // outside the lock: captures may drop the last reference to this queue
  }
}

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)), core_(std::make_shared<SerialCore>()) {
    core_->label = label_;
  }

  // Separate from the constructor because `self` needs an existing shared_ptr. It is stored before
  // the thread starts, so the worker reads it without the lock. The thread gets the core and no
  // strong reference to the queue, which would keep the destructor from ever running.
  void start(const std::shared_ptr<SerialQueue>& self) {
    core_->self = self;
    thread_ = std::thread(serialWorker, core_);
  }

  ~SerialQueue() override {
    {
      std::lock_guard l(core_->m);
      core_->stopping = true;
    }
    core_->cv.notify_all();
    // A queue that was never started has no thread to wait for.
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id() || detail::onInternalThread()) {
      // the last reference went away in one of our own blocks (or on a dispatch thread that
      // must keep running): the thread finishes the queued blocks on its own
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void async(Block block) override {
    if (!block) return;
    {
      std::lock_guard l(core_->m);
      core_->blocks.push_back(std::move(block));
    }
    core_->cv.notify_one();
  }

  void sync(Block block) override {
    if (!block) return;
    // Waiting here for the queue's own thread would never end, so a nested sync runs its block in
    // place, ahead of the blocks already queued.
    if (isCurrent()) {
      block();
      return;
    }
    syncViaAsync(*this, std::move(block));
  }

  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return detail::currentKey() == core_.get(); }
  bool isSerial() const override { return true; }

 private:
  std::string label_;
  std::shared_ptr<SerialCore> core_;
  std::thread thread_;
};

// ---- global ---------------------------------------------------------------------------
class GlobalQueue final : public Queue {
 public:
  static constexpr int kThreads = 4;

  void start(const std::shared_ptr<GlobalQueue>& self) {
    self_ = self;
    // The detached threads use a plain `this`, which holds only because globalImpl() never
    // destroys the queue.
    for (int i = 0; i < kThreads; ++i) std::thread([this] { worker(); }).detach();
  }

  void async(Block block) override {
    if (!block) return;
    // Counted before the block is visible to a worker; otherwise a quick worker could subtract
    // first and wrap the unsigned count.
    pending_.fetch_add(1);
    {
      std::lock_guard l(m_);
      blocks_.push_back(std::move(block));
    }
    cv_.notify_one();
  }

  // A concurrent queue has no order to keep: the caller runs the block itself.
  void sync(Block block) override {
    if (!block) return;
    detail::CurrentScope scope(this, self_);
    block();
  }

  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return detail::currentKey() == this; }
  bool isSerial() const override { return false; }
  std::size_t pending() const { return pending_.load(); }

 private:
  void worker() {
    detail::setThreadName("dispatch.global");
    detail::CurrentScope scope(this, self_);
    for (;;) {
      Block b;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !blocks_.empty(); });
        b = std::move(blocks_.front());
        blocks_.pop_front();
      }
      b();
      b = nullptr;
      // Subtracted after the block has run and its captures are gone, so pending() includes blocks
      // that are still running.
      pending_.fetch_sub(1);
    }
  }

  std::string label_ = "global";
  std::weak_ptr<Queue> self_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;
  std::atomic<std::size_t> pending_{0};
};

// ---- main -----------------------------------------------------------------------------
class MainQueue final : public Queue {
 public:
  struct Binding {
    std::function<void(Block)> post;
    std::function<bool()> isMainThread;
  };

  void setSelf(const std::shared_ptr<MainQueue>& self) { self_ = self; }

  // Posts the early blocks in their original order, then leaves later ones to async(). Calling it
  // again replaces the binding for blocks posted from then on.
  void bind(std::function<void(Block)> post, std::function<bool()> isMain) {
    auto b = std::make_shared<const Binding>(Binding{std::move(post), std::move(isMain)});
    std::deque<Block> early;
    std::lock_guard l(m_);
    binding_ = b;
    early.swap(early_);
    // under the lock, so blocks posted meanwhile stay behind the early ones
    for (auto& blk : early) binding_->post(std::move(blk));
  }

  bool onMainThread() const {
    std::shared_ptr<const Binding> b;
    {
      std::lock_guard l(m_);
      b = binding_;
    }
    // The predicate is called on a copy of the binding, outside the lock. Before a binding exists
    // no thread counts as the main thread.
    return b && b->isMainThread && b->isMainThread();
  }

  void async(Block block) override {
    if (!block) return;
    pending_.fetch_add(1);
    Block wrapped = [this, block = std::move(block)] {
      // Subtracted as the block starts, so pending() here counts blocks still waiting, unlike the
      // global queue's count.
      pending_.fetch_sub(1);
      detail::CurrentScope scope(this, self_);
      block();
    };
    // Posting under the lock keeps the order of concurrent callers. The bound post function must
    // therefore only queue the block: run at once, a block that used this queue again would lock
    // m_ twice.
    std::lock_guard l(m_);
    if (binding_) {
      binding_->post(std::move(wrapped));
    } else {
      early_.push_back(std::move(wrapped));
    }
  }

  void sync(Block block) override {
    if (!block) return;
    if (onMainThread()) {
      detail::CurrentScope scope(this, self_);
      block();
      return;
    }
    syncViaAsync(*this, std::move(block));
  }

  const std::string& label() const override { return label_; }
  // The main thread outside any other queue's block counts as the main queue.
  bool isCurrent() const override {
    const void* k = detail::currentKey();
    // Example: inside globalQueue()->sync() on the main thread the key is the global queue's, so
    // this is false; with no scope open it is true.
    return k == this || (k == nullptr && onMainThread());
  }
  bool isSerial() const override { return true; }
  std::size_t pending() const { return pending_.load(); }

 private:
  std::string label_ = "main";
  std::weak_ptr<Queue> self_;
  mutable std::mutex m_;
  std::shared_ptr<const Binding> binding_;
  std::deque<Block> early_;
  std::atomic<std::size_t> pending_{0};
};

// Process-wide and never destroyed: threads of their own may still use them at exit.
GlobalQueue& globalImpl(std::shared_ptr<GlobalQueue>** out = nullptr) {
  static auto* q = [] {
    auto* p = new std::shared_ptr<GlobalQueue>(std::make_shared<GlobalQueue>());
    (*p)->start(*p);
    return p;
  }();
  if (out) *out = q;
  return **q;
}

std::shared_ptr<MainQueue>& mainImpl() {
  static auto* q = [] {
    auto* p = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    (*p)->setSelf(*p);
    return p;
  }();
  return *q;
}

}  // namespace

QueuePtr createSerialQueue(std::string label) {
  auto q = std::make_shared<SerialQueue>(std::move(label));
  q->start(q);
  return q;
}

QueuePtr globalQueue() {
  std::shared_ptr<GlobalQueue>* p = nullptr;
  globalImpl(&p);
  return *p;
}

QueuePtr mainQueue() { return mainImpl(); }

QueuePtr currentQueue() {
  if (auto q = detail::currentQueueRef()) return q;
  // A set key whose queue is already gone gives null, not the main queue, even on the main thread.
  if (detail::currentKey() == nullptr && mainImpl()->onMainThread()) return mainImpl();
  return nullptr;
}

void bindMainQueue(std::function<void(Block)> post, std::function<bool()> isMainThread) {
  mainImpl()->bind(std::move(post), std::move(isMainThread));
}

bool isMainThread() { return mainImpl()->onMainThread(); }
std::size_t mainQueuePendingCount() { return mainImpl()->pending(); }
std::size_t globalQueuePendingCount() { return globalImpl().pending(); }

}  // namespace pivra::dispatch
