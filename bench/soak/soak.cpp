// The soak: a whole desktop cast with sound, for --seconds (default 600), through the real
// session manager, channels and casting screen controller (X11 grab, libx264, PulseAudio
// capture and AAC) against the receiver in a process of its own (soak_receiver), which drops
// the session channel every two minutes and the media channel once. Every 10 s it prints this
// process's RSS and thread count; at the end the reconnections and replays, the framing errors
// and the pictures the receiver decoded, the goal, and one JSON line. Exit 1 when the goal is
// missed. Run it with bench/soak/run.sh (its own Xvfb, PulseAudio and animating client).
#include <csignal>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Screen/vc/cast/CastPorts.h"
#include "Screen/vc/cast/ScreenCastController.h"
#include "Screen/vc/capture/ScreenCastCapture.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"
#include "support/child_process.h"
#include "support/screens/RecordingScreens.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"

using namespace pivra;
using namespace std::chrono_literals;

namespace {

// One reading of this process; a count that /proc does not yield keeps its 0.
struct Sample {
  int second = 0;
  long rssKiB = 0;
  int threads = 0;
};

// Walks the status file by the first word of a line, so the order of the lines does not matter.
// VmRSS is given in kB there, which is why the field is in KiB.
Sample sampleSelf(int second) {
  Sample s{second};
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rssKiB;
    else if (key == "Threads:") in >> s.threads;
    // Swallows the rest of the line (for VmRSS the unit "kB"), so that the next extraction starts
    // on a new line's key. The text read into key is thrown away.
    std::getline(in, key);
  }
  return s;
}

// The screens there are, at once (the main one twice when alone), as the e2e test's bridge.
class ImmediateDisplays : public CastDisplaySwitch {
 public:
  // The requested size is ignored. The block is posted to the main queue rather than called here,
  // so it runs after this call and gets the list as it was at the time of the call. An empty list
  // is passed on as it is; just a single screen is doubled.
  void createXXWithSize(double, double, ScreenListBlock block) override {
    auto s = screens();
    if (s.size() == 1) s.push_back(s.front());
    dispatch::mainQueue()->async([block, s] { block(s); });
  }
  void deleteDisplayWithBlock(ScreenListBlock block) override {
    auto s = screens();
    dispatch::mainQueue()->async([block, s] { block(s); });
  }
  // Asks the display backend afresh on each call; when it gives no list, the result is empty.
  static ScreenList screens() {
    ScreenList out;
    if (auto online = x11::DisplayBackend::shared()->onlineDisplays())
      for (const auto& d : *online) out.push_back(std::make_shared<ScreenModel>(ScreenModel{d.name, d.id}));
    return out;
  }
};

// Stands in for the cast window: every control is a no-op, and openWindowPicker drops its
// callback, so no window is ever picked.
class QuietView : public CastScreenControls {
 public:
  void removeFromParent() override {}
  void setVoiceLabel(const std::string&) override {}
  void setVoiceIcon(const std::string&) override {}
  void setFullScreenImage(const std::string&) override {}
  void setPauseImage(const std::string&) override {}
  void setCastTypeUI(const std::string&, const std::string&) override {}
  void setEncoderCountTitle(const std::string&) override {}
  void minimiseMainWindow() override {}
  void rebuildSoundChooserIfOpen() override {}
  void openWindowPicker(std::function<void(const views::AppWindowInfo&)>) override {}
  void showInfo(const std::string&) override {}
};

class FrameCounter : public CaptureObserver {
 public:
  void captureFrameEncoded(const CaptureFrameTimes&) override { ++frames; }
  // Atomic because main reads the count while the cast is still running.
  std::atomic<uint64_t> frames{0};
};

struct Stack : test::SessionStack {
  using SessionStack::build;
  using SessionStack::m;
  using SessionStack::media;
  using SessionStack::stop;
};

// A small lookup instead of a JSON parser: it finds the first "key": and reads the digits after
// it. The 3 covers two quotes and the colon: for {"replays":4} the match is at 1, and 1 + 7 + 3 =
// 11 is the index of the 4. The opening quote keeps a key from matching the tail of a longer one.
// A missing key gives 0, the same as a real zero, so main tests for an empty report separately.
uint64_t number(const std::string& json, const std::string& key) {
  const auto p = json.find("\"" + key + "\":");
  return p == std::string::npos ? 0 : std::strtoull(json.c_str() + p + key.size() + 3, nullptr, 10);
}

std::string selfFolder() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length; on
  // failure it is empty.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string p(buf, n > 0 ? size_t(n) : 0);
  return p.substr(0, p.rfind('/'));
}

}  // namespace

