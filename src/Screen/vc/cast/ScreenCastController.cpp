/*
 * Drives one cast from the loading of its screen to its tear-down, tying together capture, encoder
 * set-up, pointer injection, sound routing and the controls. create() wires the pipeline to one
 * shared source record, and viewDidLoad() builds the tear-down, registers the receiver's handlers
 * and starts the encoder, whose report starts the capture timer. Receiver events and user clicks
 * share the same refresh methods, but the clicks also send the new state to the receiver. A source
 * switch runs in two phases: selectWindow() stops capture and asks the virtual-display bridge,
 * then sourceReady() writes the new source and lets capture run again. The atomics
 * playInChangeCastType_ (not paused) and switching_ decide between them whether the timer may run,
 * so the order in which they are written matters.
 */
#include "Screen/vc/cast/ScreenCastController.h"

#include <cstdio>

#include "media/AudioManager.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "views/core/LocalizedString.h"

namespace pivra {

namespace {

// The tear-down's parts over the pipeline; each holds its part weakly so a late tear-down of a
// controller that is already gone does nothing harmful.
struct TimerPart : CastCaptureTimer {
  std::weak_ptr<ScreenCastCapture> capture;
  void stopTimer() override {
    if (auto c = capture.lock()) {
      // Pauses and source switches stop the timer without releasing the window; the release
      // belongs to the tear-down alone.
      c->stopTimer();
      // The cast is over: the window cast goes back to being drawn to the screen alone.
      c->releaseWindow();
    }
  }
};
struct SoundCapturePart : CastSoundCapture {
  std::weak_ptr<ScreenCastCapture> capture;
  void stopRunning() override {
    if (auto c = capture.lock()) c->stopSoundCapture();
  }
};
struct EncoderPart : CastEncoder {
  std::weak_ptr<ScreenCastEncoderConfig> encoder;
  void stopEncoder() override {
    if (auto e = encoder.lock()) e->stopEncoder();
  }
};
// The tear-down sees just the removal of the view. The weak pointer means a tear-down that runs
// after the screen was closed finds no view and skips it.
struct ViewPart : CastScreenView {
  std::weak_ptr<CastScreenControls> view;
  void removeFromParent() override {
    if (auto v = view.lock()) v->removeFromParent();
  }
};

}  // namespace

// Construction takes two steps because the encoder's callback needs a weak pointer to a controller
// that a shared_ptr already owns. A strong one would form a cycle, since the controller holds the
// encoder through deps_. The constructor is private, which rules out make_shared.
std::shared_ptr<ScreenCastController> ScreenCastController::create(Dependencies deps) {
  std::shared_ptr<ScreenCastController> c(new ScreenCastController(std::move(deps)));
  std::weak_ptr<ScreenCastController> weak = c;
  if (c->deps_.encoder) {
    if (c->deps_.capture) c->deps_.encoder->setDelegate(c->deps_.capture);
    c->deps_.encoder->setReturnReCount([weak] {
      if (auto s = weak.lock()) s->resetEncoderCount();
    });
  }
  return c;
}

// Fills in the dependencies that the methods use without a null check: queue, centre and
// translation. The sound, session manager and virtual-display bridge stay null until viewDidLoad()
// or a first switch needs them, so creating a controller does not touch them.
ScreenCastController::ScreenCastController(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.center) deps_.center = &notify::NotificationCenter::defaultCenter();
  if (!deps_.localized) deps_.localized = [](const std::string& key) { return views::LocalizedString(key); };
  // From here on the pipeline reads what is cast from this controller's record only.
  if (deps_.encoder) deps_.encoder->useSource(source_);
  if (deps_.capture) deps_.capture->useSource(source_);
  if (deps_.pointer) deps_.pointer->useSource(source_);
}

// Drops the observer tokens before any member is destroyed.
ScreenCastController::~ScreenCastController() { observers_.clear(); }

NetServiceInfo& ScreenCastController::session() const {
  return deps_.session ? *deps_.session : NetServiceInfo::sharedManager();
}

std::string ScreenCastController::localized(const char* key) const { return deps_.localized(key); }

