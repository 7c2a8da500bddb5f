// The cast pipeline end to end on a real X server: grab (MIT-SHM), pointer, BGRX -> I420,
// H.264, framing, the real media channel (ScreenRecordSocketServeManager over TarvexSocket)
// and a reader in a process of its own, paced as the casting screen paces and unpaced; the
// same frames through the encoder alone; then ffmpeg's x11grab + libx264 on the same display
// with the same preset, tune, size and rates, for the CPU comparison. With a reader rate
// (--reader-kbps, --steps) it runs a weak-link profile instead. See README.md.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Screen/vc/capture/CapturePacing.h"
#include "Screen/vc/capture/FrameConversion.h"
#include "Screen/vc/capture/ScreenCastCapture.h"
#include "Screen/vc/capture/X11CastDisplays.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "bench_link.h"
#include "bench_processes.h"
#include "bench_reader.h"
#include "bench_run.h"
#include "bench_weak_report.h"
#include "platform/codec/h264_encoder.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"
#include "stream/SendBufferLevel.h"

#include <spdlog/spdlog.h>

namespace {

using namespace std::chrono_literals;
using namespace castbench;

// ---- options -----------------------------------------------------------------------------------

// Who limits the rate on a weak link (see the README).
enum class Receiver {
  Bench,  // the reader takes what a token bucket of 20 ms allows; a 4 KiB receive buffer
  Paced,  // the reader takes 16 KiB blocks paced to the rate; a 64 KiB receive buffer
  Netns,  // a vde wire between two network namespaces limits the rate; the reader takes all
};

// The same words --receiver accepts, so the report can be fed back to the command line.
const char* receiverName(Receiver r) {
  return r == Receiver::Bench ? "bench" : r == Receiver::Paced ? "paced" : "netns";
}

// The defaults describe the plain benchmark. Giving a reader rate or a list of steps turns the
// whole process to the weak-link run, in which the encoder-alone and ffmpeg comparisons are left
// out.
struct Options {
  double seconds = 10;
  std::string preset = "superfast";
  int cores = 2;
  std::string display;
  bool ffmpeg = true;
  bool encoderAlone = true;
  bool smoke = false;
  int width = 1920;
  int height = 1080;
  int castLines = 1;
  pivra::CastType castType = pivra::CastTypeDesktop;
  // Weak link: a constant rate or a profile of steps, carried by one of the receiver models.
  int readerKbps = -1;
  // Limits in kbit/s, 0 for none; each lasts stepSeconds.
  std::vector<int> stepKbps;
  double stepSeconds = 15;
  Receiver receiver = Receiver::Bench;
  int receiveBuffer = -1;  // < 0: the model's own
  int linkDelayMs = 20;    // the netns model's delay each way
  double sendWait = 0;    // > 0: the media socket's level-5 wait instead of the channel's own
  double sendWindow = 0;  // > 0: the seconds its rate is measured over instead of the channel's own
  bool sendSizing = true;  // false: the kernel sizes the media socket's send buffer (as before)
  bool settledLevels = true;  // false: the media socket posts the level of each reading

  // A reader rate of 0 is a valid request, a weak-link run without a limit, so unset has to be
  // negative.
  bool weakLink() const { return readerKbps >= 0 || !stepKbps.empty(); }
  // An explicit size wins, 0 included. Otherwise the bench model gets 4096 bytes, the paced one 65
  // 536, and the netns one 0.
  int modelReceiveBuffer() const {
    if (receiveBuffer >= 0) return receiveBuffer;
    return receiver == Receiver::Bench ? 4096 : receiver == Receiver::Paced ? 64 * 1024 : 0;
  }
  // The list of steps wins over a constant rate. The limits 0, 2000, 500, 0 at 15 s each give a
  // 60-s profile; a constant rate gives one step of `seconds`. With neither, the result is empty.
  std::vector<RateStep> steps() const {
    std::vector<RateStep> s;
    if (!stepKbps.empty()) {
      for (int k : stepKbps) s.push_back({stepSeconds, k});
    } else if (readerKbps >= 0) {
      s.push_back({seconds, readerKbps});
    }
    return s;
  }
};

// ---- the media channel as the sink of the pipeline ---------------------------------------------

// As the casting screen's sink: one whole packet per write of the media channel. Counts the
// bytes handed over, so a frame's last byte has an offset in the stream the reader reads.
class ChannelSink : public pivra::MediaPacketSink {
 public:
  explicit ChannelSink(std::shared_ptr<pivra::ScreenRecordSocketServeManager> channel) : channel_(std::move(channel)) {}
  void sendPacket(std::vector<uint8_t> p) override {
    // Held over both the write and the count, so sent_ advances in the order in which packets
    // enter the channel and a reader of sent() never sees a packet half accounted for.
    std::lock_guard lock(m_);
    // A packet refused here is counted as dropped but does not move sent_. Otherwise every later
    // frame's end offset would lie beyond the bytes the reader can receive.
    if (!channel_->is_connect()) {
      ++dropped_;
      return;
    }
    channel_->writeToTCPWithData(p);
    sent_ += p.size();
  }
  uint64_t sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  uint64_t dropped() const {
    std::lock_guard lock(m_);
    return dropped_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<pivra::ScreenRecordSocketServeManager> channel_;
  uint64_t sent_ = 0;
  uint64_t dropped_ = 0;
};

// The kernel's numbers of the media socket, as the level measurement read them last.
class RecordingProbe : public pivra::stream::SendBufferProbe {
 public:
  // Passes the kernel's reading on unchanged, so the level logic behaves as without the recording.
  // The copies are atomics because the sampler reads them from a queue of its own.
  pivra::stream::SendBufferReading read(int fd) override {
    const auto r = pivra::stream::kernelSendBufferProbe()->read(fd);
    if (trace_) std::fprintf(trace_, "%lld read %d %d\n", static_cast<long long>(monotonicNs()), r.held, r.size);
    held_ = r.held;
    size_ = r.size;
    int32_t m = maxHeld_.load();
    // Raises the maximum without a lock. A failed exchange reloads `m` with the stored value, so
    // the loop ends either when this reading is stored or when a larger one already is.
    while (r.held > m && !maxHeld_.compare_exchange_weak(m, r.held)) {
    }
    return r;
  }
  // Tracing is on only when the environment variable names a file that can be opened; otherwise
  // the pointer is null and the trace lines are skipped. Each run builds its own probe, so a later
  // run in the process starts the file anew.
  FILE* trace_ = std::getenv("CAST_BENCH_TRACE") ? std::fopen(std::getenv("CAST_BENCH_TRACE"), "w") : nullptr;
  int32_t held() const { return held_.load(); }
  int32_t size() const { return size_.load(); }
  // The largest held count since the last call.
  int32_t takeMaxHeld() { return maxHeld_.exchange(held_.load()); }

