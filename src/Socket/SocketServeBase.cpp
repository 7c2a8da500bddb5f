/*
 * Keeps at most one repeating connect timer and the serial queue its handler runs on, both guarded
 * by timerMutex_. A start is refused until the current timer is cancelled; cancelling leaves the
 * queue in place until the next start replaces it.
 */
#include "Socket/SocketServeBase.h"

namespace pivra {

SocketServeBase::~SocketServeBase() { cancelConnectTimer(); }

dispatch::TimerPtr SocketServeBase::connectTimer() const {
  std::lock_guard lock(timerMutex_);
  return connectTimer_;
}

dispatch::QueuePtr SocketServeBase::connectQueue() const {
  std::lock_guard lock(timerMutex_);
  return connectQueue_;
}

bool SocketServeBase::hasConnectTimer() const {
  std::lock_guard lock(timerMutex_);
  return connectTimer_ != nullptr;
}

bool SocketServeBase::startConnectTimer(const std::string& label, dispatch::Duration first,
                                        dispatch::Duration interval, dispatch::Block handler) {
  dispatch::QueuePtr previous;  // dropped outside the lock: its destruction may wait
  {
    std::lock_guard lock(timerMutex_);
    if (connectTimer_) return false;
    previous = std::move(connectQueue_);
    connectQueue_ = dispatch::createSerialQueue(label);
    connectTimer_ = dispatch::createTimer(connectQueue_);
    connectTimer_->setEventHandler(std::move(handler));
    connectTimer_->setTimer(first, interval);
    connectTimer_->resume();
  }
  return true;
}

bool SocketServeBase::cancelConnectTimer() {
  dispatch::TimerPtr timer;
  {
    std::lock_guard lock(timerMutex_);
    // Emptying the slot under the lock lets just one of several concurrent callers cancel the
    // timer and get true; cancel() itself runs after the unlock.
    timer = std::move(connectTimer_);
  }
  if (!timer) return false;
  timer->cancel();
  return true;
}

}  // namespace pivra
