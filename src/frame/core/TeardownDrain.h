#pragma once
// Waiting, briefly, for the last request of a quitting process to leave. The session channel
// writes on a queue of its own; a process that exits right after asking for a write usually
// ends before the write is made. Termination waits for it, but never long.
#include <chrono>
#include <functional>

namespace pivra::frame {

inline constexpr std::chrono::milliseconds kTeardownDrainLimit{300};

struct DrainClock {
  std::function<std::chrono::steady_clock::time_point()> now;  // null: the steady clock
  std::function<void(std::chrono::milliseconds)> sleep;        // null: sleep the thread
};

// Asks `pending` until it answers false or `limit` has passed since the call; true when it
// answered false in time. A null `pending` counts as drained.
bool drainPendingWrites(const std::function<bool()>& pending, std::chrono::milliseconds limit = kTeardownDrainLimit,
                        const DrainClock& clock = {});

}  // namespace pivra::frame
