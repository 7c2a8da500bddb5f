/*
 * Works out a download's percent and keeps what its display shows. An unknown total makes
 * percentDone() return nothing, and report() takes that as its own case. report() and failed()
 * both return a reference to the same state_, so the next call changes what an earlier one
 * returned.
 */
#include "update/DownloadDisplay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pivra::update {

std::optional<double> percentDone(int64_t completed, int64_t total) {
  if (total <= 0) return std::nullopt;
  const double p = static_cast<double>(completed) * 100.0 / static_cast<double>(total);
  if (!std::isfinite(p)) return std::nullopt;
  return std::clamp(p, 0.0, 100.0);
}

std::string oneDecimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

const DownloadDisplayState& DownloadDisplay::report(std::optional<double> percent) {
  if (percent && !std::isfinite(*percent)) percent.reset();
  if (percent) percent = std::clamp(*percent, 0.0, 100.0);
  // Anything above 100 was clamped to exactly 100.0, so equality is enough; 99.96 stays shown,
  // labelled "100.0%".
  if (percent && *percent == 100.0) {
    state_ = {};
    return state_;
  }
  if (!state_.shown) {
    state_ = {true, word_ + "  0%", 0, false};
    return state_;
  }
  if (percent) {
    state_.label = word_ + "  " + oneDecimal(*percent) + "%";
    state_.fillWidth = *percent / 100.0 * kDownloadTrackWidth;
  } else {
    state_.label = word_;
  }
  return state_;
}

}  // namespace pivra::update

namespace pivra::update {

const DownloadDisplayState& DownloadDisplay::failed(bool cancelled) {
  state_ = {};
  if (!cancelled) {
    state_.failed = true;
    state_.label = failedText_;
  }
  return state_;
}

}  // namespace pivra::update
