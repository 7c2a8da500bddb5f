#pragma once
// View work from any thread: on the main thread it runs at once, elsewhere it is posted to
// the main queue (Qt's GUI thread in the application).
#include <functional>

namespace pivra::views {

bool isMainThread();
// Runs `work` now when called on the main thread, else posts it to the main queue.
void runOnMainThread(std::function<void()> work);
// Always posts to the main queue, so calls from one thread keep their order.
void postToMainQueue(std::function<void()> work);

}  // namespace pivra::views