 private:
  // Taking the maximum restarts it from the current held count, not from zero, so a queue that
  // stays full with no new reading still shows in the next sample.
  std::atomic<int32_t> held_{0}, size_{0}, maxHeld_{0};
};

// Ties each encoded frame to a place in the byte stream: the sink's running total at the callback
// becomes the frame's end offset. This holds only if the frame's packets have passed the sink
// before the callback and the next frame's have not.
class Recorder : public pivra::CaptureObserver {
 public:
  explicit Recorder(ChannelSink& sink) : sink_(sink) {}
  FILE* trace = nullptr;
  void captureFrameEncoded(const pivra::CaptureFrameTimes& t) override {
    // Frames are reported by the capture while the main thread polls count(), so the list is
    // touched only under the lock.
    std::lock_guard lock(m_);
    if (trace) std::fprintf(trace, "%lld frame tick %lld end %llu\n", static_cast<long long>(monotonicNs()),
                            static_cast<long long>(t.tick.count()), static_cast<unsigned long long>(sink_.sent()));
    frames_.push_back({t, sink_.sent()});
  }
  // Returns a copy, so the caller can trim and move its list without disturbing the recording.
  std::vector<FrameRecord> frames() {
    std::lock_guard lock(m_);
    return frames_;
  }
  size_t count() {
    std::lock_guard lock(m_);
    return frames_.size();
  }

 private:
  ChannelSink& sink_;
  std::mutex m_;
  std::vector<FrameRecord> frames_;
};

// ---- a main queue: the media channel's callbacks and the encoder's rebuilds ----------------------

struct MainLoop {
  // `m` guards `blocks` alone; blocks themselves run without it.
  std::mutex m;
  std::condition_variable cv;
  std::deque<pivra::dispatch::Block> blocks;
  // The thread that constructs the loop counts as the main one, so the same thread has to call
  // runFor.
  std::thread::id id = std::this_thread::get_id();

  // The two callbacks capture `this`, so the loop must outlive everything that can still post to
  // the main queue. main keeps one loop for its runs.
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
  // Runs blocks until `d` has passed or `done` says so (checked after each block and every 10 ms).
  void runFor(std::chrono::milliseconds d, const std::function<bool()>& done = {}) {
    // The end is fixed once, so time spent in blocks counts against `d`. It is tested only when
    // the queue is empty: blocks already waiting still run after it, and the call can return later
    // than asked.
    const auto end = Clock::now() + d;
    for (;;) {
      if (done && done()) return;
      pivra::dispatch::Block b;
      {
        std::unique_lock l(m);
        // `done` usually depends on state that other threads set without posting a block, so no
        // notification would wake the wait. The 10 ms cap makes sure it is asked again.
        const auto until = std::min(end, Clock::now() + 10ms);
        if (!cv.wait_until(l, until, [&] { return !blocks.empty(); })) {
          if (Clock::now() >= end) return;
          continue;
        }
        // Moved out first and run after the lock is released: a block may post another one, which
        // would deadlock on the non-recursive mutex.
        b = std::move(blocks.front());
        blocks.pop_front();
      }
      b();
    }
  }
};

// ---- one run of the pipeline ------------------------------------------------------------------

enum class Mode { Paced, Unpaced, WeakLink };

double ms(pivra::dispatch::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double expectedPacedFps() {
  // What the pacing alone allows on a perfect 300 Hz timer.
  pivra::CapturePacer pacer;
  // Simulates 10 s: 300 ticks a second make 3000, spaced 3 333 333 ns. Dividing the ticks taken by
  // 10 gives the rate, so 300 taken would be 30.0 fps. No real time passes.
  int expected = 0;
  for (int64_t k = 0; k < 300 * 10; ++k)
    expected += pacer.tick(pivra::dispatch::TimePoint(std::chrono::hours(1) + pivra::dispatch::Duration(k * 3'333'333)),
                           30, 1) == pivra::CapturePacer::Decision::Take;
  return expected / 10.0;
}

// Follows the profile's steps on the wire from the profile's start (before it, the first step's
// rate holds, as with the reader's own profile).
class LinkStepper {
 public:
  // The first limit is set on construction, so connecting and the warm-up already run under it.
  // That is why the thread skips setRate for step 0.
  LinkStepper(NetnsLink& link, std::vector<RateStep> steps) : link_(link), steps_(std::move(steps)) {
    if (!steps_.empty()) link_.setRate(steps_.front().kbps);
  }
  ~LinkStepper() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      // Deadlines are added up from the start instead of waiting each step's length anew, so the
      // time setRate takes does not push the later steps away from the report's boundaries.
      auto next = Clock::now();
      for (size_t i = 0; i < steps_.size(); ++i) {
        if (i > 0 && !link_.setRate(steps_[i].kbps))
          std::fprintf(stderr, "cast_bench: the wire did not take %d kbit/s\n", steps_[i].kbps);
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(steps_[i].seconds));
        // The lock lives only to the end of the iteration, so setRate runs without it. A true
        // result means stop() was called, and the remaining steps are dropped.
        std::unique_lock l(m_);
        if (cv_.wait_until(l, next, [this] { return stopped_; })) return;
      }
    });
  }
  // The wire is left without a limit, so what is queued goes out at once.
  void stop() {
    {
      // Set under the mutex, so the change cannot fall between the thread's check of the flag and
      // its going to sleep, which would lose the wake-up.
      std::lock_guard l(m_);
      stopped_ = true;
    }
    cv_.notify_all();
    // Joined before the limit is lifted, or the thread could still set the next step's rate
    // afterwards. The joinable check lets the destructor call stop() again after an explicit stop,
    // or without any start.
    if (thread_.joinable()) thread_.join();
    link_.setRate(0);
  }

 private:
  // Held by reference: the link must outlive the stepper, whose destructor still sets a rate on
  // it.
  NetnsLink& link_;
  std::vector<RateStep> steps_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// One run from connect to figures. The reader starts first because the channel needs its address
