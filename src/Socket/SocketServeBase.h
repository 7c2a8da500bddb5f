#pragma once
// The part every socket manager shares: its stream socket, the reconnect counter, and one
// repeating timer with its serial queue (the heartbeat of the session channel, the reconnect
// timer of the side channels).
//
// The timer and the counter are touched from the socket's delegate queue, the timer's own
// queue and the callers' queues, so each access here is whole on its own (the timer behind a
// short lock, the counter atomic); no lock is held while a handler runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "stream/TarvexSocket.h"

namespace pivra {

class SocketServeBase {
 public:
  virtual ~SocketServeBase();

  const stream::TarvexSocketPtr& asyncSocket() const { return asyncSocket_; }

  int32_t reConnectCount() const { return reConnectCount_.load(); }
  void setReConnectCount(int32_t value) { reConnectCount_.store(value); }

  dispatch::TimerPtr connectTimer() const;
  dispatch::QueuePtr connectQueue() const;
  bool hasConnectTimer() const;

 protected:
  SocketServeBase() = default;

  // Set once, in the manager's creation (the socket needs the manager as its delegate).
  void setAsyncSocket(stream::TarvexSocketPtr socket) { asyncSocket_ = std::move(socket); }

  // When no timer exists: makes a new serial queue labelled `label` (kept as connectQueue)
  // and on it a timer that fires first `first` from now, then every `interval`, and starts
  // it; returns true. When a timer exists already nothing changes and the result is false.
  // Check and creation are one step, so two callers never both start a timer.
  bool startConnectTimer(const std::string& label, dispatch::Duration first, dispatch::Duration interval,
                         dispatch::Block handler);
  // Cancels and forgets the timer; true when there was one. The queue is kept, so a handler
  // call already under way finishes on it.
  bool cancelConnectTimer();

 private:
  stream::TarvexSocketPtr asyncSocket_;
  std::atomic<int32_t> reConnectCount_{0};

  mutable std::mutex timerMutex_;
  dispatch::TimerPtr connectTimer_;
  dispatch::QueuePtr connectQueue_;
};

}  // namespace pivra
