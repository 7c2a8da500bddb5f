/*
 * Polls the caller's predicate on the calling thread, sleeping briefly between checks, until it
 * answers false or the deadline passes.
 */
#include "frame/core/TeardownDrain.h"

#include <algorithm>
#include <thread>

namespace pivra::frame {

bool drainPendingWrites(const std::function<bool()>& pending, std::chrono::milliseconds limit, const DrainClock& clock) {
  if (!pending) return true;
  auto now = clock.now ? clock.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = clock.sleep ? clock.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto deadline = now() + limit;
  constexpr std::chrono::milliseconds kStep{2};
  // The predicate is asked before the time is checked, so even a zero limit gets one answer.
  while (pending()) {
    const auto t = now();
    if (t >= deadline) return false;
    // The cast rounds down, so the added millisecond keeps the sleep from being zero: with 0.4 ms
    // left it sleeps 1 ms, not 0.
    sleep(std::min<std::chrono::milliseconds>(kStep, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - t) +
                                                         std::chrono::milliseconds(1)));
  }
  return true;
}

}  // namespace pivra::frame
