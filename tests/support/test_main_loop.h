#pragma once
// The main queue in tests: the test thread runs it with runFor/runUntil. The shared test main
// binds it before any test starts.

#include <chrono>
#include <functional>

#include "platform/dispatch/dispatch.h"

namespace pivra::test {

// Binds the main queue to the loop below (the shared test main does this once).
void bindMainQueueToTestLoop();

// Runs main-queue blocks on the calling (test) thread for `d` of real time.
void runFor(std::chrono::milliseconds d);
// Runs main-queue blocks until `done()` is true or `timeout` of real time passed; returns done().
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs the blocks that are queued now (and those they queue) without waiting.
void drainMainQueue();
// Waits until every block queued on `q` before this call has run (posts a marker with sync).
void drainQueue(const dispatch::QueuePtr& q);

}  // namespace pivra::test