// Queues a view change and returns at once. The view is held weakly, so a change that runs after
// the screen is gone is dropped, as is one queued before viewDidLoad() has set view_. Callers must
// capture values, such as std::string copies, because their locals are gone by the time the change
// runs.
void ScreenCastController::onMain(std::function<void(CastScreenControls&)> change) {
  std::weak_ptr<CastScreenControls> view = view_;
  deps_.mainQueue->async([view, change = std::move(change)] {
    if (auto v = view.lock()) change(*v);
  });
}

// ---- hand-over -----------------------------------------------------------------------------

void ScreenCastController::setCastSource(CastSource source) { source_->set(std::move(source)); }
void ScreenCastController::setScreens(ScreenList screens) { source_->setScreens(std::move(screens)); }
void ScreenCastController::setIsMainScreen(bool isMainScreen) { source_->setIsMainScreen(isMainScreen); }
void ScreenCastController::setCastType(CastType type) { source_->setCastType(type); }
// Only the window's id is kept from the record; title, icon and the rest are not stored here.
void ScreenCastController::setCurrentWindowInfo(const views::AppWindowInfo& record) {
  source_->setWindowId(record.windowId);
}

// Works before and after the load: with no tear-down yet, the block is parked in
// pendingStopScreen_ and viewDidLoad() hands it over. A later call replaces a block still parked.
void ScreenCastController::setStopScreen(std::function<void()> stopScreen) {
  if (teardown_) {
    teardown_->setStopScreen(std::move(stopScreen));
    return;
  }
  std::lock_guard lock(m_);
  pendingStopScreen_ = std::move(stopScreen);
}

CastType ScreenCastController::castType() const { return source_->castType(); }
bool ScreenCastController::isMainScreen() const { return source_->snapshot().isMainScreen; }
ScreenList ScreenCastController::screens() const { return source_->snapshot().screens; }
int64_t ScreenCastController::windowId() const { return source_->snapshot().windowId; }
// The rectangle has several fields and sourceReady() may write it on another thread, so it is
// copied whole under the lock.
VideoRect ScreenCastController::windowRect() const {
  std::lock_guard lock(m_);
  return windowRect_;
}
bool ScreenCastController::casting() const { return deps_.capture && deps_.capture->casting(); }

// Any type but the desktop, an application window included, takes the bounds of the last screen in
// the list. With screens {A, B} that is B. No provider, an empty list or a null last entry gives a
// default rectangle; the empty test must come first because back() needs an element.
VideoRect ScreenCastController::windowRectFor(const CastSource& source) const {
  if (!deps_.displays) return {};
  if (source.castType == CastTypeDesktop) return deps_.displays->mainScreenFrame();
  if (source.screens.empty() || !source.screens.back()) return {};
  return deps_.displays->displayBounds(source.screens.back()->displayID);
}

// ---- view load -----------------------------------------------------------------------------

