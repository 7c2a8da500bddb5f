#pragma once
// The weak-link report: per 5-s window of the profile, and per step the figures the rate
// adaptation is judged by (pictures reaching the reader in every 1-s window after a settle,
// latency p95 from the grab to the reader, the time for the rate to come back after a step up,
// send-buffer levels posted per second).

#include <string>
#include <vector>

#include "bench_reader.h"
#include "bench_run.h"

namespace castbench {

// Seconds after a step's start that its figures leave out: the adaptation's own time.
constexpr double kSettleSeconds = 3;

struct Window {
  double from = 0, to = 0;  // s since the profile's start
  int kbps = 0;             // the link's limit (0: none)
  int frames = 0;           // grabbed in the window
  int skipped = 0;          // ticks the pacing would have taken and the pause skipped
  int read = 0;             // pictures whose last byte the reader read in the window
  double p50 = 0, p95 = 0, max = 0;
  double rateKbps = 0;  // the encoder's target, mean of the samples
  double minRateKbps = 0;
  double deliveredKbps = 0;  // what the reader took
  int maxLevel = 0;
  double meanLevel = 0;
  int levelPosts = 0;
  double maxHeldKB = 0, sizeKB = 0;
  double frameKB = 0;  // mean size of a frame's packets
};

struct StepSummary {
  int kbps = 0;
  double from = 0, to = 0;
  // The 1-s windows from kSettleSeconds after the step's start: pictures read in each.
  std::vector<int> picturesPerWindow;
  int picturesMin = 0;
  double picturesMean = 0;
  // The same counted when the picture's last byte reached the reader's socket (a reader that
  // takes blocks from a large receive buffer reads pictures in bursts).
  std::vector<int> arrivedPerWindow;
  int arrivedMin = 0;
  // Pictures grabbed from the settle on: latency to the reader's read, and to its socket
  // (the difference is what waited in the reader's receive buffer).
  double p50 = 0, p95 = 0, p95Arrived = 0;
  double settleS = -1;    // from here on every 1-s window has p95 below 300 ms
  double recoveryS = -1;  // after a step up: until the target rate is back
  double levelsPerS = 0;  // send-buffer level notifications per second, whole step
  double levelsPerSSettled = 0;
  // Of those, from the settle on: changes of the level that sets the rate (1..4; a 4 after a 5
  // is none), and the capture's pauses (5).
  double rateChangesPerS = 0, pausesPerS = 0;
  std::vector<int> postsPerLevel = std::vector<int>(6, 0);  // [1..5], whole step
  double rateKbps = 0;   // encoder target, mean from the settle on
  double readKbps = 0;   // what the reader took from the settle on
  double frameKB = 0;    // mean bytes of a picture from the settle on
};

struct WeakReport {
  std::vector<Window> windows;
  std::vector<StepSummary> steps;
  double weakLinkP95 = 0;  // the worst p95 of the limited steps
  double recoveryS = -1;   // the slowest recovery
  double clearRateKbps = 0;
  bool framingOk = false;
};

WeakReport weakReport(const RunResult& r, const std::vector<RateStep>& steps, double expectedFps);

// The windows' table and one line per step.
void printWeakReport(const WeakReport& rep);
// The steps as a JSON array.
std::string stepsJson(const WeakReport& rep);

}  // namespace castbench
