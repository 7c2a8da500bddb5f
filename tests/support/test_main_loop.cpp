#include "support/test_main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace pivra::test {
namespace {

using Clock = std::chrono::steady_clock;
// how long a wait may go without looking at a condition that other threads change silently
constexpr auto kPoll = std::chrono::milliseconds(2);

struct Loop {
  std::mutex m;
  std::condition_variable cv;
  std::deque<dispatch::Block> blocks;
  std::uint64_t wakeups = 0;
  std::atomic<std::thread::id> mainId{};
  std::function<void()> pump;  // set once at start, before any test
};

Loop& loop() {
  static auto* l = new Loop;  // never destroyed: other threads may post to it at exit
  return *l;
}

bool runOne() {
  auto& l = loop();
  dispatch::Block b;
  {
    std::lock_guard g(l.m);
    if (l.blocks.empty()) return false;
    b = std::move(l.blocks.front());
    l.blocks.pop_front();
  }
  b();
  return true;
}

void pump() {
  if (auto& p = loop().pump) p();
}

// Waits until a block arrives, wakeMainLoop() is called or `d` passed.
void waitForWork(Clock::duration d) {
  auto& l = loop();
  std::unique_lock g(l.m);
  const auto seen = l.wakeups;
  l.cv.wait_for(g, d, [&] { return !l.blocks.empty() || l.wakeups != seen; });
}

// The loop of runFor/runUntil; `done` may be empty (run for the whole time).
bool runLoop(const std::function<bool()>& done, Clock::time_point deadline) {
  // another thread only waits: main-queue blocks run on the main thread alone
  const bool onMain = dispatch::isMainThread();
  for (;;) {
    if (onMain) pump();
    if (done && done()) return true;
    while (onMain && runOne()) {
      if (done && done()) return true;
      if (Clock::now() >= deadline) break;
    }
    const auto now = Clock::now();
    if (now >= deadline) return done && done();
    waitForWork(std::min<Clock::duration>(deadline - now, kPoll));
  }
}

}  // namespace

void bindMainQueueToTestLoop() {
  loop().mainId.store(std::this_thread::get_id());
  dispatch::bindMainQueue(
      [](dispatch::Block b) {
        auto& l = loop();
        {
          std::lock_guard g(l.m);
          l.blocks.push_back(std::move(b));
        }
        l.cv.notify_all();
      },
      [] { return std::this_thread::get_id() == loop().mainId.load(); });
}

void setMainLoopPump(std::function<void()> p) { loop().pump = std::move(p); }

void wakeMainLoop() {
  auto& l = loop();
  {
    std::lock_guard g(l.m);
    ++l.wakeups;
  }
  l.cv.notify_all();
}

void runFor(std::chrono::milliseconds d) { runLoop(nullptr, Clock::now() + d); }

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return runLoop(done, Clock::now() + timeout);
}

void drainMainQueue() {
  // blocks handed to the main queue and not started; the running one (when called from a
  // main-queue block) does not count
  const bool onMain = dispatch::isMainThread();
  for (;;) {
    if (onMain) {
      pump();
      while (runOne()) {
      }
    }
    if (dispatch::mainQueuePendingCount() == 0) return;
    if (loop().pump || !onMain) waitForWork(std::chrono::milliseconds(1));
  }
}

void drainQueue(const dispatch::QueuePtr& q) {
  if (!q || q->isCurrent()) return;
  if (q == dispatch::mainQueue()) {
    drainMainQueue();
    return;
  }
  const bool onMain = dispatch::isMainThread();
  if (!q->isSerial()) {
    auto idle = [] { return dispatch::globalQueuePendingCount() == 0; };
    if (onMain) {
      if (!runUntil(idle, std::chrono::seconds(60))) ADD_FAILURE() << "drainQueue: the global queue stayed busy";
    } else {
      while (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return;
  }
  if (!onMain) {
    q->sync([] {});
    return;
  }
  auto reached = std::make_shared<std::atomic<bool>>(false);
  q->async([reached] {
    reached->store(true);
    wakeMainLoop();
  });
  if (!runUntil([&] { return reached->load(); }, std::chrono::seconds(60))) {
    ADD_FAILURE() << "drainQueue: queue \"" << q->label() << "\" did not get through its blocks";
  }
}

}  // namespace pivra::test