void ScreenCastController::viewDidLoad(std::shared_ptr<CastScreenControls> view) {
  // The exchange lets just the first call through, so a second load cannot register handlers twice
  // or replace the tear-down.
  if (loaded_.exchange(true)) return;
  view_ = view;
  std::weak_ptr<ScreenCastController> weak = weak_from_this();

  if (!deps_.sound) deps_.sound = makeAudioManagerSoundOutput();
  if (!deps_.manager) deps_.manager = makeSessionPort();

  // Sound capture queues and recording.
  if (deps_.capture) deps_.capture->initOutputQueue();
  // Streaming on; start values.
  isStream_ = true;
  // Capture gets the same start values as the controller's own flags below, with its timer
  // stopped: no picture is taken until the encoder has reported.
  if (deps_.capture) {
    deps_.capture->setIs_stream(true);
    deps_.capture->stopTimer();
    deps_.capture->setVoiceOn(true);
    deps_.capture->setTcpConnected(false);
  }
  playInChangeCastType_ = true;
  encoderReCount_ = 0;
  voiceOn_ = true;
  tcpConnected_ = false;
  encoderCanUse_ = false;
  if (deps_.pointer) deps_.pointer->resetClickState();

  deps_.sound->listenSystemSpeaker(true);

  // The first use of the bridge starts the virtual-display engine.
  if (!deps_.virtualDisplay) deps_.virtualDisplay = makeVirDisplaySwitch();

  {
    // The rectangle is worked out once from the source handed over so far. The hand-over setters
    // write the source record but not this rectangle, so they have to be called before the load
    // for the two to agree.
    const VideoRect rect = windowRectFor(source_->snapshot());
    {
      std::lock_guard lock(m_);
      windowRect_ = rect;
    }
    if (deps_.encoder) deps_.encoder->setWindowRect(rect);
  }

  // The tear-down gets small adapters instead of the pipeline objects. Capture, encoder and view
  // are reached weakly through them, while the sound routing and the display bridge are shared and
  // stay alive as long as the tear-down needs them.
  CastTeardownParts parts;
  auto timer = std::make_shared<TimerPart>();
  timer->capture = deps_.capture;
  parts.timer = timer;
  auto sound = std::make_shared<SoundCapturePart>();
  sound->capture = deps_.capture;
  parts.soundCapture = sound;
  auto encoder = std::make_shared<EncoderPart>();
  encoder->encoder = deps_.encoder;
  parts.encoder = encoder;
  parts.soundRouting = deps_.sound;
  parts.virtualDisplay = deps_.virtualDisplay;
  auto viewPart = std::make_shared<ViewPart>();
  viewPart->view = view;
  parts.view = viewPart;
  parts.session = &session();
  parts.queue = deps_.mainQueue;
  // This must exist before registerHandlers(): handlers may fire on other threads as soon as they
  // are registered, and both live() and disconnect() look at teardown_.
  teardown_ = CastTeardown::create(std::move(parts));
  {
    std::function<void()> stop;
    {
      std::lock_guard lock(m_);
      // The parked block is moved out under the lock and handed over after it is released, so the
      // tear-down is never called with m_ held.
      stop = std::move(pendingStopScreen_);
    }
    if (stop) teardown_->setStopScreen(std::move(stop));
  }

  // handleEncoderAvailability() starts the timer only while this is true, so it is set before the
  // encoder set-up begins.
  tcpConnected_ = true;
  if (deps_.capture) deps_.capture->setTcpConnected(true);

  registerHandlers();
  if (deps_.capture) {
    // The handler takes a 32-bit window id, which widens to the 64-bit id of the source record for
    // the comparison in handleWindowClosed().
    deps_.capture->setWindowGoneHandler([weak](uint32_t window) {
      if (auto s = live(weak)) s->handleWindowClosed(window);
    });
  }
  if (deps_.watchShareEnded) {
    deps_.watchShareEnded([weak] {
      if (auto s = live(weak)) s->handleShareEnded();
    });
  }

  observers_.push_back(deps_.center->addObserver(kAudoiDeviceChange, [weak](const notify::Notification&) {
    if (auto s = live(weak)) s->audioDeviceChange();
  }));

  if (view) view->minimiseMainWindow();
  session().setRtspStatusType(2);

  // The encoder reports when its set-up is done; the capture timer starts then.
  if (deps_.encoder) {
    // Set before setEncoder(), so a report that arrives during the set-up is not lost. It locks
    // the weak pointer directly instead of using live(), because a report after the tear-down must
    // still reach the handler, which then stops the timer.
    deps_.encoder->setEncoderAvailability([weak](bool canUse) {
      if (auto s = weak.lock()) s->handleEncoderAvailability(canUse);
    });
    deps_.encoder->setEncoder();
  }

  // Applies the session's stored sound choice to this computer. Nothing is sent to the receiver
  // here; that is changeVoiceAction()'s part.
  changeVoiceUI();
  changeVoice();

  // Controls.
  checkVoice();
  changeCastTypeUI();
  changeFullBtnUI();
  // The refresh queued by changeFullBtnUI() reads the session when it runs, after this reset. The
  // disabled image below therefore shows first; with two cast lines the queued refresh replaces it
  // by the expand image, with one line it stays.
  session().setIs_fullScreen(false);
  if (view) view->setFullScreenImage(castui::kImageFullDisabled);
}

// Returns a strong pointer, which keeps the controller alive for the length of the handler's call.
// A controller without a tear-down yet counts as live.
std::shared_ptr<ScreenCastController> ScreenCastController::live(const std::weak_ptr<ScreenCastController>& weak) {
  auto s = weak.lock();
  // Torn down: the handlers stay registered until the next screen's replace them, and must not
  // rebuild an encoder, switch the sound or move the pointer for a cast that is over.
  if (s && s->teardown_ && s->teardown_->requested()) return nullptr;
  return s;
}