// Exit 2 means the soak could not be set up, as opposed to 1 for a missed goal.
int main(int argc, char** argv) {
  int seconds = 600, dropEvery = 120, mediaDropAt = 150;
  // Options are read in pairs: an unknown name is skipped with its value, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--drop-every") dropEvery = std::atoi(argv[i + 1]);
    else if (a == "--media-drop-at") mediaDropAt = std::atoi(argv[i + 1]);
  }
  // The receiver cuts connections on purpose; a write to a closed socket must then return an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::logger()->set_level(spdlog::level::warn);
  test::bindMainQueueToTestLoop();
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "soak: needs DISPLAY and PULSE_SERVER (bench/soak/run.sh starts both)\n");
    return 2;
  }

  // The receiver gets the same drop times as are used below to decide when the thread count should
  // have settled.
  test::ChildProcess receiver({selfFolder() + "/soak_receiver", "--drop-every", std::to_string(dropEvery),
                               "--media-drop-at", std::to_string(mediaDropAt), "--seconds", std::to_string(seconds)});
  const auto first = receiver.readLine(10s);
  if (!first || first->rfind("address ", 0) != 0) {
    std::fprintf(stderr, "soak: the receiver did not start\n");
    return 2;
  }
  // 8 is the length of "address ", whose presence at the start was checked above.
  const std::string address = first->substr(8);

  NetServiceInfo info;
  Stack stack;
  stack.build(info);
  auto home = test::screens::RecordingHomeScreen::create(*stack.m);
  home->viewDidLoad();
  auto screen = test::screens::RecordingConnectedScreen::create(*stack.m);
  screen->viewDidLoad();
  home->connectSocketIpInput(address);
  // The wait comes first, so front() is read once there is a result; 0 is the success code.
  if (!test::runUntil([&] { return !home->results().empty(); }, 15s) || home->results().front() != 0) {
    std::fprintf(stderr, "soak: no session with the receiver at %s\n", address.c_str());
    return 2;
  }
  // Sound on the receiver, as the user's switch sets it.
  stack.m->sendVoiceType(true);
  screen->startProjectionScreen(test::screens::RecordingConnectedScreen::kCastTypeDesktop);
  if (!test::runUntil([&] { return screen->effects().contains("push:0"); }, 15s)) {
    std::fprintf(stderr, "soak: the media channel never came up\n");
    return 2;
  }
  auto d = ScreenCastController::applicationDependencies({&info, stack.media, true});
  // Two of the application's dependencies are replaced: the session port is made from this stack's
  // manager, and the displays come from the class above.
  d.manager = makeSessionPort(stack.m.get());
  d.virtualDisplay = std::make_shared<ImmediateDisplays>();
  auto controller = ScreenCastController::create(d);
  controller->setScreens(ImmediateDisplays::screens());
  controller->setIsMainScreen(true);
  controller->setCastType(CastTypeDesktop);
  auto counter = std::make_shared<FrameCounter>();
  // Attached before viewDidLoad, so that frames encoded from then on are counted.
  controller->capture()->setObserver(counter);
  controller->viewDidLoad(std::make_shared<QuietView>());
  controller->setStopScreen([&] { screen->handleCastScreenStopped(); });

  std::printf("soak: casting the desktop with sound to %s for %d s (session drop every %d s, media drop at %d s)\n",
              address.c_str(), seconds, dropEvery, mediaDropAt);
  std::printf("%6s %10s %8s %10s\n", "second", "rss_kib", "threads", "frames");
  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  // The deadlines are counted from start, not from the previous sample, so delays do not add up.
  // 600 s gives 61 samples, 0 to 600; 25 s gives 0, 10 and 20. The 11 s limit is a little more
  // than one step.
  for (int s = 0; s <= seconds; s += 10) {
    test::runUntil([&] { return std::chrono::steady_clock::now() - start >= std::chrono::seconds(s); }, 11s);
    samples.push_back(sampleSelf(s));
    std::printf("%6d %10ld %8d %10llu\n", s, samples.back().rssKiB, samples.back().threads,
                (unsigned long long)counter->frames.load());
    std::fflush(stdout);
  }
  // Both values are taken before the receiver is told to stop and the cast is ended, since either
  // would change them.
  const uint64_t sent = counter->frames.load();
  const bool castingAtEnd = controller->casting();

  // The receiver's count, then the cast and the session end.
  ::kill(receiver.pid(), SIGTERM);
  std::string report;
  // Reads until no further line comes; the last line starting with a brace is the report.
  while (auto line = receiver.readLine(10s)) {
    if (!line->empty() && line->front() == '{') report = *line;
  }
  // The loop runs between the steps so that work they post can finish. The controller goes before
  // the stack, since it was built on the stack's manager and media.
  controller->clickEndBtn();
  test::runFor(300ms);
  stack.m->sendDisConnectRTSP();
  test::runFor(300ms);
  controller.reset();
  stack.stop();

  // Goal. After the first minute: RSS within a 5 MiB band. Threads: a reconnection of each kind
  // may make a queue once (kept for the next); from a minute after the first session drop and
  // the media drop on, when each kind has come once, the count stays where it is through the
  // drops that follow.
  const int settledAt = std::max(dropEvery, mediaDropAt) + 60;
  long rssMin = 0, rssMax = 0;
  int thrMin = 0, thrMax = 0, thrSettled = -1, thrAtEnd = 0, thrLateMax = 0;
  bool firstAfter = true;
  for (const auto& s : samples) {
    if (s.second < 60) continue;
    // The first sample kept seeds the ranges; otherwise the initial 0 would remain the minimum.
    if (firstAfter) {
      rssMin = rssMax = s.rssKiB;
      thrMin = thrMax = s.threads;
      firstAfter = false;
    }
    rssMin = std::min(rssMin, s.rssKiB);
    rssMax = std::max(rssMax, s.rssKiB);
    thrMin = std::min(thrMin, s.threads);
    thrMax = std::max(thrMax, s.threads);
    // With the defaults this starts at max(120, 150) + 60 = 210 s, and the first such sample is
    // the baseline.
    if (s.second >= settledAt) {
      if (thrSettled < 0) thrSettled = s.threads;
      thrLateMax = std::max(thrLateMax, s.threads);
    }
    thrAtEnd = s.threads;
  }
  const uint64_t drops = number(report, "session_drops"), replays = number(report, "replays");
  const uint64_t mediaDrops = number(report, "media_drops"), mediaConnections = number(report, "media_connections");
  const uint64_t framing = number(report, "framing_errors"), decoded = number(report, "pictures_decoded");
  const double ratio = sent ? double(decoded) / double(sent) : 0;
  const bool rssOk = !report.empty() && rssMax - rssMin <= 5 * 1024;
  // A run that ends before settledAt leaves thrSettled at -1 and misses the goal. Counts of 24,
  // 25, 24 miss through the maximum, while 24, 23, 24 pass.
  const bool threadsOk = thrSettled >= 0 && thrAtEnd == thrSettled && thrLateMax == thrSettled;
  const bool framingOk = !report.empty() && framing == 0;
  // One media drop needs two connections: the first one and its replacement.
  const bool replayOk = !report.empty() && replays >= drops && mediaConnections >= mediaDrops + 1 && castingAtEnd;
  const bool decodedOk = ratio >= 0.95;

  std::printf("receiver: %s\n", report.empty() ? "(no report)" : report.c_str());
  std::printf("rss after 1 min: %ld..%ld KiB (band %ld KiB, goal <= 5120)          %s\n", rssMin, rssMax, rssMax - rssMin,
              rssOk ? "ok" : "MISSED");
  std::printf("threads after 1 min: %d..%d; from %d s on (each reconnection once): %d, at most %d, %d at the end (goal flat)   %s\n",
              thrMin, thrMax, settledAt, thrSettled, thrLateMax, thrAtEnd, threadsOk ? "ok" : "MISSED");
  std::printf("framing errors: %llu (goal 0)                                       %s\n", (unsigned long long)framing,
              framingOk ? "ok" : "MISSED");
  std::printf("session drops %llu, replayed casts %llu; media drops %llu, media connections %llu; casting at the end: %s   %s\n",
              (unsigned long long)drops, (unsigned long long)replays, (unsigned long long)mediaDrops,
              (unsigned long long)mediaConnections, castingAtEnd ? "yes" : "no", replayOk ? "ok" : "MISSED");
  std::printf("frames sent %llu, decoded by the receiver %llu (%.1f %%, goal >= 95 %%)   %s\n", (unsigned long long)sent,
              (unsigned long long)decoded, ratio * 100, decodedOk ? "ok" : "MISSED");
  const bool ok = rssOk && threadsOk && framingOk && replayOk && decodedOk;
  // The report is already a JSON object, so it goes in unquoted; null keeps the line valid without
  // one.
  std::printf("{\"seconds\":%d,\"rss_band_kib\":%ld,\"threads_min\":%d,\"threads_max\":%d,\"frames_sent\":%llu,"
              "\"receiver\":%s,\"goal_met\":%s}\n",
              seconds, rssMax - rssMin, thrMin, thrMax, (unsigned long long)sent, report.empty() ? "null" : report.c_str(),
              ok ? "true" : "false");
  std::printf("soak: goal %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
