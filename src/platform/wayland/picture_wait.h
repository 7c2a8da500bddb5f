#pragma once
// When a screen-cast stream should link to its node again. A compositor sends a picture only
// when it paints, and GNOME's does not paint again for a stream that starts streaming: a still
// virtual monitor whose one paint came before its stream could take it (a loaded machine) stays
// black for good. A new link makes it paint. So every time the stream starts streaming, a
// picture must follow within a second, or the stream links again, waiting twice as long each
// time (at most 8 s) until a picture comes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pivra::wayland {

class PictureWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{1000};
  static constexpr std::chrono::milliseconds kLongestWait{8000};

  // The stream started streaming with `pictures` taken so far; the time by which one more
  // must come.
  Clock::time_point streaming(Clock::time_point now, uint64_t pictures) {
    if (pictures > baseline_) tries_ = 0;
    baseline_ = pictures;
    deadline_ = now + waitFor(tries_);
    return *deadline_;
  }
  // Paused or gone: nothing is due until it streams again.
  void stopped() { deadline_.reset(); }
  // True once when the deadline passed without a picture: link again now.
  bool due(Clock::time_point now, uint64_t pictures) {
    if (!deadline_) return false;
    if (pictures > baseline_) {
      deadline_.reset();
      tries_ = 0;
      baseline_ = pictures;
      return false;
    }
    if (now < *deadline_) return false;
    deadline_.reset();
    ++tries_;
    return true;
  }
  int tries() const { return tries_; }

 private:
  static std::chrono::milliseconds waitFor(int tries) {
    return std::min(kFirstWait * (int64_t(1) << std::min(tries, 8)), kLongestWait);
  }

  std::optional<Clock::time_point> deadline_;
  uint64_t baseline_ = 0;
  int tries_ = 0;
};

}  // namespace pivra::wayland
