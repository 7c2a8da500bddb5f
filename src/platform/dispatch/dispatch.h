#pragma once
// Queues, timers and descriptor sources: the thread model every component runs on.
//
// - A serial queue is one thread and a FIFO; blocks run one at a time in submission order.
// - sync() on the queue one is already running on runs the block inline (no deadlock).
// - The global queue is a small pool; blocks may run concurrently.
// - The main queue is bound at start: to Qt's event loop in the application, to the test
//   main loop in tests (see tests/support/test_main_loop.h).
// - Timers run on a process-wide clock that tests replace by a manual clock, so heartbeat and
//   reconnect schedules are tested in virtual time.
// - Descriptor sources are level-triggered (epoll), one per direction, with suspend/resume;
//   no event handler runs after cancel().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pivra::dispatch {

using Block = std::function<void()>;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::nanoseconds;  // since the clock's epoch

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;
  virtual void async(Block block) = 0;
  // Runs the block and waits for it; inline when already on this queue.
  virtual void sync(Block block) = 0;
  // Runs the block on this queue after `delay` on the dispatch clock.
  void asyncAfter(Duration delay, Block block);
  virtual const std::string& label() const = 0;
  // True while the calling thread is running a block of this queue.
  virtual bool isCurrent() const = 0;
  virtual bool isSerial() const = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

QueuePtr createSerialQueue(std::string label);
// The concurrent default-priority queue.
QueuePtr globalQueue();
// The main queue; blocks are handed to the executor bound with bindMainQueue().
QueuePtr mainQueue();
// The queue whose block the calling thread is running, or null.
QueuePtr currentQueue();

// Binds the main queue. `post` must run each block later on the main thread, in order.
// `isMainThread` tells whether the caller is that thread (sync() then runs inline).
void bindMainQueue(std::function<void(Block)> post, std::function<bool()> isMainThread);

// ---- clock ----------------------------------------------------------------------------
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};
// The steady clock, unless a test installed another. Timers created later use the clock in
// force at their creation.
std::shared_ptr<Clock> clock();
void setClock(std::shared_ptr<Clock> clock);  // null restores the steady clock
TimePoint now();

// ---- timer sources --------------------------------------------------------------------
// Created suspended, like the system's. setTimer(start, interval): first fire `start` after
// now, then every `interval` (interval 0: once). Leeway is ignored.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual void setTimer(Duration start, Duration interval) = 0;
  virtual void setEventHandler(Block handler) = 0;
  virtual void setCancelHandler(Block handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  // After cancel() no event handler starts; the cancel handler runs once on the queue.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};
using TimerPtr = std::shared_ptr<TimerSource>;
TimerPtr createTimer(QueuePtr queue);

// ---- descriptor sources ---------------------------------------------------------------
enum class IoDirection { Read, Write };
// Level-triggered: while resumed and the descriptor is readable (writable) the handler is
// called on the queue again after each run. Created suspended. The descriptor is not closed
// by the source; close it in the cancel handler.
class IoSource {
 public:
  virtual ~IoSource() = default;
  virtual void setEventHandler(Block handler) = 0;
  virtual void setCancelHandler(Block handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  virtual int fd() const = 0;
};
using IoSourcePtr = std::shared_ptr<IoSource>;
IoSourcePtr createIoSource(int fd, IoDirection direction, QueuePtr queue);

}  // namespace pivra::dispatch
