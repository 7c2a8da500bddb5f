#pragma once
// The size of a send buffer whose levels ("SOCKETLEVEL1".."5", SendBufferLevel.h) are to mean a
// wait: level 5 (80 % full) is reached when `wait` seconds of data are queued at the rate the
// data currently leaves the socket.
//
// Why: the level rule is a ratio of the bytes held to the buffer's size. Linux grows a TCP send
// buffer by itself up to tcp_wmem's maximum (4 MiB here), so on a slow link seconds of video can
// wait while the ratio still says level 1. A buffer sized from the rate keeps the levels, and
// with them the encoder's rate steps and the capture's pause at level 5, close to the link.
//
// The rate is what left the buffer (bytes written minus bytes still held) over the last second:
// the link's rate while data waits, the video's own rate while the link keeps up.
//
// A link with a long round trip holds the data of that round trip unacknowledged, queued or
// not; the buffer gets room for that pipe (the rate times the connection's lowest round trip)
// besides the wait, and the levels count what the buffer holds beyond it (pipeBytes()).

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/dispatch/dispatch.h"

namespace pivra::stream {

struct SendBufferSizing {
  double wait = 0.15;                 // seconds of data at level 5
  double window = 1.0;                // seconds the rate is measured over
  double startRate = 500'000;         // bytes per second assumed before the first measurement
  int32_t minimum = 4096;             // bytes
  int32_t maximum = 4 * 1024 * 1024;  // bytes
  double minimumChange = 0.2;         // a new size differs from the current one by this share
  double interval = 0.25;             // seconds between two changes at least
};

// The size (bytes of data) whose level 5 holds `wait` seconds at `bytesPerSecond`:
// rate x wait / 0.8, within [minimum, maximum].
int32_t sendBufferSizeFor(double bytesPerSecond, const SendBufferSizing& sizing);

// Follows one connection's readings and says when its buffer should get another size.
class SendBufferSizer {
 public:
  explicit SendBufferSizer(SendBufferSizing sizing);

  // The size to give a new connection.
  int32_t initialSize() const;
  // One reading: bytes written to the descriptor so far, bytes it still holds and the lowest
  // round trip. A size when the buffer should be set to it now, else none.
  std::optional<int32_t> update(dispatch::TimePoint now, uint64_t written, int32_t held, double minRttSeconds = 0);
  // The bytes a round trip of `minRttSeconds` keeps unacknowledged at the measured rate (0
  // before a rate was measured).
  int32_t pipeBytes(double minRttSeconds) const;

  int32_t currentSize() const { return current_; }
  // Bytes per second left over the last window; negative before a window was seen.
  double rate() const { return rate_; }

 private:
  struct Point {
    dispatch::TimePoint at;
    uint64_t left;
  };
  const SendBufferSizing sizing_;
  std::deque<Point> points_;
  int32_t current_;
  double rate_ = -1;
  std::optional<dispatch::TimePoint> lastChange_;
};

}  // namespace pivra::stream
