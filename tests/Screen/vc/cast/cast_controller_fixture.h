/*
 * Builds the objects a casting test needs around one shared session state and one event log. SetUp
 * wires the displays, encoder, capture, pointer and fakes, and handOver then creates the
 * controller from deps(). Encoder set-up stops at a gate until startCasting opens it and steps a
 * manual clock up to the encoder's report. Calls into the fakes are logged or kept as values, and
 * the blocks they are given are stored, so a test runs a block itself to play the other side.
 * TearDown releases the gate before it waits for queued work.
 */
#pragma once
// The casting screen's controller on its real pipeline (encoder set-up, capture timer, pointer)
// over a fake window server, with fakes for the session manager, the virtual-display bridge,
// the sound devices and the view. Every fake writes into one event log, so order can be checked.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Screen/vc/capture/capture_test_support.h"
#include "Screen/vc/cast/ScreenCastController.h"
#include "platform/codec/h264_encoder.h"
#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/pointer/pointer_injector.h"
#include "protocol/NetServiceInfo.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

namespace pivra::test {

using namespace std::chrono_literals;

// Locked because entries can come from more than one thread: the encoder's open hook logs and then
// blocks at the gate, while the test thread reads the log and opens the gate.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so a caller can walk it without the lock while new entries arrive.
  std::vector<std::string> all() const {
    std::lock_guard lock(m_);
    return events_;
  }
  int count(const std::string& e) const {
    std::lock_guard lock(m_);
    int n = 0;
    // Adds 1 for each whole-string match, so "send voice" does not count "send voice receiver".
    for (const auto& x : events_) n += x == e;
    return n;
  }
  // Index of the first event equal to e; -1 when absent.
  int indexOf(const std::string& e) const {
    std::lock_guard lock(m_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == e) return static_cast<int>(i);
    // -1 is smaller than any real index, so a check that one event comes before another also
    // passes when the first never happened. Check that it is present as well.
    return -1;
  }
  // Indexes start again from 0 afterwards, so positions taken before and after a clear cannot be
  // compared.
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

// Holds the encoder's set-up until opened, so the time before its first report can be seen.
class Gate {
 public:
  // The flag changes under the lock, so a waiter cannot test it and then miss the notification.
  // Nothing closes the gate again: later encoder opens pass straight through.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Registering keeps the block and logs a "reg" entry; sending only logs. A test calls a stored
// block to act as the other end of the session, and registering again replaces the block.
class FakePort : public CastSessionPort {
 public:
  explicit FakePort(EventLog& log) : log_(log) {}
  void severChangeVoiceType(BoolBlock b) override { voice = std::move(b), log_.add("reg voice"); }
  void severChangePauseCast(Block b) override { pause = std::move(b), log_.add("reg pause"); }
  void severChangeResumeCast(Block b) override { resume = std::move(b), log_.add("reg resume"); }
  void severChangeEndAction(Block b) override { end = std::move(b), log_.add("reg end"); }
  void severChangeControl(DataBlock b) override { control = std::move(b), log_.add("reg control"); }
  void severChangeFullScreenType(BoolBlock b) override { fullScreen = std::move(b), log_.add("reg fullScreen"); }
  void severChangeCastLine(CastLinesBlock b) override { castLines = std::move(b), log_.add("reg castLines"); }
  void sendVoiceType(bool r) override { log_.add(std::string("send voice ") + (r ? "receiver" : "computer")); }
  void sendFullScreenType(bool f) override { log_.add(std::string("send fullScreen ") + (f ? "1" : "0")); }
  void sendPauseCast() override { log_.add("send pause"); }
  void sendResumeCast() override { log_.add("send resume"); }
  void sendEndAction() override { log_.add("send end"); }

  BoolBlock voice, fullScreen;
  Block pause, resume, end;
  DataBlock control;
  CastLinesBlock castLines;