void ScreenCastController::registerHandlers() {
  std::weak_ptr<ScreenCastController> weak = weak_from_this();
  auto& m = *deps_.manager;
  // The flag passed in is ignored, here and for full screen: the handlers read the session state
  // instead, so the label, the routing and the image follow one value.
  m.severChangeVoiceType([weak](bool) {
    if (auto s = live(weak)) s->handleReceiverVoice();
  });
  m.severChangePauseCast([weak] {
    if (auto s = live(weak)) s->handleReceiverPause();
  });
  m.severChangeResumeCast([weak] {
    if (auto s = live(weak)) s->handleReceiverResume();
  });
  m.severChangeEndAction([weak] {
    if (auto s = live(weak)) s->handleCastEnded();
  });
  m.severChangeControl([weak](const std::vector<uint8_t>& message) {
    if (auto s = live(weak)) s->handleReceiverPointer(message);
  });
  m.severChangeFullScreenType([weak](bool) {
    if (auto s = live(weak)) s->handleReceiverFullScreen();
  });
  m.severChangeCastLine([weak](int64_t newCount, int64_t oldCount) {
    if (auto s = live(weak)) s->handleCastLinesChanged(newCount, oldCount);
  });
}

// Reached from the end control, from the receiver and from a lost source. Before viewDidLoad()
// there is no tear-down, and the call only stops the pointer.
void ScreenCastController::disconnect() {
  // Whoever ends the cast: a press of the receiver's still held lets go of the user's button.
  if (deps_.pointer) deps_.pointer->stop();
  if (teardown_) teardown_->disconnect();
}

// ---- encoder ---------------------------------------------------------------------------------

void ScreenCastController::handleEncoderAvailability(bool canUse) {
  encoderCanUse_ = canUse;
  if (!deps_.capture) return;
  // A paused cast, a pending source switch and a cast being torn down stay stopped: encoder
  // rebuilds (a change of the receiver's sources, a reconnect) report here at any time.
  const bool ended = teardown_ && teardown_->requested();
  // For example, a rebuild that reports while the window picker is open finds switching_ true and
  // stops the timer; sourceReady() starts it once the choice is made.
  if (tcpConnected_ && isStream_ && playInChangeCastType_ && !switching_ && !ended) {
    deps_.capture->startTimer();
  } else {
    deps_.capture->stopTimer();
  }
}

void ScreenCastController::resetEncoderCount() {
  // The number comes from the increment itself, so two rebuilds reporting together still show
  // different counts. The buffer is ample: 16 bytes of UTF-8 text, at most 20 for the number and
  // the terminator make 37 of 64.
  const int64_t n = ++encoderReCount_;
  char title[64];
  std::snprintf(title, sizeof title, "重置编码器 %lld", static_cast<long long>(n));
  onMain([t = std::string(title)](CastScreenControls& v) { v.setEncoderCountTitle(t); });
}

// ---- receiver events -------------------------------------------------------------------------

void ScreenCastController::handleReceiverVoice() {
  // The receiver made this change, so it is applied here and not sent back. handleSoundChoice()
  // does the same work and then sends.
  changeVoiceUI();
  changeVoice();
  onMain([](CastScreenControls& v) { v.rebuildSoundChooserIfOpen(); });
}

void ScreenCastController::handleReceiverPause() {
  // The pause flag is written before capture is paused. The other way round, an encoder report
  // between the two calls would still see a playing cast and start the timer again.
  changePauseBtnUI(true);
  castPause(false);
}

void ScreenCastController::handleReceiverResume() {
  changePauseBtnUI(false);
  castPause(true);
}

void ScreenCastController::handleCastEnded() { disconnect(); }

void ScreenCastController::handleShareEnded() {
  endForLostSource("the desktop stopped sharing what is cast", castui::kKeyShareStopped, nullptr);
}

void ScreenCastController::handleWindowClosed(int64_t window) {
  // The test runs later on the main queue, against the source of that moment. If window 42 closes
  // just as the user switches to the desktop, the type no longer matches and the cast goes on.
  endForLostSource("the window cast was closed", castui::kKeyWindowClosed, [window](ScreenCastController& s) {
    return s.castType() == CastTypeAppWindow && s.windowId() == window;
  });
}

