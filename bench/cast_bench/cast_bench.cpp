// The cast pipeline end to end on a real X server: grab (MIT-SHM), pointer, BGRX -> I420,
// H.264, framing, and a loopback TCP connection to a reader in a process of its own, paced as
// the casting screen paces and unpaced; then ffmpeg's x11grab + libx264 on the same display
// with the same preset, tune, size and rates, for the CPU comparison.
//
//   cast_bench [--seconds N] [--preset P] [--cores N] [--display :N] [--no-ffmpeg] [--smoke]
//
// Without --display it starts its own Xvfb (1920x1080, a free display number) and an animating
// X client, and stops both at the end. --cores pins this process and ffmpeg to the first N
// cores (default 2). The last line printed is one JSON object. --smoke fails (exit 1) only on
// gross regressions.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Screen/vc/capture/CapturePacing.h"
#include "Screen/vc/capture/ScreenCastCapture.h"
#include "Screen/vc/capture/X11CastDisplays.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

#include <spdlog/spdlog.h>
#include "protocol/NetServiceInfo.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> gChildren;

void killChildren() {
  for (pid_t p : gChildren) {
    if (p > 0) kill(p, SIGTERM);
  }
  for (pid_t p : gChildren) {
    if (p <= 0) continue;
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

void onSignal(int) {
  for (pid_t p : gChildren)
    if (p > 0) kill(p, SIGKILL);
  _exit(130);
}

void forget(pid_t pid) { std::erase(gChildren, pid); }

void pinToCores(pid_t pid, int cores) {
  if (cores <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = std::min<int>(cores, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) CPU_SET(i, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

pid_t spawn(const std::vector<std::string>& argv, int cores = 0, int stdoutFd = -1, bool quiet = true) {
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
    _exit(127);
  }
  if (pid > 0) gChildren.push_back(pid);
  return pid;
}

double cpuSecondsSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

int64_t monotonicNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double idx = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(idx));
  const size_t hi = std::min(v.size() - 1, lo + 1);
  return v[lo] + (v[hi] - v[lo]) * (idx - static_cast<double>(lo));
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// ---- the animating X client (a process of its own) -----------------------------------------------

int runAnimator(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint16_t W = s->width_in_pixels, H = s->height_in_pixels;
  xcb_window_t w = xcb_generate_id(c);
  const uint32_t v[] = {0x202020, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, W, H, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, v);
  xcb_map_window(c, w);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);
  // Scrolling stripes over the whole picture and squares moving across it: every part of
  // the picture changes, as with a video.
  for (uint32_t f = 0;; ++f) {
    const int stripe = 24;
    for (int x = -stripe * 2; x < W; x += stripe) {
      const uint32_t colour = (((x / stripe + f / 4) * 0x3A5F1Bu) & 0xFFFFFF) | 0x101010;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      for (int band = 0; band < 6; ++band) {
        xcb_rectangle_t r{static_cast<int16_t>(x + static_cast<int>(f * 6 + band * 11) % stripe), static_cast<int16_t>(band * H / 6),
                          static_cast<uint16_t>(stripe / 2), static_cast<uint16_t>(H / 6)};
        xcb_poly_fill_rectangle(c, w, gc, 1, &r);
      }
    }
    for (int i = 0; i < 24; ++i) {
      const uint32_t colour = (0x9E3779B9u * (i + 1)) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const int x = static_cast<int>((f * (7 + i) + i * 300) % (W - 80));
      const int y = static_cast<int>((f * (3 + i % 5) + i * 97) % (H - 80));
      xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), 80, 80};
      xcb_poly_fill_rectangle(c, w, gc, 1, &r);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    usleep(33333);
  }
}

// ---- the reader (a process of its own): records when each byte offset arrived ------------------

struct ReadMark {
  uint64_t offset;  // bytes read so far, after this read
  int64_t at;       // CLOCK_MONOTONIC ns
};

struct Reader {
  pid_t pid = -1;
  uint16_t port = 0;
  int resultFd = -1;
};

Reader startReader() {
  int portPipe[2], resultPipe[2];
  if (pipe(portPipe) != 0 || pipe(resultPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(portPipe[0]);
    close(resultPipe[0]);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    int c = accept(l, nullptr, nullptr);
    std::vector<ReadMark> marks;
    marks.reserve(1 << 20);
    std::vector<uint8_t> buf(1 << 18);
    uint64_t total = 0;
    for (;;) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
      marks.push_back({total, monotonicNs()});
    }
    uint64_t count = marks.size();
    auto put = [&](const void* p, size_t n) {
      const char* b = static_cast<const char*>(p);
      while (n > 0) {
        ssize_t w = write(resultPipe[1], b, n);
        if (w <= 0) _exit(1);
        b += w;
        n -= static_cast<size_t>(w);
      }
    };
    put(&count, sizeof count);
    put(marks.data(), marks.size() * sizeof(ReadMark));
    _exit(0);
  }
  close(portPipe[1]);
  close(resultPipe[1]);
  Reader r;
  r.pid = pid;
  gChildren.push_back(pid);
  if (read(portPipe[0], &r.port, sizeof r.port) != sizeof r.port) r.port = 0;
  close(portPipe[0]);
  r.resultFd = resultPipe[0];
  return r;
}

std::vector<ReadMark> finishReader(Reader& r) {
  std::vector<ReadMark> marks;
  uint64_t count = 0;
  auto get = [&](void* p, size_t n) {
    char* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t got = read(r.resultFd, b, n);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  if (get(&count, sizeof count) && count < (1u << 26)) {
    marks.resize(count);
    if (!get(marks.data(), count * sizeof(ReadMark))) marks.clear();
  }
  close(r.resultFd);
  waitpid(r.pid, nullptr, 0);
  forget(r.pid);
  return marks;
}

// ---- the media channel's stand-in: one TCP connection -----------------------------------------

class BenchSink : public pivra::MediaPacketSink {
 public:
  explicit BenchSink(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~BenchSink() override { finish(); }
  bool ok() const { return fd_ >= 0; }
  void sendPacket(std::vector<uint8_t> p) override {
    std::lock_guard lock(m_);
    size_t off = 0;
    while (fd_ >= 0 && off < p.size()) {
      ssize_t n = send(fd_, p.data() + off, p.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    sent_ += off;
  }
  uint64_t sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  void finish() {
    std::lock_guard lock(m_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  mutable std::mutex m_;
  int fd_ = -1;
  uint64_t sent_ = 0;
};

struct FrameRecord {
  pivra::CaptureFrameTimes times;
  uint64_t endOffset = 0;
};

class Recorder : public pivra::CaptureObserver {
 public:
  explicit Recorder(BenchSink& sink) : sink_(sink) {}
  void captureFrameEncoded(const pivra::CaptureFrameTimes& t) override {
    std::lock_guard lock(m_);
    frames_.push_back({t, sink_.sent()});
  }
  std::vector<FrameRecord> frames() {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  BenchSink& sink_;
  std::mutex m_;
  std::vector<FrameRecord> frames_;
};

// ---- a main queue for the encoder's rebuilds ----------------------------------------------------

struct MainLoop {
  std::mutex m;
  std::condition_variable cv;
  std::deque<pivra::dispatch::Block> blocks;
  std::thread::id id = std::this_thread::get_id();

  void bind() {
    pivra::dispatch::bindMainQueue(
        [this](pivra::dispatch::Block b) {
          {
            std::lock_guard l(m);
            blocks.push_back(std::move(b));
          }
          cv.notify_all();
        },
        [this] { return std::this_thread::get_id() == id; });
  }
  void runFor(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    for (;;) {
      pivra::dispatch::Block b;
      {
        std::unique_lock l(m);
        if (!cv.wait_until(l, end, [&] { return !blocks.empty(); })) return;
        b = std::move(blocks.front());
        blocks.pop_front();
      }
      b();
    }
  }
};

struct RunResult {
  std::string mode;
  int frames = 0;
  double seconds = 0;
  double fps = 0;
  double cpuMsPerFrame = 0;
  double latencyP50 = 0, latencyP95 = 0, latencyMax = 0;
  double grabMs = 0, pointerMs = 0, convertMs = 0, encodeMs = 0, encodeP95 = 0;
  double expectedFps = 0;
  uint64_t bytes = 0;
  int64_t averageBitRate = 0, maxRate = 0, bufferSize = 0;
  std::string encoderName;
};

double ms(pivra::dispatch::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

RunResult runPipeline(MainLoop& loop, const std::string& display, int width, int height, const std::string& preset,
                      double seconds, bool paced) {
  using namespace pivra;
  RunResult res;
  res.mode = paced ? "paced" : "unpaced";
  Reader reader = startReader();
  if (!reader.port) return res;
  auto sink = std::make_shared<BenchSink>(reader.port);
  if (!sink->ok()) return res;

  auto grabber = x11::createX11ScreenGrabber(display.c_str());
  auto backend = x11::createX11DisplayBackend(display.c_str());
  if (!grabber || !backend) {
    std::fprintf(stderr, "cast_bench: cannot open %s\n", display.c_str());
    return res;
  }
  auto online = backend->onlineDisplays();
  ScreenList screens;
  if (online)
    for (const auto& o : *online) screens.push_back(std::make_shared<ScreenModel>(ScreenModel{o.name, o.id}));
  auto displays = std::make_shared<X11CastDisplays>(backend, grabber);

  static NetServiceInfo info;
  info.setCastLines(1);
  info.setSsrc(std::string("1234"));
  auto env = std::make_shared<CallbackLiveVideoEnvironment>();
  env->castLinesFn = [] { return info.castLines(); };
  env->castingFn = [] { return info.casting(); };
  env->mainScreenSizeFn = [=] { return VideoSize{double(width), double(height)}; };
  env->networkModeFn = [] { return std::optional<std::string>("1"); };
  ScreenCastEncoderConfig::Dependencies ed;
  ed.environment = env;
  ed.displays = displays;
  ed.encoderOptions.backend = codec::H264Backend::Software;
  ed.encoderOptions.preset = preset;
  auto encoderConfig = std::make_shared<ScreenCastEncoderConfig>(ed);

  ScreenCastCapture::Dependencies d;
  d.encoder = encoderConfig;
  d.grabber = grabber;
  d.displays = displays;
  d.sink = sink;
  d.session = &info;
  d.networkMode = [] { return std::optional<std::string>("1"); };
  d.sound = false;
  d.pacing = paced;
  auto capture = ScreenCastCapture::create(d);
  capture->source()->setScreens(screens);
  capture->source()->setIsMainScreen(true);
  capture->source()->setCastType(CastTypeDesktop);
  auto recorder = std::make_shared<Recorder>(*sink);
  capture->setObserver(recorder);
  encoderConfig->setDelegate(capture);
  encoderConfig->setWindowRect({0, 0, double(width), double(height)});
  std::atomic<bool> ready{false};
  encoderConfig->setEncoderAvailability([&ready](bool ok) { ready = ok; });
  encoderConfig->setEncoder();
  for (int i = 0; i < 100 && !ready.load(); ++i) loop.runFor(50ms);
  if (!ready.load()) {
    std::fprintf(stderr, "cast_bench: the encoder did not open\n");
    return res;
  }
  if (auto rc = encoderConfig->h264Encoder()->sessionRateControl()) {
    res.averageBitRate = rc->averageBitRate;
    res.maxRate = rc->maxRate;
    res.bufferSize = rc->bufferSize;
  }
  res.encoderName = encoderConfig->h264Encoder()->encoderName();

  // Warm-up second, not counted.
  capture->startTimer();
  loop.runFor(1000ms);
  const size_t warm = recorder->frames().size();
  const double cpu0 = cpuSecondsSelf();
  const auto t0 = Clock::now();
  loop.runFor(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  const double cpu1 = cpuSecondsSelf();
  const auto t1 = Clock::now();
  auto all = recorder->frames();
  capture->stopTimer();
  pivra::dispatch::QueuePtr q = capture->captureQueue();
  q->sync([] {});
  encoderConfig->stopEncoder();
  loop.runFor(100ms);
  res.bytes = sink->sent();
  sink->finish();
  std::vector<ReadMark> marks = finishReader(reader);

  std::vector<FrameRecord> frames(all.begin() + static_cast<std::ptrdiff_t>(std::min(warm, all.size())), all.end());
  // Only the frames of the measured window.
  const int64_t t1ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count();
  std::erase_if(frames, [&](const FrameRecord& f) { return f.times.tick.count() > t1ns; });
  res.frames = static_cast<int>(frames.size());
  res.seconds = std::chrono::duration<double>(t1 - t0).count();
  res.fps = res.frames / res.seconds;
  res.cpuMsPerFrame = res.frames ? (cpu1 - cpu0) * 1000.0 / res.frames : 0;
  std::vector<double> lat, grab, ptr, conv, enc;
  size_t mi = 0;
  for (const auto& f : frames) {
    while (mi < marks.size() && marks[mi].offset < f.endOffset) ++mi;
    if (mi < marks.size()) lat.push_back((marks[mi].at - f.times.tick.count()) / 1e6);
    grab.push_back(ms(f.times.grab));
    ptr.push_back(ms(f.times.pointer));
    conv.push_back(ms(f.times.convert));
    enc.push_back(ms(f.times.encode));
  }
  res.latencyP50 = percentile(lat, 50);
  res.latencyP95 = percentile(lat, 95);
  res.latencyMax = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  res.grabMs = mean(grab);
  res.pointerMs = mean(ptr);
  res.convertMs = mean(conv);
  res.encodeMs = mean(enc);
  res.encodeP95 = percentile(enc, 95);
  // What the pacing alone allows on a perfect 300 Hz timer.
  CapturePacer pacer;
  int expected = 0;
  for (int64_t k = 0; k < 300 * 10; ++k)
    expected += pacer.tick(dispatch::TimePoint(std::chrono::hours(1) + dispatch::Duration(k * 3'333'333)), 30, 1) ==
                CapturePacer::Decision::Take;
  res.expectedFps = expected / 10.0;
  return res;
}

struct FfmpegResult {
  bool ran = false;
  int frames = 0;
  double cpuMsPerFrame = 0;
};

FfmpegResult runFfmpeg(const std::string& display, int width, int height, const std::string& preset, double seconds,
                       int cores, const RunResult& ours) {
  FfmpegResult r;
  int out[2];
  if (pipe(out) != 0) return r;
  const int64_t rate = ours.averageBitRate > 0 ? ours.averageBitRate : int64_t{width} * height * 30 / 8;
  const int64_t maxRate = ours.maxRate > 0 ? ours.maxRate : rate * 3 / 2;
  const int64_t buf = ours.bufferSize > 0 ? ours.bufferSize : maxRate;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                   "-video_size", size, "-framerate", "30", "-i", display, "-t",
                                   std::to_string(seconds + 1), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                                   preset, "-tune", "zerolatency", "-profile:v", "baseline", "-g", "60", "-b:v",
                                   std::to_string(rate), "-maxrate", std::to_string(maxRate), "-bufsize",
                                   std::to_string(buf), "-progress", "pipe:1", "-f", "null", "-"};
  pid_t pid = spawn(argv, cores, out[1], true);
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    return r;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  forget(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  size_t at = text.rfind("frame=");
  if (at != std::string::npos) r.frames = std::atoi(text.c_str() + at + 6);
  const double cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  r.ran = r.frames > 0;
  r.cpuMsPerFrame = r.frames ? cpu * 1000.0 / r.frames : 0;
  return r;
}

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
    xcb_disconnect(c);
    if (ok) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string preset = "superfast";
  int cores = 2;
  std::string display;
  bool withFfmpeg = true;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--seconds") seconds = std::max(1.0, std::atof(next().c_str()));
    else if (a == "--preset") preset = next();
    else if (a == "--cores") cores = std::atoi(next().c_str());
    else if (a == "--display") display = next();
    else if (a == "--no-ffmpeg") withFfmpeg = false;
    else if (a == "--smoke") smoke = true;
    else if (a == "--animate") return runAnimator(next().c_str());
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--preset P] [--cores N] [--display :N] [--no-ffmpeg] [--smoke]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);
  // The pipeline's info lines (one a second) would bury the report.
  pivra::log::logger()->set_level(spdlog::level::warn);

  const int width = 1920, height = 1080;
  if (display.empty()) {
    display = freeDisplay();
    if (display.empty()) {
      std::fprintf(stderr, "cast_bench: no free display number\n");
      return 1;
    }
    spawn({"Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    if (!waitForServer(display)) {
      std::fprintf(stderr, "cast_bench: Xvfb did not start on %s\n", display.c_str());
      killChildren();
      return 1;
    }
    spawn({"/proc/self/exe", "--animate", display});
    usleep(300000);
  }
  pinToCores(0, cores);

  MainLoop loop;
  loop.bind();
  RunResult paced = runPipeline(loop, display, width, height, preset, seconds, true);
  RunResult unpaced = runPipeline(loop, display, width, height, preset, std::max(1.0, seconds / 2), false);
  FfmpegResult ff;
  if (withFfmpeg) ff = runFfmpeg(display, width, height, preset, seconds, cores, paced);
  killChildren();

  auto print = [](const RunResult& r) {
    std::printf("%-8s frames %d in %.2f s: %.2f fps (pacing allows %.1f), %.2f ms CPU/frame, %.1f kbit/s\n", r.mode.c_str(),
                r.frames, r.seconds, r.fps, r.expectedFps, r.cpuMsPerFrame, r.seconds > 0 ? r.bytes * 8 / r.seconds / 1000 : 0);
    std::printf("         stages (mean ms): grab %.2f  pointer %.2f  convert %.2f  encode+frame+send %.2f (p95 %.2f)\n",
                r.grabMs, r.pointerMs, r.convertMs, r.encodeMs, r.encodeP95);
    std::printf("         latency tick -> reader: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", r.latencyP50, r.latencyP95,
                r.latencyMax);
  };
  std::printf("cast_bench: %dx%d on %s, preset %s (%s), rate %lld bit/s, %d cores\n", width, height, display.c_str(),
              preset.c_str(), paced.encoderName.c_str(), static_cast<long long>(paced.averageBitRate), cores);
  print(paced);
  print(unpaced);
  const double ratio = ff.ran && ff.cpuMsPerFrame > 0 ? paced.cpuMsPerFrame / ff.cpuMsPerFrame : 0;
  if (withFfmpeg) {
    if (ff.ran) {
      std::printf("ffmpeg   x11grab + libx264 %s: %d frames, %.2f ms CPU/frame; ours/ffmpeg %.2f\n", preset.c_str(),
                  ff.frames, ff.cpuMsPerFrame, ratio);
    } else {
      std::printf("ffmpeg   did not run\n");
    }
  }
  std::printf(
      "{\"fps\": %.2f, \"latency_ms_p50\": %.2f, \"latency_ms_p95\": %.2f, \"cpu_ms_per_frame\": %.2f, "
      "\"ffmpeg_cpu_ms_per_frame\": %.2f, \"cpu_ratio_vs_ffmpeg\": %.3f, \"unpaced_fps\": %.2f, "
      "\"unpaced_cpu_ms_per_frame\": %.2f, \"paced_expected_fps\": %.1f, \"grab_ms\": %.2f, \"convert_ms\": %.2f, "
      "\"encode_ms\": %.2f, \"preset\": \"%s\", \"cores\": %d}\n",
      paced.fps, paced.latencyP50, paced.latencyP95, paced.cpuMsPerFrame, ff.cpuMsPerFrame, ratio, unpaced.fps,
      unpaced.cpuMsPerFrame, paced.expectedFps, paced.grabMs, paced.convertMs, paced.encodeMs, preset.c_str(), cores);
  std::fflush(stdout);

  if (smoke) {
    // Gross regressions only: a sanitizer build on a busy machine is far slower than release.
    bool bad = false;
    if (paced.frames == 0 || paced.fps < 5) bad = true, std::fprintf(stderr, "smoke: paced fps %.2f\n", paced.fps);
    if (paced.latencyP95 <= 0 || paced.latencyP95 > 1000) bad = true, std::fprintf(stderr, "smoke: latency p95 %.2f\n", paced.latencyP95);
    if (unpaced.frames == 0) bad = true, std::fprintf(stderr, "smoke: no unpaced frames\n");
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
    if (paced.fps < 20) bad = true, std::fprintf(stderr, "smoke: paced fps %.2f in a release build\n", paced.fps);
    if (ratio > 4) bad = true, std::fprintf(stderr, "smoke: %.2f times ffmpeg's CPU\n", ratio);
#endif
    return bad ? 1 : 0;
  }
  return 0;
}