 private:
  EventLog& log_;
};

// Blocks are kept until the test completes them, as the bridge polls before it answers.
class FakeDisplaySwitch : public CastDisplaySwitch {
 public:
  FakeDisplaySwitch(EventLog& log, std::function<bool()> casting) : log_(log), casting_(std::move(casting)) {}
  void createXXWithSize(double w, double h, ScreenListBlock block) override {
    // The casting state is asked at the moment of the request, so 1920 by 1080 during a cast gives
    // "create 1920x1080 while casting". Fractions of a size are cut off.
    log_.add("create " + std::to_string(int(w)) + "x" + std::to_string(int(h)) + (casting_() ? " while casting" : ""));
    pending = std::move(block);
  }
  void deleteDisplayWithBlock(ScreenListBlock block) override {
    log_.add(std::string("delete") + (casting_() ? " while casting" : ""));
    // Create and delete share this one slot, so a second request before complete() drops the first
    // one's block without running it.
    pending = std::move(block);
  }
  // Runs the pending block with `screens`.
  void complete(const ScreenList& screens) {
    // The slot is emptied before the block runs, because the block may make a new request.
    // Clearing it afterwards would throw that new block away.
    auto b = std::move(pending);
    pending = nullptr;
    ASSERT_TRUE(b) << "no pending request";
    b(screens);
  }
  ScreenListBlock pending;

 private:
  EventLog& log_;
  std::function<bool()> casting_;
};

class FakeSound : public CastSoundOutput {
 public:
  explicit FakeSound(EventLog& log) : log_(log) {}
  bool listenSystemSpeaker(bool l) override {
    log_.add(std::string("listen ") + (l ? "1" : "0"));
    return true;
  }
  void undoCastMute() override { log_.add("undo mute"); }
  void resetAudio() override { log_.add("resetAudio"); }
  void setOutputDeviceByPivraAudio() override { log_.add("output receiver"); }
  void setOutputDeviceByBuildIn() override { log_.add("output builtin"); }
  void setDefaultOutputMuted(bool on) override { log_.add(std::string("mute ") + (on ? "off" : "on")); }

 private:
  EventLog& log_;
};

// Labels and images are kept as last values, not logged, so their order against other events
// cannot be checked. Only the full-screen image also keeps its history, in fullImages.
class FakeView : public CastScreenControls {
 public:
  FakeView(EventLog& log, NetServiceInfo& info) : log_(log), info_(info) {}
  void removeFromParent() override { log_.add("view removed"); }
  void setVoiceLabel(const std::string& k) override { voiceLabel = k; }
  void setVoiceIcon(const std::string& i) override { voiceIcon = i; }
  void setFullScreenImage(const std::string& i) override { fullImage = i, fullImages.push_back(i); }
  void setPauseImage(const std::string& i) override { pauseImage = i; }
  void setCastTypeUI(const std::string& i, const std::string& k) override { castImage = i, castLabel = k; }
  void setEncoderCountTitle(const std::string& t) override { encoderTitle = t; }
  void minimiseMainWindow() override {
    // Captures the session's status and casting flag as they are during the call, which shows how
    // far the cast had come when the window was minimised.
    log_.add("minimise at status " + std::to_string(info_.rtspStatusType()) + (info_.casting() ? " casting" : ""));
  }
  void rebuildSoundChooserIfOpen() override { log_.add("rebuild sound chooser"); }
  void openWindowPicker(std::function<void(const views::AppWindowInfo&)> picked) override {
    log_.add("picker");
    // The parameter hides the member of the same name. Without this-> the block would be moved
    // onto itself and the member would stay empty.
    this->picked = std::move(picked);
  }
  void showInfo(const std::string& key) override { log_.add("info " + key); }

  std::string voiceLabel, voiceIcon, fullImage, pauseImage, castImage, castLabel, encoderTitle;
  std::vector<std::string> fullImages;
  std::function<void(const views::AppWindowInfo&)> picked;