void ScreenCastController::endForLostSource(const char* why, const char* message,
                                            std::function<bool(ScreenCastController&)> stillOurs) {
  std::weak_ptr<ScreenCastController> weak = weak_from_this();
  // The two texts are captured as bare pointers, so callers must pass string literals or the
  // castui constants. live() is asked inside the block because the cast may have ended while it
  // waited in the queue.
  deps_.mainQueue->async([weak, why, message, stillOurs = std::move(stillOurs)] {
    auto s = live(weak);
    if (!s || (stillOurs && !stillOurs(*s))) return;
    LOG_INFO("{}: the cast ends", why);
    // The message comes before the end, since the tear-down that clickEndBtn() starts also removes
    // the view.
    if (auto v = s->view_.lock()) v->showInfo(message);
    s->clickEndBtn();
  });
}

void ScreenCastController::handleReceiverPointer(const std::vector<uint8_t>& message) {
  // The type is read for each message, so a switch to an application window stops the receiver's
  // pointer at once, without registering the handler again. Types numbered above the application
  // window are refused too.
  if (castType() == CastTypeAppWindow || castType() > CastTypeAppWindow) return;
  if (deps_.pointer) deps_.pointer->handlingControlEvents(message);
}

void ScreenCastController::handleReceiverFullScreen() { changeFullBtnUI(); }

void ScreenCastController::handleCastLinesChanged(int64_t newCount, int64_t oldCount) {
  if (deps_.encoder) deps_.encoder->castLinesChanged(newCount, oldCount);
  // The new count is taken from the argument, so going from 2 lines to 1 disables the button
  // whatever the session holds at that moment. Other counts leave the choice of image to the
  // session's state.
  if (newCount == 1) {
    onMain([](CastScreenControls& v) { v.setFullScreenImage(castui::kImageFullDisabled); });
  } else {
    changeFullBtnUI();
  }
}

// Refreshes the label and tells the receiver the current choice again. It leaves the output
// routing and the mute flag as they are.
void ScreenCastController::audioDeviceChange() {
  std::weak_ptr<ScreenCastController> weak = weak_from_this();
  deps_.mainQueue->async([weak] {
    auto s = weak.lock();
    if (!s) return;
    s->changeVoiceUI();
    s->changeVoiceAction();
    LOG_INFO("切换声卡为{} audiochange", s->session().is_openVoice() ? "大屏" : "电脑");
  });
}

// ---- state refresh ---------------------------------------------------------------------------

void ScreenCastController::changeVoiceUI() {
  const char* key = session().is_openVoice() ? castui::kKeyReceiver : castui::kKeyComputer;
  onMain([k = std::string(key)](CastScreenControls& v) { v.setVoiceLabel(k); });
}

void ScreenCastController::changeVoice() {
  if (!deps_.sound) return;  // not loaded
  if (session().is_openVoice()) {
    // Routing comes before the mute flag: changeVoiceOnNoVoice() acts on the default output
    // device, which this call may just have changed. Muting first would set the flag on the device
    // being left.
    deps_.sound->setOutputDeviceByPivraAudio();
    LOG_INFO("音频切换到大屏");
  } else {
    deps_.sound->setOutputDeviceByBuildIn();
    LOG_INFO("音频切换到电脑");
  }
  changeVoiceOnNoVoice();
  checkVoice();
}

void ScreenCastController::changeVoiceOnNoVoice() {
  // The argument means sound on, not mute on: voiceOn_ true clears the device's mute flag, false
  // sets it.
  const bool on = voiceOn_;
  if (deps_.sound) deps_.sound->setDefaultOutputMuted(on);
  LOG_INFO("设置电脑{}静音成功", on ? "打开" : "关闭");
}

void ScreenCastController::checkVoice() { changeVoiceIconUI(); }

void ScreenCastController::changeVoiceIconUI() {
  const char* image = voiceOn_ ? castui::kImageSound : castui::kImageMuted;
  onMain([i = std::string(image)](CastScreenControls& v) { v.setVoiceIcon(i); });
}

void ScreenCastController::changeVoiceAction() {
  if (deps_.manager) deps_.manager->sendVoiceType(session().is_openVoice());
}

