#pragma once
// What the benchmark starts beside itself (Xvfb, the animating client, ffmpeg, the reader) and
// the small helpers of its report.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace castbench {

using Clock = std::chrono::steady_clock;

// Children are stopped by their pid, also on SIGINT and SIGTERM (installSignalHandlers).
void installSignalHandlers();
// Run by the signal handler after the children were killed (what they leave behind).
void setSignalCleanup(void (*cleanup)());
void killChildren();
void forget(pid_t pid);
void remember(pid_t pid);

void pinToCores(pid_t pid, int cores);
pid_t spawn(const std::vector<std::string>& argv, int cores = 0, int stdoutFd = -1, bool quiet = true);

double cpuSecondsSelf();
int64_t monotonicNs();

double percentile(std::vector<double> v, double p);
double mean(const std::vector<double>& v);
double median(std::vector<double> v);

// A display number with neither socket nor lock file.
std::string freeDisplay();
bool waitForServer(const std::string& display);
// Xvfb of the given size on a free display; empty on failure.
std::string startXvfb(int width, int height);
// The animating client (this executable with --animate) on `display`.
void startAnimator(const std::string& display);
// The animating client's own loop: scrolling stripes and moving squares over the whole root.
int runAnimator(const char* display);

}  // namespace castbench