 private:
  EventLog& log_;
  NetServiceInfo& info_;
};

// Moves, presses and releases share one counter and all report success, so a press and its release
// add 2. The points are not kept.
class FakeInjector : public x11::PointerInjector {
 public:
  bool moveTo(x11::RootPoint) override { return ++events, true; }
  bool pressLeft(x11::RootPoint) override { return ++events, true; }
  bool releaseLeft(x11::RootPoint) override { return ++events, true; }
  std::optional<x11::RootPoint> position() override { return x11::RootPoint{}; }
  bool isReal() const override { return false; }
  std::atomic<int> events{0};
};

// The fixture's displays have bounds for ids 1 and 2 only.
inline ScreenModelPtr screen(std::string name, uint32_t id) { return std::make_shared<ScreenModel>(ScreenModel{std::move(name), id}); }

// The lambdas made here hold this and read the members when called, so a test can change the
// session or the displays after SetUp and the change is seen.
class CastControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info.setSsrc("1234");
    env = std::make_shared<CallbackLiveVideoEnvironment>();
    env->castLinesFn = [this] { return info.castLines(); };
    env->castingFn = [this] { return info.casting(); };
    env->mainScreenSizeFn = [] { return VideoSize{320, 180}; };
    env->networkModeFn = [] { return std::optional<std::string>("1"); };
    displays = std::make_shared<FixedDisplays>();
    displays->main = {0, 0, 320, 180};
    displays->bounds = {{1, {0, 0, 320, 180}}, {2, {320, 0, 160, 90}}};
    // Wide enough for both displays side by side: the second starts at x 320 and is 160 wide,
    // which makes 480, and the taller one is 180 high.
    grabber = std::make_shared<x11::FakeScreenGrabber>(x11::GrabSize{480, 180});
    ScreenCastEncoderConfig::Dependencies ed;
    ed.environment = env;
    ed.displays = displays;
    ed.encoderOptions.threads = 1;
    // Logs before it waits, so the entry is visible while set-up is still held. The wait blocks
    // the calling thread, which therefore must not be the one that opens the gate.
    ed.encoderOptions.open = [this](const codec::H264EncoderSettings& s) {
      log.add("encoder open at status " + std::to_string(info.rtspStatusType()));
      gate.wait();
      return codec::openH264Encoder(s);
    };
    encoder = std::make_shared<ScreenCastEncoderConfig>(ed);
    sink = std::make_shared<RecordingSink>();
    ScreenCastCapture::Dependencies cd;
    // The dependencies copy the shared pointers, so the encoder, grabber, displays and sink must
    // exist by now; made later, they would be passed on as null.
    cd.encoder = encoder;
    cd.grabber = grabber;
    cd.displays = displays;
    cd.sink = sink;
    cd.session = &info;
    cd.networkMode = [] { return std::optional<std::string>("1"); };
    cd.sound = false;
    capture = ScreenCastCapture::create(cd);
    injector = std::make_shared<FakeInjector>();
    pointer = makePointer();

    port = std::make_shared<FakePort>(log);
    vd = std::make_shared<FakeDisplaySwitch>(log, [this] { return capture->casting(); });
    sound = std::make_shared<FakeSound>(log);
    view = std::make_shared<FakeView>(log, info);
  }
  void TearDown() override {
    // Must come first: a test that never opened the gate may have a set-up still blocked in it,
    // and waiting for that queue would then not end.
    gate.open();
    if (controller) controller->disconnect();
    drainMainQueue();
    if (capture) capture->stopTimer();
    if (encoder) encoder->stopEncoder();
    // Queued work may still use the fixture's members, so it has to finish before they are
    // destroyed. The main queue is drained once more for anything that work posted there.
    drainQueue(dispatch::globalQueue());
    drainMainQueue();
  }

