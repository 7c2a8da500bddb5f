#include "stream/SettledSendBufferLevel.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "stream/SendBufferLevel.h"

namespace pivra::stream {

namespace {

constexpr int kHighestRateLevel = 4;
// A step up that did not fit is tried again after at most this many holds of room, or of a
// buffer that drains to level 1.
constexpr int kMaxBackoff = 8;
constexpr int kMaxClearBackoff = 2;
// A step up on trial fails when the buffer holds this level even at its lowest.
constexpr int kTrialFailsAt = 3;

double secondsOf(dispatch::Duration d) { return std::chrono::duration<double>(d).count(); }

dispatch::Duration durationOf(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

SettledSendBufferLevel::SettledSendBufferLevel(SendBufferLevelSettling settling) : settling_(settling) {}

double SettledSendBufferLevel::pausedShareOfHold(dispatch::TimePoint now) const {
  if (settling_.hold <= 0) return 0;
  // Only pauses at the current rate count: a step down starts the count again.
  dispatch::TimePoint from = now - durationOf(settling_.hold);
  if (changedAt_) from = std::max(from, *changedAt_);
  dispatch::Duration paused{0};
  // Each reading stands until the next one.
  for (size_t i = 0; i < readings_.size(); ++i) {
    if (readings_[i].level != 5) continue;
    const dispatch::TimePoint start = std::max(readings_[i].at, from);
    const dispatch::TimePoint end = i + 1 < readings_.size() ? readings_[i + 1].at : now;
    if (end > start) paused += end - start;
  }
  return secondsOf(paused) / settling_.hold;
}

int SettledSendBufferLevel::lowestSince(dispatch::TimePoint from) const {
  int lowest = readings_.back().queued;  // the newest reading counts however old the others are
  for (auto it = readings_.rbegin(); it != readings_.rend() && it->at >= from; ++it) lowest = std::min(lowest, it->queued);
  return lowest;
}

int SettledSendBufferLevel::reading(dispatch::TimePoint now, int32_t held, int32_t size, uint32_t peerWindow) {
  const int level = sendBufferLevel(held, size);
  widestPeerWindow_ = std::max(widestPeerWindow_, peerWindow);
  // A window of 0 after a wider one is a full receiver; before any, no window is known.
  const int64_t unread = widestPeerWindow_ - peerWindow;
  const int queued = sendBufferLevel(
      static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(held, 0) + unread, std::numeric_limits<int32_t>::max())), size);
  readings_.push_back({now, level, queued});
  if (level == 5) lastFive_ = now;
  // One reading at or before the oldest moment looked at stays: it stood until the next one.
  const dispatch::TimePoint keepFrom = now - durationOf(std::max(settling_.window, settling_.hold));
  while (readings_.size() > 1 && readings_[1].at <= keepFrom) readings_.pop_front();

  const int lowest = std::min(lowestSince(now - durationOf(settling_.window)), kHighestRateLevel);

  auto secondsSince = [&](const std::optional<dispatch::TimePoint>& t) {
    return t ? secondsOf(now - *t) : std::numeric_limits<double>::infinity();
  };
  auto change = [&](int to) {
    if (to > rate_) {
      // A step up that is undone before it proved itself waits longer before the next one.
      if (steppedUpAt_) backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      trialSince_.reset();
      steppedUpAt_.reset();
      clearSince_.reset();
    } else {
      trialSince_ = now;
      steppedUpAt_ = now;
    }
    rate_ = to;
    changedAt_ = now;
    roomSince_.reset();
  };
  // A step up on trial passed when `trial` seconds went by without its undoing, and proved
  // itself after `proven` seconds.
  if (trialSince_ && secondsSince(trialSince_) >= settling_.trial) trialSince_.reset();
  if (steppedUpAt_ && secondsSince(steppedUpAt_) >= settling_.proven) {
    steppedUpAt_.reset();
    backoff_ = 1;
  }
  // The buffer drained to level 1: room at any rate. Drained two levels below the rate's level
  // (level 2 from level 4): room too, though less sure. One level below is no sign of room: a
  // receiver that takes its data in blocks leaves the buffer swinging by a level or more at a
  // rate that just fits.
  if (lowest == 1) {
    if (!clearSince_) clearSince_ = now;
  } else {
    clearSince_.reset();
  }
  if (lowest <= std::max(1, rate_ - 2)) {
    if (!roomSince_) roomSince_ = now;
  } else {
    roomSince_.reset();
  }

  if (lowest > rate_) {
    change(lowest);
  } else if (trialSince_ && (lowestSince(now - durationOf(settling_.trialWindow)) >= kTrialFailsAt ||
                             pausedShareOfHold(now) >= settling_.trialPausedShare)) {
    // The higher rate does not fit, the queue grows: back before the capture has to pause.
    change(rate_ + 1);
  } else if (rate_ < kHighestRateLevel && pausedShareOfHold(now) >= settling_.pausedShare) {
    change(rate_ + 1);
  } else if (rate_ > 1 && !trialSince_ && secondsSince(lastFive_) >= settling_.hold) {
    // A buffer that drains to level 1 may be a link that got faster: it waits two holds at
    // most, and one step that passed its trial is followed by the next at once.
    const bool clear = clearSince_ && secondsSince(clearSince_) >= settling_.hold * std::min(backoff_, kMaxClearBackoff);
    const bool room = roomSince_ && secondsSince(roomSince_) >= settling_.hold * backoff_;
    if (clear || room) change(rate_ - 1);
  }
  return level == 5 ? 5 : rate_;
}

}  // namespace pivra::stream