void ScreenCastController::changeFullBtnUI() {
  // Read when the refresh runs, so queued refreshes show the latest state.
  NetServiceInfo* info = &session();
  std::weak_ptr<CastScreenControls> view = view_;
  deps_.mainQueue->async([view, info] {
    auto v = view.lock();
    if (!v) return;
    if (info->castLines() == 1) {
      v->setFullScreenImage(castui::kImageFullDisabled);
    } else {
      v->setFullScreenImage(info->is_fullScreen() ? castui::kImageFullCollapse : castui::kImageFullExpand);
    }
  });
}

void ScreenCastController::changeFullBtnAction() {
  if (deps_.manager) deps_.manager->sendFullScreenType(session().is_fullScreen());
}

void ScreenCastController::changePauseBtnUI(bool paused) {
  // The flag changes at once on the calling thread and the image later on the main queue. Code
  // that decides about the timer must read the flag, not what the button shows.
  playInChangeCastType_ = !paused;
  onMain([paused](CastScreenControls& v) { v.setPauseImage(paused ? castui::kImagePaused : castui::kImagePlaying); });
}

void ScreenCastController::changePauseBtnAction(bool paused) {
  // Without a session manager nothing is sent, but the local capture still pauses or resumes.
  if (!deps_.manager) {
  } else if (paused) {
    deps_.manager->sendPauseCast();
  } else {
    deps_.manager->sendResumeCast();
  }
  castPause(!paused);
}

// Takes the opposite sense to the two methods above: true plays, false pauses. It does not write
// playInChangeCastType_, so callers run changePauseBtnUI() first; a resume held back by a switch
// depends on that flag being set.
void ScreenCastController::castPause(bool play) {
  // Paused, the receiver's pointer is not injected: a press it holds is let go of now.
  if (!play && deps_.pointer) deps_.pointer->releaseHeldPress();
  if (!deps_.capture) return;
  if (!play) {
    deps_.capture->pauseTimer(true);
    return;
  }
  // A resume during a source switch waits for the new source; its completion starts capture.
  if (switching_ || (teardown_ && teardown_->requested())) return;
  deps_.capture->pauseTimer(false);
}

void ScreenCastController::changeCastTypeUI() {
  const CastType type = castType();
  // The application image and text are the defaults, so any type other than desktop or extended
  // screen shows as an application.
  const char* image = castui::kImageApp;
  const char* key = castui::kKeyApp;
  if (type == CastTypeDesktop) {
    image = castui::kImageDesktop;
    key = castui::kKeyDesktop;
  } else if (type == CastTypeExtendedScreen) {
    image = castui::kImageExtended;
    key = castui::kKeyExtended;
  }
  onMain([i = std::string(image), k = std::string(key)](CastScreenControls& v) { v.setCastTypeUI(i, k); });
}

// ---- choosers --------------------------------------------------------------------------------

std::vector<views::ListSelectEntry> ScreenCastController::soundChooserEntries() const {
  const bool receiver = session().is_openVoice();
  // handleSoundChoice() recognises the choice by its translated title, so these entries and that
  // comparison must use the same keys.
  return {
      {localized(castui::kKeyReceiver), std::nullopt, receiver ? "yes" : "no"},
      {localized(castui::kKeyComputer), std::nullopt, receiver ? "no" : "yes"},
  };
}

std::vector<views::ListSelectEntry> ScreenCastController::sourceChooserEntries() const {
  const CastType type = castType();
  // selectWindow() compares these titles with the same translated keys. The application entry has
  // no test of its own there: it is what remains when neither of the other two matches.
  return {
      {localized(castui::kKeyApp), std::string(castui::kImageApp), type == CastTypeAppWindow ? "yes" : "no"},
      {localized(castui::kKeyExtended), std::string(castui::kImageExtended), type == CastTypeExtendedScreen ? "yes" : "no"},
      {localized(castui::kKeyDesktop), std::string(castui::kImageDesktop), type == CastTypeDesktop ? "yes" : "no"},
  };
}

void ScreenCastController::handleSoundChoice(const views::ListSelectEntry& entry) {
  // Any title but the computer's selects the receiver. The session is written first because the
  // three calls below read the choice from it.
  session().setIs_openVoice(entry.title != localized(castui::kKeyComputer));
  LOG_INFO("切换声卡为{} clickVoice", session().is_openVoice() ? "大屏" : "电脑");
  changeVoiceUI();
  changeVoice();
  changeVoiceAction();
}