// and port; then come the connect, the encoder, a warm-up second, the measured span and the
// draining. Only afterwards are frames matched with the reader's marks by stream offset. An early
// return leaves before `ran` is set, which is what the weak-link caller tests.
RunResult runPipeline(MainLoop& loop, const Options& o, Mode mode, double seconds, NetnsLink* link) {
  using namespace pivra;
  RunResult res;
  res.mode = mode == Mode::Paced ? "paced" : mode == Mode::Unpaced ? "unpaced" : "weak";
  ReaderOptions ro;
  // Lives in the function's scope, so an early return also ends its thread and lifts the limit
  // from the wire.
  std::optional<LinkStepper> stepper;
  // Applies to every mode: with a wire, the paced and unpaced runs cross it as well, though
  // without a profile of limits.
  if (link) {
    ro.netns = link->receiverNamespace();
    ro.address = link->receiverAddress();
  }
  if (mode == Mode::WeakLink) {
    ro.receiveBuffer = o.modelReceiveBuffer();
    ro.paced = o.receiver == Receiver::Paced;
    // On the wire the reader takes what comes; the wire limits the rate.
    if (link) stepper.emplace(*link, o.steps());
    else ro.steps = o.steps();
  }
  Reader reader;
  if (!reader.start(ro)) return res;

  auto grabber = x11::createX11ScreenGrabber(o.display.c_str());
  auto backend = x11::createX11DisplayBackend(o.display.c_str());
  if (!grabber || !backend) {
    std::fprintf(stderr, "cast_bench: cannot open %s\n", o.display.c_str());
    return res;
  }
  auto online = backend->onlineDisplays();
  ScreenList screens;
  if (online)
    for (const auto& d : *online) screens.push_back(std::make_shared<ScreenModel>(ScreenModel{d.name, d.id}));
  auto displays = std::make_shared<X11CastDisplays>(backend, grabber);

  // Static so that the captureless callbacks below can use it and the pointer handed to the
  // capture stays valid after the return. Later runs share the object, so its settings are written
  // again each time.
  static NetServiceInfo info;
  info.setCastLines(o.castLines);
  info.setSsrc(std::string("1234"));
  auto media = ScreenRecordSocketServeManager::create(info);
  auto probe = std::make_shared<RecordingProbe>();
  // Installed before the connect, so the recording covers the socket's readings from the start.
  media->asyncSocket()->setSendBufferProbe(probe);
  if (!o.sendSizing) {
    media->asyncSocket()->setSendBufferSizing(std::nullopt);
  } else if (o.sendWait > 0 || o.sendWindow > 0) {
    // Starts from the channel's own sizing and replaces only the values given, so --send-wait
    // alone leaves the window as the channel has it.
    auto sizing = ScreenRecordSocketServeManager::sendBufferSizing();
    if (o.sendWait > 0) sizing.wait = o.sendWait;
    if (o.sendWindow > 0) sizing.window = o.sendWindow;
    media->asyncSocket()->setSendBufferSizing(sizing);
  }
  if (!o.settledLevels) media->asyncSocket()->setSendBufferLevelSettling(std::nullopt);
  auto sink = std::make_shared<ChannelSink>(media);

  auto env = std::make_shared<CallbackLiveVideoEnvironment>();
  env->castLinesFn = [] { return info.castLines(); };
  env->castingFn = [] { return info.casting(); };
  const int width = o.width, height = o.height;
  env->mainScreenSizeFn = [=] { return VideoSize{double(width), double(height)}; };
  env->networkModeFn = [] { return std::optional<std::string>("1"); };
  ScreenCastEncoderConfig::Dependencies ed;
  ed.environment = env;
  ed.displays = displays;
  // The ffmpeg comparison uses libx264 on the CPU; a hardware encoder here would make the ratio of
  // CPU times meaningless.
  ed.encoderOptions.backend = codec::H264Backend::Software;
  ed.encoderOptions.preset = o.preset;
  auto encoderConfig = std::make_shared<ScreenCastEncoderConfig>(ed);

  ScreenCastCapture::Dependencies d;
  d.encoder = encoderConfig;
  d.grabber = grabber;
  d.displays = displays;
  d.sink = sink;
  d.session = &info;
  d.networkMode = [] { return std::optional<std::string>("1"); };
  d.sound = false;
  // The weak-link run is paced too; only the unpaced mode takes frames as fast as they come.
  d.pacing = mode != Mode::Unpaced;
  auto capture = ScreenCastCapture::create(d);
  capture->source()->setScreens(screens);
  capture->source()->setIsMainScreen(o.castType != CastTypeExtendedScreen);
  capture->source()->setCastType(o.castType);
  // The recorder keeps only a reference, so `sink` must stay alive as long as frames can be
  // reported.
  auto recorder = std::make_shared<Recorder>(*sink);
  // Frames, readings and level posts go to the same trace file, each stamped with the monotonic
  // clock, so they can be put in order. Null turns tracing off here too.
  recorder->trace = probe->trace_;
  capture->setObserver(recorder);
  encoderConfig->setDelegate(capture);
  encoderConfig->setWindowRect({0, 0, double(width), double(height)});
  capture->setTcpConnected(true);

  // The level last posted, and every post (only the media socket writes here).
  std::atomic<int> lastLevel{0};
  std::mutex levelMutex;
  std::vector<LevelPost> levelPosts;
  std::vector<notify::ObserverToken> tokens;
  // The level is known only from the notification's name, so each of the five gets an observer
  // with its own copy of `level`. The other locals are captured by reference, which is why the
  // tokens have to go before those locals do.
  for (int level = 1; level <= 5; ++level) {
    tokens.push_back(notify::NotificationCenter::defaultCenter().addObserver(
        stream::sendBufferLevelName(level), [&, level, probe](const notify::Notification&) {
          lastLevel = level;
          const int64_t now = monotonicNs();
          {
            std::lock_guard l(levelMutex);
            levelPosts.push_back({now, level});
          }
          if (probe->trace_) std::fprintf(probe->trace_, "%lld level %d\n", static_cast<long long>(now), level);
        }));
  }
  // As the casting screen: the media channel comes up, the encoder is set up, and its report
  // starts the capture timer.
  std::atomic<int64_t> connectedAt{0}, openedAt{0};
  // The capture was created with the encoder config among its dependencies, so a strong pointer in
  // the config's callback could keep both alive for good.
  std::weak_ptr<ScreenCastCapture> weakCapture = capture;
  encoderConfig->setEncoderAvailability([weakCapture, &openedAt](bool ok) {
    // Keeps the time of the first success only; a later rebuild of the encoder reports again and
    // must not move the start-up figure.
    if (ok && openedAt.load() == 0) openedAt = monotonicNs();
    if (auto c = weakCapture.lock()) c->handleEncoderAvailability(ok);
  });
  std::atomic<bool> connected{false};
  // The encoder is set up only once the channel is connected, so the first picture's time can be
  // counted from the connect and includes opening the encoder.
  media->startConnectWithHostPortSuccess(reader.address(), reader.port(), [&, encoderConfig](bool ok) {
    if (!ok) return;
    connectedAt = monotonicNs();
    connected = true;
    encoderConfig->setEncoder();
  });
  // Waits up to 5 s, less if a frame is recorded sooner. The check below asks only for the connect
  // and the encoder: a run that has no frame yet goes on, and ends with `ran` false if none comes.
  loop.runFor(5000ms, [&] { return openedAt.load() != 0 && recorder->count() > 0; });
  if (!connected.load() || openedAt.load() == 0) {
    std::fprintf(stderr, "cast_bench: the media channel or the encoder did not come up\n");
    media->stop();
    return res;
  }
  auto encoder = encoderConfig->h264Encoder();
  // Kept for the comparisons: the encoder-alone run opens its encoder with these settings, and
  // ffmpeg scales to their size. They can be read only now that a session exists.
  res.settings = encoder->sessionSettings();
  res.encoderName = encoder->encoderName();
  if (auto cfg = encoder->configuration()) res.bps = cfg->bps();

  std::mutex sampleMutex;
  std::vector<Sample> samples;
  auto sampleQueue = dispatch::createSerialQueue("cast_bench.sampler");
  auto sampler = dispatch::createTimer(sampleQueue);
  // Uses the locals by reference, so the timer must be cancelled and its queue drained before they
  // are read or leave scope.
  sampler->setEventHandler([&, encoder] {
    Sample s;
    s.at = monotonicNs();
    if (auto rc = encoder->sessionRateControl()) s.averageBitRate = rc->averageBitRate;
    s.held = probe->held();
    s.size = probe->size();
    // Takes the peak since the previous sample, so a short burst between two samples still shows,
    // although `held` is just the momentary value.
    s.maxHeld = probe->takeMaxHeld();
    s.level = lastLevel.load();
    std::lock_guard l(sampleMutex);
    samples.push_back(s);
  });
  // Every 50 ms, so a 1-s window of the weak-link report has about 20 samples to average.
  sampler->setTimer(0ms, 50ms);
  sampler->resume();

  // Warm-up second, not counted.
  loop.runFor(1000ms);
  // The number of frames recorded so far; that many are later cut from the front of the list.
  const size_t warm = recorder->count();
  // The reader's profile, the wire's steps and t0 start back to back, because the report finds a
  // step's limits by adding its seconds to t0. Work put between them would shift the figures
  // against the limits.
  reader.startProfile();
  if (stepper) stepper->start();
  res.t0 = monotonicNs();
  // CPU and wall clock bracket the measured span only, so start-up, warm-up and draining do not
  // enter the cost per frame. The reader is a process of its own and does not weigh on it.
  const double cpu0 = cpuSecondsSelf();
  const auto t0 = Clock::now();
  loop.runFor(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  const double cpu1 = cpuSecondsSelf();
  const auto t1 = Clock::now();
  // Read while the session still exists. These are the rates the encoder ended with, and the
  // encoder-alone and ffmpeg runs take them over.
  if (auto rc = encoder->sessionRateControl()) {
    res.averageBitRate = rc->averageBitRate;
    res.maxRate = rc->maxRate;
    res.bufferSize = rc->bufferSize;
  }
  capture->stopTimer();
  // An empty block run synchronously waits for what was queued before it, so a frame still in work
  // is finished and recorded before the run goes on.
  capture->captureQueue()->sync([] {});
  // Cancel first, then drain: the other way round a new tick could slip in after the sync and
  // write to `samples` while it is being moved.
  sampler->cancel();
  sampleQueue->sync([] {});
  // Dropping the tokens ends the observers before the list they append to is moved away.
  tokens.clear();
  {
    std::lock_guard l(levelMutex);
    res.levels = std::move(levelPosts);
  }
  // What is queued goes out at full speed before the channel closes, so no packet is cut.
  reader.readAtFullSpeed();
  if (stepper) stepper->stop();
  // Asked before the channel is stopped below; afterwards it would read as closed in every run.
  res.channelClosed = !media->is_connect();
  // Up to 15 s for the socket to empty. The loop has to keep running meanwhile, since the
  // channel's callbacks arrive on the main queue.
  loop.runFor(15000ms, [&] { return !media->asyncSocket()->hasPendingWrites(); });
  encoderConfig->stopEncoder();
  loop.runFor(100ms);
  // Taken once the encoder has stopped, so the totals also include what it sent while the queue
  // was draining.
  res.bytes = sink->sent();
  res.dropped = sink->dropped();
  media->stop();
  loop.runFor(50ms);
  // The reader is finished after the channel is stopped, so its marks cover the last frames' bytes
  // too.
  ReaderResult rr = reader.finish();
  res.marks = std::move(rr.marks);
  res.framing = rr.framing;

  auto all = recorder->frames();
  // The first picture: from the media channel's connect.
  // The first picture the encoder turned into bytes (the timer runs from the encoder's first
  // report, so pictures before its session are dropped).
  auto firstOut = std::find_if(all.begin(), all.end(), [](const FrameRecord& f) { return f.endOffset > 0; });
  if (firstOut != all.end()) {
    const auto& first = *firstOut;
    res.firstTimes = first.times;
    size_t from = 0;
    // The start-up figures count from the connect. The clocks are in nanoseconds, so dividing by
    // 1e6 gives milliseconds.
    const int64_t c = connectedAt.load();
    res.encoderOpenMs = (openedAt.load() - c) / 1e6;
    res.firstTickMs = (first.times.tick.count() - c) / 1e6;
    // There is no stamp for the end of encoding; it is the tick plus the four stages, taken as
    // running one after the other.
    res.firstEncodedMs =
        (first.times.tick.count() + (first.times.grab + first.times.pointer + first.times.convert + first.times.encode).count() - c) / 1e6;
    const int64_t at = timeOfOffset(res.marks, first.endOffset, from);
    // A time of 0 means the offset was never read; it becomes -1, which the smoke test rejects.
    res.firstKeyMs = at ? (at - c) / 1e6 : -1;
  }
  // Cuts off the warm-up frames. The bound keeps the iterator inside the list should it be shorter
  // than the count taken then.
  std::vector<FrameRecord> frames(all.begin() + static_cast<std::ptrdiff_t>(std::min(warm, all.size())), all.end());
  // Comparable with the ticks because both count nanoseconds of the same clock. Frames grabbed
  // between the end of the span and the stopping of the timer are dropped, since the CPU time and
  // the seconds do not cover them.
  const int64_t t1ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count();
  std::erase_if(frames, [&](const FrameRecord& f) { return f.times.tick.count() > t1ns; });
  res.frames = static_cast<int>(frames.size());
  res.seconds = std::chrono::duration<double>(t1 - t0).count();
  res.fps = res.frames / res.seconds;
  // 3 s of CPU over 300 frames are 10 ms a frame.
  res.cpuMsPerFrame = res.frames ? (cpu1 - cpu0) * 1000.0 / res.frames : 0;
  std::vector<double> lat, grab, ptr, conv, enc;
  // One position for each list: the reader's marks and the arrivals at its socket are separate, so
  // the two searches must not share a variable.
  size_t mi = 0, ai = 0;
  for (const auto& f : frames) {
    const int64_t at = timeOfOffset(res.marks, f.endOffset, mi);
    // Every frame adds one entry to each of the four result lists, with -1 or 0 for a picture that
    // never came, so they stay parallel to frameRecords. `lat` takes only those that arrived: the
    // percentiles of this run leave lost pictures out, while the weak-link report charges them as
    // late.
    const double l = at ? (at - f.times.tick.count()) / 1e6 : -1;
    res.latencies.push_back(l);
    res.readAt.push_back(at);
    const int64_t arrived = timeOfOffset(rr.arrivals, f.endOffset, ai);
    res.arrivalLatencies.push_back(arrived ? (arrived - f.times.tick.count()) / 1e6 : -1);
    res.arrivedAt.push_back(arrived);
    if (l >= 0) lat.push_back(l);
    grab.push_back(ms(f.times.grab));
    ptr.push_back(ms(f.times.pointer));
    conv.push_back(ms(f.times.convert));
    enc.push_back(ms(f.times.encode));
  }
  // Moved only after the loop has used the list; res.frames was taken from its size earlier.
  res.frameRecords = std::move(frames);
  res.samples = std::move(samples);
  res.latencyP50 = percentile(lat, 50);
  res.latencyP95 = percentile(lat, 95);
  res.latencyMax = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  res.grabMs = mean(grab);
  res.pointerMs = mean(ptr);
  res.convertMs = mean(conv);
  res.encodeMs = mean(enc);
  res.encodeP95 = percentile(enc, 95);
  // 0 stands for no pacing and makes printRun leave the expected rate out.
  res.expectedFps = mode == Mode::Unpaced ? 0 : expectedPacedFps();
  res.ran = res.frames > 0;
  return res;
}

// ---- the encoder alone --------------------------------------------------------------------------

struct EncoderAloneResult {
  bool ran = false;
  std::vector<double> rounds;  // CPU ms per frame of each round
  int frames = 0;
  double cpuMsPerFrame = 0;
  double fps = 0;
};

// The same moving desktop, grabbed `spacing` apart and converted (and scaled to the encoder's
// picture) beforehand, then encoded as fast as it goes with the pipeline's own settings: what
// libx264 alone costs, with no grab, conversion, framing or socket. The spacing is the run's
// own frame interval: the desktop moves with the clock, so pictures grabbed closer together
// differ less and cost less to encode.
EncoderAloneResult runEncoderAlone(const Options& o, pivra::codec::H264EncoderSettings s, int distinct, int encodes,
                                   std::chrono::microseconds spacing) {
  using namespace pivra;
  // Returned as it is on any failure, with `ran` false, so a partial measurement is never
  // reported.
  EncoderAloneResult r;
  auto grabber = x11::createX11ScreenGrabber(o.display.c_str());
  if (!grabber) return r;
  std::vector<codec::I420Buffer> pictures;
  codec::I420Buffer converted;
  const x11::GrabRect rect{0, 0, static_cast<uint32_t>(o.width), static_cast<uint32_t>(o.height)};
  // Grab times are added up from the start, so the time a grab and its conversion take is not
  // added to the spacing unless it exceeds it.
  auto next = Clock::now();
  for (int i = 0; i < distinct; ++i) {
    std::this_thread::sleep_until(next);
    next += spacing;
    auto image = grabber->grabRootRect(rect);
    if (!image || !pixelBufferFromImage(*image, converted)) return r;
    // A new buffer for each picture, because it is moved into the list; `converted` is only a work
    // area and is reused.
    codec::I420Buffer picture(s.width, s.height);
    if (!codec::scaleI420(converted.view(), picture)) return r;
    pictures.push_back(std::move(picture));
  }
  codec::H264OpenResult opened = codec::openH264Encoder(s);
  if (!opened.encoder) return r;
  std::vector<codec::EncodedAccessUnit> out;
  // Forwards and back again, so the motion never jumps.
  auto pictureAt = [&](int k) -> const codec::I420Buffer& {
    const int n = static_cast<int>(pictures.size());
    // With 4 pictures the period is 6 and k = 0..5 gives 0, 1, 2, 3, 2, 1, so neither end is shown
    // twice in a row. With a single picture 2n - 2 is 0, and the lower bound of 1 keeps the modulo
    // from dividing by zero.
    const int period = std::max(1, 2 * n - 2);
    int j = k % period;
    if (j >= n) j = period - j;
    return pictures[static_cast<size_t>(j)];
  };
  // Counts on through the warm-up and the rounds, so timestamps keep rising for the one encoder
  // session.
  int64_t pts = 0;
  // Ten encodes before the clock starts, so the opening key picture and the encoder's first
  // allocations stay out of the rounds.
  for (int k = 0; k < 10; ++k) {
    out.clear();
    opened.encoder->encode(pictureAt(k).view(), ++pts, out);
  }
  // Three rounds, the median of each figure: the machine is shared, and one round can meet a
  // burst of someone else's work.
  std::vector<double> cpuPerFrame, fps;
  // Goes on where the warm-up ended and is not reset between rounds, so the motion has no jump
  // there either. With 100 encodes the rounds take 10 to 109, 110 to 209 and 210 to 309.
  int k = 10;
  for (int round = 0; round < 3; ++round) {
    const double cpu0 = cpuSecondsSelf();
    const auto t0 = Clock::now();
    for (int end = k + encodes; k < end; ++k) {
      out.clear();
      if (opened.encoder->encode(pictureAt(k).view(), ++pts, out) < 0) return r;
    }
    const double cpu1 = cpuSecondsSelf();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpuPerFrame.push_back((cpu1 - cpu0) * 1000.0 / encodes);
    fps.push_back(encodes / wall);
  }
  r.ran = true;
  // The frames of the three rounds together, while the CPU time and the rate are medians of single
  // rounds.
  r.frames = 3 * encodes;
  r.cpuMsPerFrame = median(cpuPerFrame);
  r.rounds = cpuPerFrame;
  r.fps = median(fps);
  return r;
}

// ---- ffmpeg -------------------------------------------------------------------------------------

struct FfmpegResult {
  bool ran = false;
  int frames = 0;
  double cpuMsPerFrame = 0;
};

// Runs ffmpeg with the rates and the picture size our encoder ended with, and takes the CPU time
// from the kernel's account of that child. Needs the display still up. Any failure returns `ran`
// false.
FfmpegResult runFfmpeg(const Options& o, double seconds, const RunResult& ours) {
  FfmpegResult r;
  int out[2];
  if (pipe(out) != 0) return r;
  // Without a measured rate it falls back to an eighth of a bit per pixel at 30 fps: 1920x1080
  // gives 7 776 000 bit/s and a maximum of 11 664 000. The 64-bit start keeps the product from
  // overflowing an int.
  const int64_t rate = ours.averageBitRate > 0 ? ours.averageBitRate : int64_t{o.width} * o.height * 30 / 8;
  const int64_t maxRate = ours.maxRate > 0 ? ours.maxRate : rate * 3 / 2;
  const int64_t buf = ours.bufferSize > 0 ? ours.bufferSize : maxRate;
  const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                   "-video_size", size, "-framerate", "30", "-i", o.display, "-t",
                                   std::to_string(seconds + 1), "-pix_fmt", "yuv420p"};
  // Scales only when our encoder's picture differs from the screen, so both sides encode the same
  // number of pixels.
  if (ours.settings && (ours.settings->width != o.width || ours.settings->height != o.height)) {
    argv.insert(argv.end(), {"-s", std::to_string(ours.settings->width) + "x" + std::to_string(ours.settings->height)});
  }
  // The null muxer throws the stream away, so no file writing enters the CPU time, and -progress
  // writes the frame counter to the pipe.
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", o.preset, "-tune", "zerolatency", "-profile:v", "baseline", "-g",
                           "60", "-b:v", std::to_string(rate), "-maxrate", std::to_string(maxRate), "-bufsize",
                           std::to_string(buf), "-progress", "pipe:1", "-f", "null", "-"});
  pid_t pid = spawn(argv, o.cores, out[1], true);
  // The parent's copy of the write end has to go, or the read loop would never see the end of the
  // stream after ffmpeg exits.
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    return r;
  }
  std::string text;
  char buffer[4096];
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage u{};
  // wait4 rather than waitpid, because it also returns the resource usage of this child. Once
  // reaped, its pid can be given to another process, so it is taken off the list.
  wait4(pid, &status, 0, &u);
  forget(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  // Progress is written again and again, so the last "frame=" carries the final count. The 6 skips
  // the word itself, and atoi passes over padding and stops at the line's end.
  size_t at = text.rfind("frame=");
  if (at != std::string::npos) r.frames = std::atoi(text.c_str() + at + 6);
  // User and system time together; the grab spends part of its time in the kernel.
  const double cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  r.ran = r.frames > 0;
  r.cpuMsPerFrame = r.frames ? cpu * 1000.0 / r.frames : 0;
  return r;
}

