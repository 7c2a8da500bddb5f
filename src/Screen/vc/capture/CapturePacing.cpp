/*
 * Turns timer ticks into grab or skip decisions against the second and millisecond of the last
 * grab, which tick moves on only when it returns Take.
 */
#include "Screen/vc/capture/CapturePacing.h"

namespace pivra {

CapturePacer::Decision CapturePacer::tick(dispatch::TimePoint now, uint64_t fps, int64_t castLines,
                                          std::optional<int64_t>* secondEnded) {
  if (castLines >= 5 && flagNum_ % 6 == 0) {
    // The skipped tick counts too: otherwise flagNum_ would stay at its multiple of 6 and the skip
    // would repeat.
    ++flagNum_;
    return Decision::SixthTickSkip;
  }
  // The time in milliseconds, rounded as "%0.3f" rounds it, split into second and millisecond.
  const int64_t ns = now.count();
  const int64_t ms = ns / 1'000'000 + ((ns % 1'000'000) >= 500'000 ? 1 : 0);
  const int64_t s = ms / 1000;
  const int64_t m = ms % 1000;
  if (currentTime_ && *currentTime_ == s) {
    const int64_t gap = fps == 30 ? 34 : 41;
    if (m - sec_ < gap) return Decision::TooEarly;
    ++nums_;
    sec_ = m;
  } else {
    if (secondEnded) *secondEnded = nums_;
    currentTime_ = s;
    sec_ = 0;
    nums_ = 0;
  }
  ++flagNum_;
  return Decision::Take;
}

// currentTime_ stays, so later in the same second the gap is measured from millisecond 0.
void CapturePacer::restart() {
  sec_ = 0;
  nums_ = 0;
}

}  // namespace pivra