// Turns the sound on or off without changing where it plays: is_openVoice() stays as it is and
// nothing is sent to the receiver. From on, a click gives voiceOn_ false, the muted icon and a set
// mute flag on the default output.
void ScreenCastController::clickVoiceIcon() {
  voiceOn_ = !voiceOn_;
  if (deps_.capture) deps_.capture->setVoiceOn(voiceOn_);
  changeVoiceIconUI();
  changeVoiceOnNoVoice();
}

// ---- source switch ---------------------------------------------------------------------------

void ScreenCastController::selectWindow(const views::ListSelectEntry& entry) {
  if (teardown_ && teardown_->requested()) return;
  // Raised before the timer stops. An encoder report or a resume arriving in between then leaves
  // capture stopped, instead of restarting it on the old source.
  switching_ = true;
  if (deps_.capture) deps_.capture->stopTimer();
  std::weak_ptr<ScreenCastController> weak = weak_from_this();
  if (!deps_.virtualDisplay) deps_.virtualDisplay = makeVirDisplaySwitch();
  if (entry.title == localized(castui::kKeyDesktop)) {
    // The desktop and the window cast both remove the virtual display first and go on in the
    // bridge's block. Until that block reaches sourceReady(), switching_ stays true and capture
    // stays stopped.
    deps_.virtualDisplay->deleteDisplayWithBlock([weak](const ScreenList&) {
      if (auto s = weak.lock()) s->handleDesktopSourceReady();
    });
  } else if (entry.title == localized(castui::kKeyExtended)) {
    deps_.virtualDisplay->createXXWithSize(1920, 1080, [weak](const ScreenList& screens) {
      if (auto s = weak.lock()) s->handleExtendedSourceReady(screens);
    });
  } else {
    deps_.virtualDisplay->deleteDisplayWithBlock([weak](const ScreenList&) {
      if (auto s = weak.lock()) s->openWindowPickerForSwitch();
    });
  }
}

// The bridge may answer after the cast has ended, hence the first check: it keeps a late answer
// from starting capture again.
void ScreenCastController::sourceReady(CastSource next, std::optional<VideoRect> rect) {
  if (teardown_ && teardown_->requested()) return;
  // Compared before the record is overwritten, as castType() still gives the old source here.
  // Desktop to extended screen drops the parameter sets; one application window to another keeps
  // them.
  if (next.castType != castType() && deps_.capture) deps_.capture->dropParameterSets();
  VideoRect encoderRect;
  {
    std::lock_guard lock(m_);
    // Without a rectangle the previous one stays and is given to the encoder again. It is copied
    // out so the encoder is called without the lock held.
    if (rect) windowRect_ = *rect;
    encoderRect = windowRect_;
  }
  source_->set(std::move(next));
  if (deps_.encoder) {
    // The rectangle and the source record are both in place before the encoder reads its
    // configuration; asked earlier, it would be set up for the old source.
    deps_.encoder->setWindowRect(encoderRect);
    deps_.encoder->getEncoderConfig();
  }
  // Cleared only after the encoder has its new configuration, so reports during that call cannot
  // start the timer early. A cast paused during the switch stays stopped, and a later resume
  // passes castPause() because the flag is down.
  switching_ = false;
  if (playInChangeCastType_ && deps_.capture) deps_.capture->startTimer();
  changeCastTypeUI();
}

void ScreenCastController::handleDesktopSourceReady() {
  session().setExpandScreen(std::string());
  const VideoRect rect = deps_.displays ? deps_.displays->mainScreenFrame() : VideoRect{};
  // Starting from a snapshot carries over the fields not set here, the screen list and the window
  // id among them.
  CastSource next = source_->snapshot();
  next.castType = CastTypeDesktop;
  next.isMainScreen = true;
  sourceReady(std::move(next), rect);
}

