#pragma once
// Sleep and wake as logind announces them: the PrepareForSleep(bool) signal of
// org.freedesktop.login1.Manager on the system bus. Without a bus or logind the handler is
// simply never called.

#include <functional>
#include <memory>
#include <string>

namespace pivra::x11 {

class SleepWatcher {
 public:
  virtual ~SleepWatcher() = default;
};

// `handler(true)` before the system sleeps, `handler(false)` after it woke; called on the main
// queue. `busAddress` empty: the system bus. Null when the bus cannot be reached.
std::unique_ptr<SleepWatcher> watchLogindSleep(std::function<void(bool goingToSleep)> handler,
                                               const std::string& busAddress = {});

}  // namespace pivra::x11