// ---- report -------------------------------------------------------------------------------------

void printRun(const RunResult& r) {
  std::printf("%-8s frames %d in %.2f s: %.2f fps", r.mode.c_str(), r.frames, r.seconds, r.fps);
  if (r.expectedFps > 0) std::printf(" (pacing allows %.1f)", r.expectedFps);
  // The guard covers a run that failed before its seconds were set.
  std::printf(", %.2f ms CPU/frame, %.1f kbit/s\n", r.cpuMsPerFrame, r.seconds > 0 ? r.bytes * 8 / r.seconds / 1000 : 0);
  std::printf("         stages (mean ms): grab %.2f  pointer %.2f  convert %.2f  encode+frame+send %.2f (p95 %.2f)\n",
              r.grabMs, r.pointerMs, r.convertMs, r.encodeMs, r.encodeP95);
  std::printf("         latency tick -> reader: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", r.latencyP50, r.latencyP95,
              r.latencyMax);
  std::printf("         first picture from the media channel's connect: encoder ready %.1f ms, first tick %.1f ms, "
              "encoded %.1f ms, key picture's last byte read %.1f ms\n",
              r.encoderOpenMs, r.firstTickMs, r.firstEncodedMs, r.firstKeyMs);
  std::printf("         first picture's stages (ms): grab %.1f  pointer %.1f  convert %.1f  encode+frame+send %.1f\n",
              ms(r.firstTimes.grab), ms(r.firstTimes.pointer), ms(r.firstTimes.convert), ms(r.firstTimes.encode));
  std::printf("         stream: %llu pictures, %llu key, %llu parameter sets before the first key, framing %s%s\n",
              static_cast<unsigned long long>(r.framing.pictures), static_cast<unsigned long long>(r.framing.keyPictures),
              static_cast<unsigned long long>(r.framing.setsBeforeFirstKey), r.framing.ok() ? "intact" : "BROKEN",
              r.channelClosed ? ", the channel closed during the run" : "");
}

