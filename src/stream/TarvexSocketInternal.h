#pragma once
// The socket's own pieces shared by its source files (TarvexSocket*.cpp); nothing else includes
// this. The state is touched on the socket queue only, as TarvexSocket.h says.

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "stream/TarvexSocket.h"

namespace pivra::stream {

namespace socket_state {

// State bits (flags_).
inline constexpr uint32_t kStarted = 1u << 0;
inline constexpr uint32_t kConnected = 1u << 1;
inline constexpr uint32_t kReadsPaused = 1u << 2;
inline constexpr uint32_t kWritesPaused = 1u << 3;
inline constexpr uint32_t kCanAcceptBytes = 1u << 4;
inline constexpr uint32_t kReadSourceSuspended = 1u << 5;
inline constexpr uint32_t kWriteSourceSuspended = 1u << 6;
inline constexpr uint32_t kEndOfStreamRead = 1u << 7;
inline constexpr uint32_t kReadStreamClosed = 1u << 8;
inline constexpr uint32_t kDeallocating = 1u << 9;

// Configuration bits (config_); all clear by default.
inline constexpr uint16_t kIPv4Disabled = 1u << 0;
inline constexpr uint16_t kIPv6Disabled = 1u << 1;
inline constexpr uint16_t kPreferIPv6 = 1u << 2;
inline constexpr uint16_t kAllowHalfDuplex = 1u << 3;

inline dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

inline SocketError badConfig(const char* text) { return SocketError::own(SocketErrorCode::BadConfig, text); }
inline SocketError otherError(const char* text) { return SocketError::own(SocketErrorCode::Other, text); }

// A one-shot timer on `queue`: `fire` runs on the socket `after` from now, while it lives.
template <class Fire>
dispatch::TimerPtr startOneShot(const std::shared_ptr<TarvexSocket>& socket, const dispatch::QueuePtr& queue,
                                dispatch::Duration after, Fire fire) {
  std::weak_ptr<TarvexSocket> weak = socket;
  dispatch::TimerPtr timer = dispatch::createTimer(queue);
  timer->setEventHandler([weak, fire = std::move(fire)] {
    if (auto s = weak.lock()) fire(*s);
  });
  timer->setTimer(after, dispatch::Duration::zero());
  timer->resume();
  return timer;
}

}  // namespace socket_state

struct TarvexSocket::ReadPacket {
  Data buffer;
  uint64_t bytesDone = 0;
  double timeout = -1;
  int64_t tag = 0;
};

struct TarvexSocket::WritePacket {
  DataPtr buffer;
  uint64_t bytesDone = 0;
  int64_t tag = 0;
  double timeout = -1;
};

// ---- queue helpers -----------------------------------------------------------------------

template <class F>
void TarvexSocket::runAsync(F&& f) {
  if (socketQueue_->isCurrent()) {
    f();
    return;
  }
  socketQueue_->async([self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
}

template <class F>
auto TarvexSocket::runSync(F&& f) {
  using R = decltype(f());
  if (socketQueue_->isCurrent()) return f();
  if constexpr (std::is_void_v<R>) {
    socketQueue_->sync([&] { f(); });
  } else {
    std::optional<R> result;
    socketQueue_->sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// Posts f(delegate) onto the delegate queue when there is a delegate and a queue; the delegate
// is held strongly until the call has run.
template <class F>
void TarvexSocket::deliver(F&& f) {
  if (!delegateQueue_) return;
  auto d = delegate_.lock();
  if (!d) return;
  delegateQueue_->async([d = std::move(d), f = std::forward<F>(f)]() mutable { f(*d); });
}

}  // namespace pivra::stream
