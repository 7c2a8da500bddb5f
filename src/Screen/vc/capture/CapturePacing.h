#pragma once
// The capture timer ticks 300 times a second; this decides which ticks grab a picture, so that
// the grabs follow the configured frame rate: the first tick of each new second grabs, and
// within a second a grab needs 34 ms (30 fps) or 41 ms (any other rate) since the last one,
// counted from millisecond 0 after the second's first grab. While the receiver shows five or
// more sources every sixth counted tick is skipped as well.
//
// Times are read on the dispatch clock, so tests drive the pacing in virtual time.

#include <cstdint>
#include <optional>

#include "platform/dispatch/dispatch.h"

namespace pivra {

class CapturePacer {
 public:
  enum class Decision {
    SixthTickSkip,  // castLines >= 5 and flagNum at a multiple of 6
    TooEarly,       // same second, not enough milliseconds since the last grab
    Take,
  };

  // One tick at `now`. On a new second, `secondEnded` (when given) receives the grabs counted
  // in the second that ended (for the log).
  Decision tick(dispatch::TimePoint now, uint64_t fps, int64_t castLines, std::optional<int64_t>* secondEnded = nullptr);
  // startTimer: the millisecond mark and the count of the second start again.
  void restart();

  int64_t flagNum() const { return flagNum_; }
  int64_t nums() const { return nums_; }
  int64_t sec() const { return sec_; }

 private:
  int64_t flagNum_ = 0;
  std::optional<int64_t> currentTime_;  // the whole second of the last grab
  int64_t sec_ = 0;                     // millisecond of the last grab within that second
  int64_t nums_ = 0;
};

}  // namespace pivra
