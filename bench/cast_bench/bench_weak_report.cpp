/*
 * Turns the raw record of a weak-link run into figures. weakReport cuts the profile into 5-s
 * windows and into its steps, and the two output functions only format what it computed. Profile
 * times are seconds from the start; they are mapped onto the run's nanosecond clock, and spans are
 * half-open, so neighbouring windows never count the same picture twice. The per-frame vectors of
 * RunResult are read with one shared index and must stay parallel. Steps are summarised in order,
 * because whether a step is a recovery depends on the limit before it.
 */
#include "bench_weak_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench_processes.h"

namespace castbench {

namespace {

// Takes each step's length off `t` until the rest falls inside one. With 15 s at 0 and 15 s at
// 2000, t = 20 becomes 5 and gives 2000. A boundary belongs to the later step, and past the end
// the last limit holds.
int kbpsAt(const std::vector<RateStep>& steps, double t) {
  for (const auto& s : steps) {
    if (t < s.seconds) return s.kbps;
    t -= s.seconds;
  }
  return steps.empty() ? 0 : steps.back().kbps;
}

// Profile seconds to the run's clock: t0 is when the profile started, so 2.5 s is t0 + 2 500 000
// 000 ns.
int64_t at(const RunResult& r, double s) { return r.t0 + static_cast<int64_t>(s * 1e9); }

// A picture that never arrived counts as late as ten times the span looked at.
double latencyOrLate(double latency, double spanS) { return latency >= 0 ? latency : spanS * 1000 * 10; }

// Bytes the reader had read by `t` (ns).
uint64_t readBy(const RunResult& r, int64_t t) {
  // Needs marks sorted by time. The mark before the first one at or after `t` is the last strictly
  // earlier, so the difference of two calls gives the bytes read in [a, b).
  auto it = std::lower_bound(r.marks.begin(), r.marks.end(), t, [](const ReadMark& m, int64_t v) { return m.at < v; });
  return it == r.marks.begin() ? 0 : std::prev(it)->offset;
}

// Rates stay in bit/s here, as the clear rate does; callers that report kbit/s divide by 1000.
std::vector<double> targetRates(const RunResult& r, int64_t a, int64_t b) {
  std::vector<double> rates;
  for (const auto& s : r.samples)
    if (s.at >= a && s.at < b) rates.push_back(static_cast<double>(s.averageBitRate));
  return rates;
}

// A picture that never arrived has the time 0, which lies before the window's start and so is not
// counted.
int picturesIn(const std::vector<int64_t>& times, int64_t a, int64_t b) {
  int n = 0;
  for (int64_t t : times) n += t >= a && t < b;
  return n;
}

int postsIn(const RunResult& r, int64_t a, int64_t b) {
  int n = 0;
  for (const auto& p : r.levels) n += p.at >= a && p.at < b;
  return n;
}

// Frames belong to the window they were grabbed in, but `read` counts by the time of reading, so
// on a slow link a picture may be a frame of one window and a read of a later one. The limit shown
// is the one at the window's start.
Window windowOf(const RunResult& r, const std::vector<RateStep>& steps, double from, double to, double expectedFps) {
  Window w;
  w.from = from;
  w.to = to;
  w.kbps = kbpsAt(steps, from);
  const int64_t a = at(r, from), b = at(r, to);
  std::vector<double> lat;
  for (size_t i = 0; i < r.frameRecords.size(); ++i) {
    const int64_t t = r.frameRecords[i].times.tick.count();
    if (t < a || t >= b) continue;
    ++w.frames;
    // endOffset is a running total of the stream, so a frame's size is the difference to the
    // record before it. The first record has none to subtract and adds no bytes.
    if (i > 0) w.frameKB += (r.frameRecords[i].endOffset - r.frameRecords[i - 1].endOffset) / 1024.0;
    lat.push_back(latencyOrLate(r.latencies[i], to - from));
  }
  if (w.frames) w.frameKB /= w.frames;
  w.read = picturesIn(r.readAt, a, b);
  w.p50 = percentile(lat, 50);
  w.p95 = percentile(lat, 95);
  w.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  // At 30 fps a 5-s window expects 150 frames; 120 grabbed means 30 skipped. Timer jitter can give
  // a frame more than expected, hence the floor at 0.
  w.skipped = std::max(0, static_cast<int>(std::lround(expectedFps * (to - from))) - w.frames);
  std::vector<double> rates;
  double levels = 0;
  int n = 0;
  for (const auto& s : r.samples) {
    if (s.at < a || s.at >= b) continue;
    rates.push_back(s.averageBitRate / 1000.0);
    levels += s.level;
    ++n;
    w.maxLevel = std::max(w.maxLevel, s.level);
    w.maxHeldKB = std::max(w.maxHeldKB, s.maxHeld / 1024.0);
    // Overwritten by each sample, so the window ends up with the buffer size read last, while the
    // two lines above keep the largest values.
    w.sizeKB = s.size / 1024.0;
  }
  w.rateKbps = mean(rates);
  w.minRateKbps = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
  w.meanLevel = n ? levels / n : 0;
  w.levelPosts = postsIn(r, a, b);
  // Bytes to kbit/s: 625 000 bytes over 5 s are 625 000 * 8 / 1000 / 5 = 1000.
  w.deliveredKbps = static_cast<double>(readBy(r, b) - readBy(r, a)) * 8 / 1000.0 / (to - from);
  return w;
}

// `previousKbps` is -1 for the first step and serves only to recognise a step up. `clearRate` is
// in bit/s, like the samples it is compared with.
StepSummary summarise(const RunResult& r, const RateStep& s, double from, int previousKbps, double clearRate) {
  StepSummary st;
  st.kbps = s.kbps;
  st.from = from;
  st.to = from + s.seconds;
  // A step no longer than the settle leaves an empty span: the per-window figures keep their
  // defaults, and the divisions further down are guarded by st.to > settled.
  const double settled = std::min(from + kSettleSeconds, st.to);
  // A 15-s step from 0 gives twelve windows, starting at 3 to 14. The tolerance keeps the last one
  // when rounding puts its end just past the step's.
  for (double t = settled; t + 1 <= st.to + 1e-9; t += 1) {
    st.picturesPerWindow.push_back(picturesIn(r.readAt, at(r, t), at(r, t + 1)));
    st.arrivedPerWindow.push_back(picturesIn(r.arrivedAt, at(r, t), at(r, t + 1)));
  }
  if (!st.picturesPerWindow.empty()) {
    st.picturesMin = *std::min_element(st.picturesPerWindow.begin(), st.picturesPerWindow.end());
    st.arrivedMin = *std::min_element(st.arrivedPerWindow.begin(), st.arrivedPerWindow.end());
    double sum = 0;
    for (int n : st.picturesPerWindow) sum += n;
    st.picturesMean = sum / static_cast<double>(st.picturesPerWindow.size());
  }
  std::vector<double> lat, arrived;
  double bytes = 0;
  int pictures = 0;
  for (size_t i = 0; i < r.frameRecords.size(); ++i) {
    const int64_t t = r.frameRecords[i].times.tick.count();
    if (t < at(r, settled) || t >= at(r, st.to)) continue;
    lat.push_back(latencyOrLate(r.latencies[i], st.to - settled));
    arrived.push_back(latencyOrLate(r.arrivalLatencies[i], st.to - settled));
    if (i > 0) bytes += static_cast<double>(r.frameRecords[i].endOffset - r.frameRecords[i - 1].endOffset);
    ++pictures;
  }
  st.p50 = percentile(lat, 50);
  st.p95 = percentile(lat, 95);
  st.p95Arrived = percentile(arrived, 95);
  st.frameKB = pictures ? bytes / pictures / 1024 : 0;
  // Settling: the last 1-s window at or above 300 ms ends it.
  double settle = 0;
  // Windows overlap by half a second. In a 15-s step the last starts at 14, so the step's very end
  // is looked at too.
  for (double t = from; t + 0.999 < st.to; t += 0.5) {
    std::vector<double> w;
    for (size_t i = 0; i < r.frameRecords.size(); ++i) {
      const int64_t tick = r.frameRecords[i].times.tick.count();
      if (tick >= at(r, t) && tick < at(r, t + 1)) w.push_back(latencyOrLate(r.latencies[i], 1));
    }
    // Later windows overwrite earlier ones, so the last slow window decides. If the one from 14 to
    // 15 s of a 15-s step is slow, the result is 15, the whole step, which the printed report
    // words as never settling.
    if (percentile(w, 95) >= 300) settle = t + 1 - from;
  }
  st.settleS = settle;
  // A limit of 0 means none, so 500 to 0 is a step up, while after an unlimited step nothing is.
  const bool up = previousKbps > 0 && (s.kbps == 0 || s.kbps > previousKbps);
  if (up) {
    // Recovered: the end of the first 1-s window whose mean target is 90 % of the clear rate.
    for (double t = from; t + 1 <= st.to; t += 0.1) {
      const auto rates = targetRates(r, at(r, t), at(r, t + 1));
      if (!rates.empty() && mean(rates) >= 0.9 * clearRate) {
        // Measured to the window's end, so an immediate recovery reads 1.0. If no window qualifies
        // the field stays -1.
        st.recoveryS = t + 1 - from;
        break;
      }
    }
  }
  for (const auto& p : r.levels) {
    if (p.at >= at(r, from) && p.at < at(r, st.to) && p.level >= 1 && p.level <= 5) ++st.postsPerLevel[p.level];
  }
  st.levelsPerS = postsIn(r, at(r, from), at(r, st.to)) / s.seconds;
  {
    int rateChanges = 0, pauses = 0, rateLevel = 0;
    // Walks the posts from the run's start, not just the step's, so rateLevel already holds the
    // level in force when the settled part begins. The posts 3, 5, 4, 2 make one pause and two
    // changes; 4, 5, 4 make one pause and no change.
    for (const auto& p : r.levels) {
      const bool inStep = p.at >= at(r, settled) && p.at < at(r, st.to);
      if (p.level == 5) {
        pauses += inStep;
      } else {
        rateChanges += inStep && rateLevel != 0 && p.level != rateLevel;
        rateLevel = p.level;
      }
    }
    if (st.to > settled) {
      st.rateChangesPerS = rateChanges / (st.to - settled);
      st.pausesPerS = pauses / (st.to - settled);
    }
  }
  if (st.to > settled) st.levelsPerSSettled = postsIn(r, at(r, settled), at(r, st.to)) / (st.to - settled);
  st.rateKbps = mean(targetRates(r, at(r, settled), at(r, st.to))) / 1000;
  if (st.to > settled)
    st.readKbps = static_cast<double>(readBy(r, at(r, st.to)) - readBy(r, at(r, settled))) * 8 / 1000 / (st.to - settled);
  return st;
}

}  // namespace

WeakReport weakReport(const RunResult& r, const std::vector<RateStep>& steps, double expectedFps) {
  WeakReport rep;
  double total = 0;
  for (const auto& s : steps) total += s.seconds;
  // A remainder of up to half a second gets no window: 17 s end with a window from 15 to 17, while
  // 15.3 s end at 15.
  for (double t = 0; t + 0.5 < total; t += 5) rep.windows.push_back(windowOf(r, steps, t, std::min(t + 5, total), expectedFps));
  // The rate the encoder holds on a clear link: the mean target of the first unlimited step
  // after its settle, else level 1's.
  double clearRate = 0.7 * static_cast<double>(r.bps);
  {
    double t = 0;
    for (const auto& s : steps) {
      // The step must leave more than a second after the settle. Only the first such step is used,
      // and if it has no samples the fallback above stands.
      if (s.kbps == 0 && s.seconds > kSettleSeconds + 1) {
        const auto rates = targetRates(r, at(r, t + kSettleSeconds), at(r, t + s.seconds));
        if (!rates.empty()) clearRate = mean(rates);
        break;
      }
      t += s.seconds;
    }
  }
  rep.clearRateKbps = clearRate / 1000;
  double from = 0;
  int previous = -1;
  for (const auto& s : steps) {
    StepSummary st = summarise(r, s, from, previous, clearRate);
    // A step up that never recovered counts with its full length, so it weighs as the slowest
    // instead of vanishing as -1.
    if (previous > 0 && (s.kbps == 0 || s.kbps > previous))
      rep.recoveryS = std::max(rep.recoveryS, st.recoveryS < 0 ? s.seconds : st.recoveryS);
    if (s.kbps > 0) rep.weakLinkP95 = std::max(rep.weakLinkP95, st.p95);
    rep.steps.push_back(st);
    previous = s.kbps;
    from = st.to;
  }
  // A drop or a closed channel also fails the run, even if the bytes that did arrive parse well.
  rep.framingOk = r.framing.ok() && !r.channelClosed && r.dropped == 0;
  return rep;
}

void printWeakReport(const WeakReport& rep) {
  std::printf("  window      limit  frames skip  read  KB/frame   p50 ms   p95 ms   max ms  target kbit/s (min)  read kbit/s  "
              "level max/mean posts  held max KB / size KB\n");
  for (const auto& w : rep.windows) {
    // The temporary string behind c_str() lives until the end of the full printf statement, so the
    // pointer may be passed only inside the call.
    std::printf("  %4.0f-%-4.0f  %6s  %5d  %4d  %4d  %8.1f  %7.1f  %7.1f  %7.1f  %8.0f (%6.0f)  %11.0f  %d / %.1f %5d  %8.1f / %.1f\n",
                w.from, w.to, w.kbps ? std::to_string(w.kbps).c_str() : "none", w.frames, w.skipped, w.read, w.frameKB,
                w.p50, w.p95, w.max, w.rateKbps, w.minRateKbps, w.deliveredKbps, w.maxLevel, w.meanLevel, w.levelPosts,
                w.maxHeldKB, w.sizeKB);
  }
  for (const auto& s : rep.steps) {
    std::printf("  step %4.0f-%-4.0f s at %s: pictures read per 1-s window after %.0f s min %d mean %.1f, p50 %.1f ms, "
                "p95 %.1f ms (to the reader's socket %.1f ms), ",
                s.from, s.to, s.kbps ? (std::to_string(s.kbps) + " kbit/s").c_str() : "no limit", kSettleSeconds,
                s.picturesMin, s.picturesMean, s.p50, s.p95, s.p95Arrived);
    if (s.settleS + 1e-9 >= s.to - s.from) std::printf("never below 300 ms for good");
    else std::printf("below 300 ms from %.1f s on", s.settleS);
    if (s.recoveryS >= 0) std::printf(", rate back after %.1f s", s.recoveryS);
    std::printf(", %.1f levels posted/s (%.1f after the settle; 1-5: %d %d %d %d %d), target %.0f kbit/s, read %.0f kbit/s, "
                "%.1f KB/picture\n",
                s.levelsPerS, s.levelsPerSSettled, s.postsPerLevel[1], s.postsPerLevel[2], s.postsPerLevel[3],
                s.postsPerLevel[4], s.postsPerLevel[5], s.rateKbps, s.readKbps, s.frameKB);
    std::printf("       from the settle on: %.1f rate changes/s, %.1f pauses/s; pictures per 1-s window read:",
                s.rateChangesPerS, s.pausesPerS);
    for (int n : s.picturesPerWindow) std::printf(" %d", n);
    std::printf("; reaching the reader's socket (min %d):", s.arrivedMin);
    for (int n : s.arrivedPerWindow) std::printf(" %d", n);
    std::printf("\n");
  }
}

std::string stepsJson(const WeakReport& rep) {
  std::string out = "[";
  for (const auto& s : rep.steps) {
    char buf[768];
    // `out` is just "[" before the first step, so its size tells whether a comma is due.
    // recovery_s is -1 both for a step that is not a step up and for one that never recovered.
    std::snprintf(buf, sizeof buf,
                  "%s{\"kbps\": %d, \"pictures_min\": %d, \"pictures_mean\": %.1f, \"arrived_min\": %d, \"p50_ms\": %.1f, "
                  "\"p95_ms\": %.1f, \"p95_arrived_ms\": %.1f, \"settle_s\": %.1f, \"recovery_s\": %.1f, "
                  "\"levels_per_s\": %.2f, \"levels_per_s_settled\": %.2f, \"rate_changes_per_s\": %.2f, "
                  "\"pauses_per_s\": %.2f, \"target_kbps\": %.0f, \"read_kbps\": %.0f, \"kb_per_picture\": %.1f}",
                  out.size() > 1 ? ", " : "", s.kbps, s.picturesMin, s.picturesMean, s.arrivedMin, s.p50, s.p95,
                  s.p95Arrived, s.settleS, s.recoveryS, s.levelsPerS, s.levelsPerSSettled, s.rateChangesPerS, s.pausesPerS,
                  s.rateKbps, s.readKbps, s.frameKB);
    out += buf;
  }
  return out + "]";
}

}  // namespace castbench
