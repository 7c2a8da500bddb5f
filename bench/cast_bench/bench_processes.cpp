/*
 * Starts and stops helper processes, draws the moving test picture and computes the report's
 * statistics. spawn() enters each child in gChildren, where killChildren() and the signal handler
 * find what to stop; code that reaps a child itself must call forget() afterwards. For a picture,
 * startXvfb() has to return a display before startAnimator() is given it. The animator then draws
 * until its connection to that display breaks.
 */
#include "bench_processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace castbench {

namespace {

std::vector<pid_t> gChildren;
void (*gCleanup)() = nullptr;

// The children die before the cleanup runs, so they no longer use what it removes. _exit() skips
// destructors, which is why the cleanup is called by hand. 130 is 128 plus SIGINT's number 2, and
// SIGTERM ends with it too.
void onSignal(int) {
  for (pid_t p : gChildren)
    if (p > 0) kill(p, SIGKILL);
  if (gCleanup) gCleanup();
  _exit(130);
}

}  // namespace

void installSignalHandlers() {
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // Writing to a closed socket or pipe then returns EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

void setSignalCleanup(void (*cleanup)()) { gCleanup = cleanup; }

void killChildren() {
  // Everyone gets SIGTERM before anyone is waited for, so the children wind down side by side.
  for (pid_t p : gChildren) {
    if (p > 0) kill(p, SIGTERM);
  }
  for (pid_t p : gChildren) {
    if (p <= 0) continue;
    // About 1 s for each child, then SIGKILL. Setting the local copy to 0 marks it as reaped.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(p, nullptr, WNOHANG) == p) {
        p = 0;
        break;
      }
      usleep(20000);
    }
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  gChildren.clear();
}

void forget(pid_t pid) { std::erase(gChildren, pid); }
void remember(pid_t pid) {
  if (pid > 0) gChildren.push_back(pid);
}

// Allows cores 0 to n-1, capped at what the machine has; pid 0 means the calling thread.
void pinToCores(pid_t pid, int cores) {
  if (cores <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = std::min<int>(cores, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) CPU_SET(i, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// Returns the pid, or -1 when fork() fails. A program that cannot be executed still yields a pid
// and shows only as exit status 127. A given stdoutFd wins over `quiet` for standard output, while
// `quiet` still silences standard error.
pid_t spawn(const std::vector<std::string>& argv, int cores, int stdoutFd, bool quiet) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cores > 0) pinToCores(0, cores);
    int devnull = open("/dev/null", O_RDWR);
    if (stdoutFd >= 0) {
      dup2(stdoutFd, 1);
    } else if (quiet) {
      dup2(devnull, 1);
    }
    if (quiet) dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Not exit(), which would flush the parent's copied stdio buffers a second time.
    _exit(127);
  }
  remember(pid);
  return pid;
}

// User plus system time of all threads of this process; children are not included.
double cpuSecondsSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Interpolates between neighbours. For 10, 20, 30, 40 and p = 50 the index is 0.5 * 3 = 1.5,
// giving 20 + 10 * 0.5 = 25. Empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double idx = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(idx));
  // At p = 100 `lo` is already the last element, so `hi` must not go past it.
  const size_t hi = std::min(v.size() - 1, lo + 1);
  return v[lo] + (v[hi] - v[lo]) * (idx - static_cast<double>(lo));
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

std::string freeDisplay() {
  for (int n = 120; n < 400; ++n) {
    struct stat st;
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (stat(sock.c_str(), &st) != 0 && stat(lock.c_str(), &st) != 0) return ":" + std::to_string(n);
  }
  return {};
}

bool waitForServer(const std::string& display) {
  for (int i = 0; i < 100; ++i) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool ok = !xcb_connection_has_error(c);
    // xcb_connect() returns an object even on failure, and that has to be released as well.
    xcb_disconnect(c);
    if (ok) return true;
    usleep(50000);
  }
  return false;
}

std::string startXvfb(int width, int height) {
  const std::string display = freeDisplay();
  if (display.empty()) return {};
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // By default the X server resets when its last client leaves, which the probe in waitForServer()
  // would cause; -noreset prevents that.
  spawn({"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  if (!waitForServer(display)) return {};
  return display;
}

void startAnimator(const std::string& display) {
  spawn({"/proc/self/exe", "--animate", display});
  usleep(300000);
}

int runAnimator(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int W = s->width_in_pixels, H = s->height_in_pixels;
  xcb_window_t w = xcb_generate_id(c);
  // XCB takes the values in the order of the mask bits: first the background pixel, then
  // override-redirect.
  const uint32_t v[] = {0x202020, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, static_cast<uint16_t>(W), static_cast<uint16_t>(H), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, v);
  xcb_map_window(c, w);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);
  // Scrolling stripes over the whole picture and squares moving across it: every part of the
  // picture changes, as with a video. Sizes scale with the screen, so every size moves alike.
  const int unit = std::max(1, H / 1080);
  const int stripe = 24 * unit;
  const int square = 80 * unit;
  const int squares = 24 * unit * unit;
  for (uint32_t f = 0;; ++f) {
    // Starts two stripes left of the screen, so the shift to the right opens no gap at the edge.
    for (int x = -stripe * 2; x < W; x += stripe) {
      const uint32_t colour = (((x / stripe + f / 4) * 0x3A5F1Bu) & 0xFFFFFF) | 0x101010;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      for (int band = 0; band < 6; ++band) {
        // The shift wraps at one stripe. With unit 1, frame 5 and band 2 it is (30 + 22) % 24 = 4
        // pixels.
        xcb_rectangle_t r{static_cast<int16_t>(x + static_cast<int>(f * 6 * unit + band * 11 * unit) % stripe),
                          static_cast<int16_t>(band * H / 6), static_cast<uint16_t>(stripe / 2),
                          static_cast<uint16_t>(H / 6)};
        xcb_poly_fill_rectangle(c, w, gc, 1, &r);
      }
    }
    for (int i = 0; i < squares; ++i) {
      const uint32_t colour = (0x9E3779B9u * (i + 1)) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      // The modulo keeps the square on the screen and makes it jump back at the edge: at width
      // 1920 square 0 in frame 300 is at 2100 % 1840 = 260. The screen must be larger than a
      // square.
      const int x = static_cast<int>((f * (7 + i % 24) * unit + i * 300) % (W - square));
      const int y = static_cast<int>((f * (3 + i % 5) * unit + i * 97) % (H - square));
      xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(square),
                        static_cast<uint16_t>(square)};
      xcb_poly_fill_rectangle(c, w, gc, 1, &r);
    }
    // Waiting for a reply makes the server work through all drawing requests first, so they cannot
    // pile up faster than it draws.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    usleep(33333);
  }
}

}  // namespace castbench
