#pragma once
// The one rule for pointer input that waits to go out (the receiver's pointer to the window
// server, our reverse input to the receiver): a move stands for the moves before it only while
// nothing came after it. A newer move replaces the move at the queue's tail; a press or a
// release behind a waiting move keeps that move where it is, so the pointer is moved onto a
// button before it is pressed there, and the newer move goes after the press.

#include <optional>
#include <utility>

namespace pivra {

// Appends `entry` to `queue` (a deque or list of input), or, when both it and the queue's last
// entry are moves (`isMove`), puts it in that entry's place. Returns the entry replaced.
template <class Queue, class IsMove>
std::optional<typename Queue::value_type> enqueuePointerInput(Queue& queue, typename Queue::value_type entry,
                                                              const IsMove& isMove) {
  if (!queue.empty() && isMove(entry) && isMove(queue.back())) return std::exchange(queue.back(), std::move(entry));
  queue.push_back(std::move(entry));
  return std::nullopt;
}

}  // namespace pivra