// "u,2000,500,unlimited" gives 0, 2000, 500, 0. Text that is no number and negative values also
// end as 0, meaning no limit. An empty string gives an empty list, which leaves the weak-link mode
// off.
std::vector<int> parseList(const std::string& s) {
  std::vector<int> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "unlimited" || item == "u") v.push_back(0);
    else v.push_back(std::max(0, std::atoi(item.c_str())));
  }
  return v;
}

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--seconds N] [--preset P] [--cores N] [--display :N] [--size WxH] [--cast-lines N]\n"
               "          [--cast-type desktop|extended] [--no-ffmpeg] [--no-encoder-alone] [--smoke]\n"
               "          [--reader-kbps N | --step-profile | --steps K1,K2,... [--step-seconds S]]\n"
               "          [--receiver bench|paced|netns] [--link-delay MS] [--receive-buffer BYTES]\n"
               "          [--send-wait SECONDS] [--send-window SECONDS]\n"
               "          [--kernel-send-buffer] [--unsettled-levels]\n",
               argv0);
}

}  // namespace

// Reads the options, sets up the wire and the display, then takes one of two ways: the weak-link
// run with its report, or the paced and unpaced runs with their comparisons. Both end their
// standard output with one line of JSON. The exit code is 2 for bad usage and 1 for a failed
// set-up, weak-link run or smoke test.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves past it. If there is none it yields an empty string,
    // which the numeric options read as 0 and then clamp: a trailing --seconds becomes 1 s.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--seconds") o.seconds = std::max(1.0, std::atof(next().c_str()));
    else if (a == "--preset") o.preset = next();
    else if (a == "--cores") o.cores = std::atoi(next().c_str());
    else if (a == "--display") o.display = next();
    else if (a == "--size") {
      const std::string v = next();
      // Both numbers have to parse; a lone "1280" matches just one and is refused, as is a side
      // below 16.
      if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width < 16 || o.height < 16) {
        usage(argv[0]);
        return 2;
      }
    } else if (a == "--cast-lines") o.castLines = std::atoi(next().c_str());
    else if (a == "--cast-type") {
      const std::string v = next();
      if (v == "desktop") o.castType = pivra::CastTypeDesktop;
      else if (v == "extended") o.castType = pivra::CastTypeExtendedScreen;
      else {
        usage(argv[0]);
        return 2;
      }
    } else if (a == "--no-ffmpeg") o.ffmpeg = false;
    else if (a == "--no-encoder-alone") o.encoderAlone = false;
    else if (a == "--smoke") o.smoke = true;
    else if (a == "--reader-kbps") o.readerKbps = std::max(0, std::atoi(next().c_str()));
    else if (a == "--steps") o.stepKbps = parseList(next());
    else if (a == "--step-profile") o.stepKbps = {0, 2000, 500, 0};  // a weak Wi-Fi link and back
    else if (a == "--step-seconds") o.stepSeconds = std::max(1.0, std::atof(next().c_str()));
    else if (a == "--send-wait") o.sendWait = std::max(0.0, std::atof(next().c_str()));
    else if (a == "--send-window") o.sendWindow = std::max(0.0, std::atof(next().c_str()));
    else if (a == "--kernel-send-buffer") o.sendSizing = false;
    else if (a == "--unsettled-levels") o.settledLevels = false;
    else if (a == "--receive-buffer") o.receiveBuffer = std::max(0, std::atoi(next().c_str()));
    else if (a == "--receiver") {
      const std::string v = next();
      if (v == "bench") o.receiver = Receiver::Bench;
      else if (v == "paced") o.receiver = Receiver::Paced;
      else if (v == "netns") o.receiver = Receiver::Netns;
      else {
        usage(argv[0]);
        return 2;
      }
    } else if (a == "--link-delay") o.linkDelayMs = std::max(0, std::atoi(next().c_str()));
    else if (a == "--animate") return runAnimator(next().c_str());
    else {
      usage(argv[0]);
      return 2;
    }
  }
  // Installed before the wire, the display or any child exists, so an interrupt at a later point
  // finds the handlers in place.
  installSignalHandlers();
  // The wire first: the process moves into the sender's namespace before it starts a thread or
  // a child, so that everything it starts is there too.
  std::unique_ptr<NetnsLink> link;
  if (o.receiver == Receiver::Netns) {
    link = std::make_unique<NetnsLink>();
    // Registered before setUp, so the handlers already know the link while it is being built.
    setLinkForSignals(link.get());
    std::string error;
    if (!link->setUp(o.linkDelayMs, error) || !link->enterSender()) {
      // `error` stays empty when the wire was built but entering the namespace failed, which tells
      // the two causes apart.
      std::fprintf(stderr, "cast_bench: no wire between network namespaces: %s\n",
                   error.empty() ? "cannot enter the sender's namespace" : error.c_str());
      link->tearDown();
      return 1;
    }
  }
  // The pipeline's info lines (one a second) would bury the report.
  pivra::log::logger()->set_level(spdlog::level::warn);

  // A display given by the user is taken as it is, without the animator. Only our own Xvfb needs
  // one, since an empty screen would give the encoder nothing that moves.
  if (o.display.empty()) {
    o.display = startXvfb(o.width, o.height);
    if (o.display.empty()) {
      std::fprintf(stderr, "cast_bench: Xvfb did not start\n");
      killChildren();
      return 1;
    }
    startAnimator(o.display);
  }
  // New threads inherit the affinity of the one that starts them, so this has to come before the
  // pipeline creates its own.
  pinToCores(0, o.cores);
  double load1 = 0;
  // The first field is the load over the last minute. It is printed with the results so that
  // figures from a busy machine can be recognised, and stays 0 if it cannot be read.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
    std::fclose(f);
  }

  // Built on this thread, which thereby becomes the main queue's thread, and kept until the
  // process ends, because the bound callbacks point to it.
  MainLoop loop;
  loop.bind();

  if (o.weakLink()) {
    const auto steps = o.steps();
    double total = 0;
    // The run lasts exactly as long as the profile, so the report's last step ends with the
    // measurement.
    for (const auto& s : steps) total += s.seconds;
    RunResult r = runPipeline(loop, o, Mode::WeakLink, total, link.get());
    killChildren();
    if (!r.ran) {
      std::fprintf(stderr, "cast_bench: the weak-link run produced no frames\n");
      return 1;
    }
    const WeakReport rep = weakReport(r, steps, r.expectedFps);
    std::printf("cast_bench: weak link, receiver %s, %dx%d (encoded %dx%d) on %s, preset %s, base rate %llu bit/s, "
                "%d cores, receive buffer %d%s, load %.2f\n",
                receiverName(o.receiver), o.width, o.height, r.settings ? r.settings->width : 0,
                r.settings ? r.settings->height : 0, o.display.c_str(), o.preset.c_str(),
                static_cast<unsigned long long>(r.bps), o.cores, o.modelReceiveBuffer(),
                link ? (", wire delay " + std::to_string(o.linkDelayMs) + " ms each way").c_str() : "", load1);
    printRun(r);
    printWeakReport(rep);
    std::printf(
        "{\"mode\": \"weak_link\", \"receiver\": \"%s\", \"weak_link_p95_ms\": %.1f, \"recovery_s\": %.1f, "
        "\"framing_ok\": %s, \"first_key_ms\": %.1f, \"fps\": %.2f, \"latency_ms_p50\": %.2f, \"latency_ms_p95\": %.2f, "
        "\"steps\": %s, \"clear_rate_kbps\": %.0f, \"width\": %d, \"height\": %d, \"preset\": \"%s\", "
        "\"cores\": %d, \"load\": %.2f}\n",
        receiverName(o.receiver), rep.weakLinkP95, rep.recoveryS, rep.framingOk ? "true" : "false", r.firstKeyMs, r.fps,
        r.latencyP50, r.latencyP95, stepsJson(rep).c_str(), rep.clearRateKbps, o.width, o.height, o.preset.c_str(),
        o.cores, load1);
    std::fflush(stdout);
    // A weak link is meant to be slow, so the smoke test judges only whether the stream arrived
    // whole, not its latency.
    if (o.smoke) return rep.framingOk ? 0 : 1;
    return 0;
  }

  RunResult paced = runPipeline(loop, o, Mode::Paced, o.seconds, link.get());
  // Half the paced length, but at least a second.
  RunResult unpaced = runPipeline(loop, o, Mode::Unpaced, std::max(1.0, o.seconds / 2), link.get());
  EncoderAloneResult alone, aloneUnpaced;
  // The settings are there only if the paced run got as far as an encoder session; without them
  // there is nothing to compare.
  if (o.encoderAlone && paced.settings) {
    pivra::codec::H264EncoderSettings s = *paced.settings;
    // The rate the pipeline ended with (a clear link: level 1).
    if (paced.averageBitRate > 0) s.rate = {paced.averageBitRate, paced.maxRate, paced.bufferSize};
    const bool big = int64_t{s.width} * s.height > 1920 * 1080;
    // The pictures are held in memory at 1.5 bytes a pixel: 60 at 1920x1080 take about 187 MB,
    // while 30 at 3840x2160 take about 373 MB. Hence fewer of them above that size.
    const int distinct = o.smoke ? 15 : (big ? 30 : 60), encodes = o.smoke ? 10 : (big ? 60 : 100);
    auto interval = [](double fps) {
      // 30 fps gives 33 333 microseconds. A run that failed has 0 fps and gets the same default
      // instead of a division by zero.
      return std::chrono::microseconds(fps > 1 ? static_cast<int64_t>(1e6 / fps) : 33'333);
    };
    alone = runEncoderAlone(o, s, distinct, encodes, interval(paced.fps));
    aloneUnpaced = runEncoderAlone(o, s, distinct, encodes, interval(unpaced.fps));
  }
  FfmpegResult ff;
  // Grabs the same display, so it has to finish before the children, Xvfb among them, are killed.
  if (o.ffmpeg) ff = runFfmpeg(o, o.seconds, paced);
  killChildren();

  std::printf("cast_bench: %dx%d (encoded %dx%d) on %s, preset %s (%s), rate %lld bit/s, %d cores, load %.2f\n", o.width,
              o.height, paced.settings ? paced.settings->width : 0, paced.settings ? paced.settings->height : 0,
              o.display.c_str(), o.preset.c_str(), paced.encoderName.c_str(), static_cast<long long>(paced.averageBitRate),
              o.cores, load1);
  printRun(paced);
  printRun(unpaced);
  // 0 means not compared, here and for the two ratios below; it also passes the smoke test's upper
  // limit, so a missing ffmpeg does not fail it.
  const double ratio = ff.ran && ff.cpuMsPerFrame > 0 ? paced.cpuMsPerFrame / ff.cpuMsPerFrame : 0;
  const double vsAlone = alone.ran && alone.cpuMsPerFrame > 0 ? paced.cpuMsPerFrame / alone.cpuMsPerFrame : 0;
  const double unpacedVsAlone =
      aloneUnpaced.ran && aloneUnpaced.cpuMsPerFrame > 0 ? unpaced.cpuMsPerFrame / aloneUnpaced.cpuMsPerFrame : 0;
  if (o.encoderAlone) {
    // `rounds` is filled together with `ran`, with three entries, so it may be indexed only on
    // this branch.
    if (alone.ran && aloneUnpaced.ran) {
      std::printf("encoder  alone, same settings, frames already I420: %.2f ms CPU/frame (%.1f fps) at the paced "
                  "run's frame interval, paced/alone %.2f; %.2f ms (%.1f fps) at the unpaced run's, unpaced/alone %.2f\n",
                  alone.cpuMsPerFrame, alone.fps, vsAlone, aloneUnpaced.cpuMsPerFrame, aloneUnpaced.fps, unpacedVsAlone);
      std::printf("         rounds (ms CPU/frame): %.2f %.2f %.2f; %.2f %.2f %.2f\n", alone.rounds[0], alone.rounds[1],
                  alone.rounds[2], aloneUnpaced.rounds[0], aloneUnpaced.rounds[1], aloneUnpaced.rounds[2]);
    } else {
      std::printf("encoder  alone did not run\n");
    }
  }
  if (o.ffmpeg) {
    if (ff.ran) {
      std::printf("ffmpeg   x11grab + libx264 %s: %d frames, %.2f ms CPU/frame; ours/ffmpeg %.2f\n", o.preset.c_str(),
                  ff.frames, ff.cpuMsPerFrame, ratio);
    } else {
      std::printf("ffmpeg   did not run\n");
    }
  }
  // Parts that did not run appear as 0 rather than being left out, so the set of keys is the same
  // in each run.
  std::printf(
      "{\"fps\": %.2f, \"latency_ms_p50\": %.2f, \"latency_ms_p95\": %.2f, \"cpu_ms_per_frame\": %.2f, "
      "\"ffmpeg_cpu_ms_per_frame\": %.2f, \"cpu_ratio_vs_ffmpeg\": %.3f, \"unpaced_fps\": %.2f, "
      "\"unpaced_cpu_ms_per_frame\": %.2f, \"paced_expected_fps\": %.1f, \"grab_ms\": %.2f, \"convert_ms\": %.2f, "
      "\"encode_ms\": %.2f, \"encoder_alone_cpu_ms_per_frame\": %.2f, \"cpu_ratio_vs_encoder\": %.3f, "
      "\"encoder_alone_unpaced_cpu_ms_per_frame\": %.2f, \"unpaced_cpu_ratio_vs_encoder\": %.3f, \"first_key_ms\": %.1f, \"framing_ok\": %s, \"width\": %d, "
      "\"height\": %d, \"encoded_width\": %d, \"encoded_height\": %d, \"preset\": \"%s\", \"cores\": %d, "
      "\"load\": %.2f}\n",
      paced.fps, paced.latencyP50, paced.latencyP95, paced.cpuMsPerFrame, ff.cpuMsPerFrame, ratio, unpaced.fps,
      unpaced.cpuMsPerFrame, paced.expectedFps, paced.grabMs, paced.convertMs, paced.encodeMs, alone.cpuMsPerFrame,
      vsAlone, aloneUnpaced.cpuMsPerFrame, unpacedVsAlone, paced.firstKeyMs, paced.framing.ok() && unpaced.framing.ok() ? "true" : "false", o.width,
      o.height, paced.settings ? paced.settings->width : 0, paced.settings ? paced.settings->height : 0,
      o.preset.c_str(), o.cores, load1);
  // Standard output is buffered when it goes to a file or pipe; flushing here puts the report
  // before the smoke messages on stderr.
  std::fflush(stdout);

  if (o.smoke) {
    // That the pipeline works: pictures reach the reader, intact. How fast is the benchmark's to
    // say, and only of a release build: a sanitizer build on a busy machine ran at 3 fps.
    bool bad = false;
    // The comma joins setting the flag and printing, so each failed check is reported and not just
    // the first.
    if (paced.frames == 0) bad = true, std::fprintf(stderr, "smoke: no paced frames\n");
    if (paced.latencyP95 <= 0) bad = true, std::fprintf(stderr, "smoke: no paced picture reached the reader\n");
    if (unpaced.frames == 0) bad = true, std::fprintf(stderr, "smoke: no unpaced frames\n");
    if (!paced.framing.ok() || !unpaced.framing.ok()) bad = true, std::fprintf(stderr, "smoke: framing broken\n");
    // Catches both the -1 of a first picture that was never read and a start-up time that was not
    // set.
    if (paced.firstKeyMs <= 0) bad = true, std::fprintf(stderr, "smoke: no first key picture\n");
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
    if (paced.latencyP95 > 1000) bad = true, std::fprintf(stderr, "smoke: latency p95 %.2f in a release build\n", paced.latencyP95);
    if (paced.fps < 20) bad = true, std::fprintf(stderr, "smoke: paced fps %.2f in a release build\n", paced.fps);
    if (ratio > 4) bad = true, std::fprintf(stderr, "smoke: %.2f times ffmpeg's CPU\n", ratio);
#endif
    return bad ? 1 : 0;
  }
  return 0;
}
