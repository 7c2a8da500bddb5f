#pragma once
// Queues, timers and descriptor sources: the thread model every component runs on.
//
// - A serial queue is one thread and a FIFO; blocks run one at a time in submission order.
// - sync() on the queue one is already running on runs the block inline (no deadlock).
// - The global queue is a small pool (4 threads); blocks may run concurrently. sync() on it
//   runs the block on the caller's thread.
// - The main queue is bound at start: to Qt's event loop in the application, to the test
//   main loop in tests (see tests/support/test_main_loop.h). Blocks posted before binding
//   run once it is bound. The main thread outside another queue's block counts as running
//   the main queue (isCurrent(), currentQueue()).
// - Timers run on a process-wide clock that tests replace by a manual clock, so heartbeat and
//   reconnect schedules are tested in virtual time.
// - Descriptor sources are level-triggered (epoll), one per direction, with suspend/resume;
//   no event handler runs after cancel().
//
// Lifetimes and details every user relies on:
// - Destroying the last reference to a serial queue lets its thread run the blocks already
//   queued, and waits for them (from the queue's own thread it does not wait). Do not drop the
//   last reference on a thread one of those blocks waits for with sync().
// - suspend()/resume() of sources are a flag, not a count: one resume() undoes any number of
//   suspend() calls; resume() on a running source does nothing.
// - Dropping the last reference to a timer or descriptor source cancels it (its cancel handler
//   still runs once). Handlers are released after cancel, which breaks capture cycles.
// - A source created with a null queue uses the global queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
// The queue whose block the calling thread is running (the main queue on the main thread
// outside other queues' blocks), or null.
QueuePtr currentQueue();

// Binds the main queue. `post` must run each block later on the main thread, in order.
// `isMainThread` tells whether the caller is that thread (sync() then runs inline).
void bindMainQueue(std::function<void(Block)> post, std::function<bool()> isMainThread);
// True on the thread the main queue is bound to (false before binding).
bool isMainThread();
// Blocks handed to the main queue that have not started yet (tests drain on this).
std::size_t mainQueuePendingCount();
// Blocks queued on or running in the global queue (tests wait for it to be idle).
std::size_t globalQueuePendingCount();

// ---- clock ----------------------------------------------------------------------------
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // A manual clock's time moves only when its owner says so; timers on it never fire by
  // themselves but through fireTimersDue() below (tests/support/manual_clock.h does that).
  virtual bool isManual() const { return false; }
};
// The steady clock, unless a test installed another. Timers created later use the clock in
// force at their creation.
std::shared_ptr<Clock> clock();
void setClock(std::shared_ptr<Clock> clock);  // null restores the steady clock
TimePoint now();

// ---- sources ----------------------------------------------------------------------------
// What timer and descriptor sources share: an event handler and a cancel handler run on the
// source's queue; created suspended.
class Source {
 public:
  virtual ~Source() = default;
  virtual void setEventHandler(Block handler) = 0;
  virtual void setCancelHandler(Block handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  // After cancel() no event handler starts (one already running may finish); the cancel
  // handler runs once on the queue, behind any handler call already queued there.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// ---- timer sources --------------------------------------------------------------------
// Created suspended, like the system's. setTimer(start, interval): first fire `start` after
// now, then every `interval` (interval 0: once); calling it again replaces the schedule; a
// `start` of Duration::max() disarms. Leeway is ignored.
// - On the steady clock a scheduler thread fires timers; on a manual clock they fire only when
//   its owner advances it (tests/support/manual_clock.h).
// - A fire hands one handler call to the queue. While that call waits to start, further fires
//   fold into it; deadlines missed meanwhile (or while suspended) give one call, and the
//   schedule continues at the next deadline after now.
// - A fire that finds the timer suspended when its call would start is kept and delivered on
//   resume().
class TimerSource : public Source {
 public:
  virtual void setTimer(Duration start, Duration interval) = 0;
};
using TimerPtr = std::shared_ptr<TimerSource>;
TimerPtr createTimer(QueuePtr queue);
// A timer on the steady clock whatever clock is installed: for what follows the network's
// pace in real time (a pause in a peer's stream), not a schedule tests run in virtual time.
TimerPtr createSteadyTimer(QueuePtr queue);

// ---- descriptor sources ---------------------------------------------------------------
enum class IoDirection { Read, Write };
// Level-triggered: while resumed and the descriptor is readable (writable) the handler is
// called on the queue again after each run; never twice at once, and never queued twice.
// Hang-up and errors count as ready for both directions, so readers see end of stream and
// writers see the error. A read and a write source may share one descriptor. The descriptor
// is not closed by the source; close it in the cancel handler.
class IoSource : public Source {
 public:
  virtual int fd() const = 0;
};
using IoSourcePtr = std::shared_ptr<IoSource>;
IoSourcePtr createIoSource(int fd, IoDirection direction, QueuePtr queue);

// ---- driving timers of a manual clock ---------------------------------------------------
// Tracks handler invocations handed to queues; done() once each has finished (or was dropped).
class Completion {
 public:
  Completion();
  bool done() const;
  // Waits up to `timeout` of real time; returns done().
  bool waitFor(std::chrono::milliseconds timeout) const;
  // Runs `fn` once when done (at once, on the caller, when already done).
  void setOnDone(std::function<void()> fn);

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};
// The earliest deadline of a resumed, armed timer created on `clock`.
std::optional<TimePoint> nextTimerDeadline(const Clock& clock);
// Hands the handler of every timer on `clock` due at or before `t` to its queue, in deadline
// order (creation order on ties); repeating timers are re-armed for their next deadline after t.
std::shared_ptr<Completion> fireTimersDue(const Clock& clock, TimePoint t);

}  // namespace pivra::dispatch
