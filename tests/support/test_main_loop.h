#pragma once
// The main queue in tests: the test thread runs it with runFor/runUntil. The shared test main
// binds it before any test starts. In the Qt test main the main queue is Qt's event loop and
// these functions pump Qt events instead (see setMainLoopPump).

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/dispatch.h"

namespace pivra::test {

// Binds the main queue to the loop below (the shared test main does this once).
void bindMainQueueToTestLoop();

// Runs main-queue blocks on the calling (test) thread for `d` of real time.
void runFor(std::chrono::milliseconds d);
// Runs main-queue blocks until `done()` is true or `timeout` of real time passed; returns done().
// done() is checked after each block and at least every few milliseconds.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs the blocks that are queued now (and those they queue) without waiting.
void drainMainQueue();
// Waits until every block queued on `q` before this call has run (posts a marker; on the main
// thread main-queue blocks keep running meanwhile, so `q` may sync() to the main queue). For
// the global queue it waits until the pool is idle. Returns at once when called on `q` itself.
void drainQueue(const dispatch::QueuePtr& q);

// Drops `p` as the last owner, on this thread, once every other owner (a callback under way on
// another queue) has let go; the main queue runs meanwhile. The destructor then runs here,
// after everything those owners did, so nothing of the object is still running when the test
// goes on (a weak_ptr turning expired says less: the destructor may still be running). True
// once the object is gone.
template <class T>
bool releaseLast(std::shared_ptr<T>& p, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  if (!p) return true;
  std::weak_ptr<T> weak = p;
  if (!runUntil([&] { return p.use_count() == 1; }, timeout)) return false;
  p.reset();
  // Someone took it back between the look and the reset: it goes with that owner.
  return weak.expired() || runUntil([&] { return weak.expired(); }, timeout);
}

// Called by the loop above on each turn; the Qt test main sets it to process Qt events.
void setMainLoopPump(std::function<void()> pump);
// Wakes a runFor/runUntil that is waiting, so it checks its condition now.
void wakeMainLoop();

}  // namespace pivra::test