void ScreenCastController::handleExtendedSourceReady(const ScreenList& screens) {
  // front() and back() below need at least one entry.
  if (screens.empty()) return;
  // A copy of its own: the connected screen's list stays as it was.
  CastSource next = source_->snapshot();
  next.screens.clear();
  for (const auto& s : screens) next.screens.push_back(s ? std::make_shared<ScreenModel>(*s) : nullptr);
  // With {A, B}, A names the main screen, and B names the extended one and gives the rectangle. A
  // single entry serves as both. Null entries are kept as null, so the positions match the
  // bridge's list.
  const ScreenModelPtr first = next.screens.front();
  const ScreenModelPtr last = next.screens.back();
  const VideoRect rect = (deps_.displays && last) ? deps_.displays->displayBounds(last->displayID) : VideoRect{};
  if (first) session().setMainScreen(first->name);
  if (last) session().setExpandScreen(last->name);
  next.castType = CastTypeExtendedScreen;
  next.isMainScreen = false;
  sourceReady(std::move(next), rect);
}

void ScreenCastController::handleWindowSourceReady(std::optional<int64_t> windowId) {
  session().setExpandScreen(std::string());
  CastSource next = source_->snapshot();
  next.castType = CastTypeAppWindow;
  next.isMainScreen = true;
  // Without an id the snapshot's window stays the source, which is how handleWindowPicked()
  // continues the window cast before.
  if (windowId) next.windowId = *windowId;
  sourceReady(std::move(next), std::nullopt);
}

void ScreenCastController::openWindowPickerForSwitch() {
  std::weak_ptr<ScreenCastController> weak = weak_from_this();
  // The bridge's block need not arrive on the main queue, so the picker is opened through it. The
  // picker's own callback is weak as well: closing it after the controller is gone does nothing.
  onMain([weak](CastScreenControls& v) {
    v.openWindowPicker([weak](const views::AppWindowInfo& record) {
      if (auto s = weak.lock()) s->handleWindowPicked(record);
    });
  });
}

void ScreenCastController::handleWindowPicked(const views::AppWindowInfo& record) {
  if (!record.isEmpty()) {
    handleWindowSourceReady(record.windowId);
    return;
  }
  // No choice: the current source again.
  const CastType type = castType();
  if (type == CastTypeDesktop) {
    selectWindow({localized(castui::kKeyDesktop), std::nullopt, std::nullopt});
  } else if (type == CastTypeExtendedScreen) {
    // The virtual display was removed before the picker opened, so going back to the extended
    // screen means creating it again through the whole switch.
    selectWindow({localized(castui::kKeyExtended), std::nullopt, std::nullopt});
  } else {
    // The window cast before goes on when it is still there; else capture stays stopped until
    // the user chooses a source, and is told why.
    const int64_t id = windowId();
    // An id of 0 counts as no window. Otherwise the window is taken to exist when the provider can
    // still give its image size.
    const bool present = deps_.displays && id != 0 && deps_.displays->windowImageSize(id).has_value();
    if (present) {
      handleWindowSourceReady(std::nullopt);
    } else {
      LOG_INFO("the window {} is gone; capture stays stopped", id);
      onMain([](CastScreenControls& v) { v.showInfo(castui::kKeyWindowGone); });
    }
  }
}

// ---- other controls --------------------------------------------------------------------------

void ScreenCastController::clickFullBtn() {
  std::weak_ptr<ScreenCastController> weak = weak_from_this();
  deps_.mainQueue->async([weak] {
    auto s = weak.lock();
    if (!s) return;
    auto& info = s->session();
    // With a single cast line there is nothing to expand, so the click changes no state and sends
    // nothing.
    if (info.castLines() == 1) return;
    // The state is flipped before both calls because they read it from the session. Flipping
    // inside the queued block makes two quick clicks toggle one after the other.
    info.setIs_fullScreen(!info.is_fullScreen());
    s->changeFullBtnUI();
    s->changeFullBtnAction();
  });
}

void ScreenCastController::clickPauseBtn() {
  // The timer runs: this click pauses; otherwise it resumes. While a switch waits for its new
  // source the timer is stopped for that reason only, so the pause state decides.
  const bool paused = switching_ ? playInChangeCastType_.load() : casting();
  changePauseBtnUI(paused);
  changePauseBtnAction(paused);
}

void ScreenCastController::clickEndBtn() {
  // The receiver is told before the tear-down starts. When the receiver itself ends the cast,
  // handleCastEnded() goes straight to disconnect() and sends nothing back.
  if (deps_.manager) deps_.manager->sendEndAction();
  disconnect();
}

}  // namespace pivra
