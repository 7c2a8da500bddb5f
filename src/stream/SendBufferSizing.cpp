/*
 * Turns successive readings of one connection into a measured outflow rate, and that rate into a
 * buffer size. Each update adds a point to a sliding window, derives the rate from its two ends,
 * and returns a size only when enough time has passed and the change is large enough.
 */
#include "stream/SendBufferSizing.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pivra::stream {

namespace {

double seconds(dispatch::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int32_t sendBufferSizeFor(double bytesPerSecond, const SendBufferSizing& s) {
  // At 500,000 bytes per second and a wait of 0.15 s this gives 93,750 bytes, and 80 % of that is
  // 75,000, or 0.15 s of data.
  const double wanted = std::max(bytesPerSecond, 0.0) * s.wait / 0.8;
  const double clamped = std::clamp(std::ceil(wanted), static_cast<double>(s.minimum), static_cast<double>(s.maximum));
  return static_cast<int32_t>(clamped);
}

SendBufferSizer::SendBufferSizer(SendBufferSizing sizing)
    : sizing_(sizing), current_(sendBufferSizeFor(sizing.startRate, sizing)) {}

int32_t SendBufferSizer::initialSize() const { return sendBufferSizeFor(sizing_.startRate, sizing_); }

int32_t SendBufferSizer::pipeBytes(double minRttSeconds) const {
  // The rate starts at -1, so this also covers the time before the first measurement.
  if (rate_ <= 0 || minRttSeconds <= 0) return 0;
  return static_cast<int32_t>(std::min(std::ceil(rate_ * minRttSeconds), static_cast<double>(sizing_.maximum)));
}

std::optional<int32_t> SendBufferSizer::update(dispatch::TimePoint now, uint64_t written, int32_t held,
                                               double minRttSeconds) {
  const uint64_t stillHeld = static_cast<uint64_t>(std::max(held, 0));
  // Guards the unsigned subtraction, which would wrap to a huge count if more were held than
  // written.
  const uint64_t left = written > stillHeld ? written - stillHeld : 0;
  // A reading that goes back (the kernel's count is coarse) is taken as no progress.
  const uint64_t monotonic = points_.empty() ? left : std::max(left, points_.back().left);
  points_.push_back({now, monotonic});
  // Keep one point at or before the window's start, so the window is whole.
  const auto windowStart = now - std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(sizing_.window));
  while (points_.size() > 2 && points_[1].at <= windowStart) points_.pop_front();
  const Point& first = points_.front();
  const double span = seconds(now - first.at);
  // Too short a span would give a jumpy rate, so the old one stays.
  if (span < sizing_.window * 0.5) return std::nullopt;
  rate_ = static_cast<double>(monotonic - first.left) / span;

  const int32_t wanted = static_cast<int32_t>(
      std::min(static_cast<int64_t>(sendBufferSizeFor(rate_, sizing_)) + pipeBytes(minRttSeconds), int64_t{sizing_.maximum}));
  // The rate is already updated here, so rate() and pipeBytes() stay current even when no new size
  // is returned.
  if (lastChange_ && seconds(now - *lastChange_) < sizing_.interval) return std::nullopt;
  const double change = std::abs(static_cast<double>(wanted) - current_) / current_;
  if (change < sizing_.minimumChange) return std::nullopt;
  current_ = wanted;
  lastChange_ = now;
  return wanted;
}

}  // namespace pivra::stream