  // A pointer of the fake injector, the fake displays and the session's status.
  std::shared_ptr<ScreenCastPointer> makePointer() {
    ScreenCastPointer::Dependencies pd;
    pd.injector = injector;
    pd.displayBounds = [this](uint32_t id) {
      auto r = displays->displayBounds(id);
      return CastRect{r.x, r.y, r.width, r.height};
    };
    pd.sessionStatus = [this] { return info.rtspStatusType(); };
    return std::make_shared<ScreenCastPointer>(pd);
  }
  ScreenCastController::Dependencies deps() {
    ScreenCastController::Dependencies d;
    d.session = &info;
    d.manager = port;
    d.encoder = encoder;
    d.capture = capture;
    d.pointer = pointer;
    d.displays = displays;
    d.virtualDisplay = vd;
    d.sound = sound;
    d.center = &center;
    // The prefix shows that a text went through localisation and with which key: "abc" becomes
    // "T:abc". entry() builds its titles with the same prefix, so the two must change together.
    d.localized = [](const std::string& k) { return "T:" + k; };
    d.watchShareEnded = [this](std::function<void()> ended) { shareEnded = std::move(ended); };
    return d;
  }
  // The connected screen's hand-over: setters, the view, the stop block.
  void handOver(CastType type, ScreenList screens, int64_t windowId = 0) {
    handedScreens = screens;
    controller = ScreenCastController::create(deps());
    controller->setScreens(screens);
    // Every type except the extended screen counts as the main screen, the app window included.
    // windowId is used for the app window type alone.
    controller->setIsMainScreen(type != CastTypeExtendedScreen);
    controller->setCastType(type);
    if (type == CastTypeAppWindow) {
      views::AppWindowInfo w;
      w.windowId = static_cast<uint32_t>(windowId);
      controller->setCurrentWindowInfo(w);
    }
    controller->viewDidLoad(view);
    controller->setStopScreen([this] { log.add("stopScreen"); });
  }
  // Lets the encoder finish its set-up (its rebuild waits 500 ms) and waits for its report.
  void startCasting() {
    gate.open();
    ASSERT_TRUE(runUntil([this] {
      // Time moves only here, 100 ms a pass, so the 500 ms wait takes five passes. Draining after
      // each step lets the work that has come due run before the check.
      clock.advance(100ms);
      // The report runs on the global queue and starts the timer after it records itself.
      drainQueue(dispatch::globalQueue());
      return controller->encoderCanUse();
    })) << "the encoder never reported";
    drainMainQueue();
    ASSERT_TRUE(controller->casting());
  }
  // Lets an encoder rebuild run to its report.
  void settleEncoder() {
    // Call it after the change that starts the rebuild, since with none under way the check passes
    // at once. It needs an encoder that already exists, as it reads its resetting state directly.
    gate.open();
    ASSERT_TRUE(runUntil([this] {
      clock.advance(100ms);
      drainQueue(dispatch::globalQueue());
      return !encoder->h264Encoder()->inResetting();
    }));
    drainMainQueue();
  }
  views::ListSelectEntry entry(const char* key) { return {"T:" + std::string(key), std::nullopt, std::nullopt}; }

  // Members are destroyed in reverse order, so the clock, session, notification center, log and
  // gate outlive the objects below that hold plain references or pointers to them. Keep them above
  // those.
  ManualClockScope clock;
  NetServiceInfo info;
  notify::NotificationCenter center;
  EventLog log;
  Gate gate;
  std::shared_ptr<CallbackLiveVideoEnvironment> env;
  std::shared_ptr<FixedDisplays> displays;
  std::shared_ptr<x11::FakeScreenGrabber> grabber;
  std::shared_ptr<ScreenCastEncoderConfig> encoder;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<ScreenCastCapture> capture;
  std::shared_ptr<FakeInjector> injector;
  std::shared_ptr<ScreenCastPointer> pointer;
  std::shared_ptr<FakePort> port;
  std::shared_ptr<FakeDisplaySwitch> vd;
  std::shared_ptr<FakeSound> sound;
  std::shared_ptr<FakeView> view;
  std::shared_ptr<ScreenCastController> controller;
  ScreenList handedScreens;
  // What the grabber would run when the desktop's share ends by itself.
  std::function<void()> shareEnded;
};

}  // namespace pivra::test
