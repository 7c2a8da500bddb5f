#pragma once
// What a download's progress display shows (the new-version card's, and the about panel's):
// a track of 244 points with a fill and a label, made at the first report, removed at 100 %.
//
// - The first report makes the display and shows the word and "0%", whatever its value.
// - Later reports show the word, two blanks and the percent with one decimal, and a fill of
//   percent / 100 x 244.
// - A report without a percent (the server sent no length) shows the word alone and keeps the
//   fill: a download of unknown size is shown as running, never as NaN.
// - 100 removes the display; a later report makes it anew.
// - A failed download removes the display too (so the button beneath is reachable again) and
//   says that the download failed; the next report clears that and starts afresh. A cancelled
//   one only removes it.
// Percents are clamped to 0..100. Reports must arrive in order (the main queue), so a late 99
// can never follow the 100.

#include <optional>
#include <string>

namespace pivra::update {

inline constexpr double kDownloadTrackWidth = 244;

struct DownloadDisplayState {
  bool shown = false;
  std::string label;  // with `failed`: the failure text, shown where the display was
  double fillWidth = 0;
  bool failed = false;
  bool operator==(const DownloadDisplayState&) const = default;
};

class DownloadDisplay {
 public:
  explicit DownloadDisplay(std::string word, std::string failedText = {})
      : word_(std::move(word)), failedText_(std::move(failedText)) {}
  const DownloadDisplayState& report(std::optional<double> percent);
  const DownloadDisplayState& failed(bool cancelled);
  const DownloadDisplayState& state() const { return state_; }

 private:
  std::string word_;
  std::string failedText_;
  DownloadDisplayState state_;
};

// The percent of a progress report, clamped to 0..100; nothing when the total is unknown.
std::optional<double> percentDone(int64_t completed, int64_t total);
// "37.5" (one decimal).
std::string oneDecimal(double value);

}  // namespace pivra::update
