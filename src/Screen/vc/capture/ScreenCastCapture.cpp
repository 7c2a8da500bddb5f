/*
 * Turns timer ticks into media packets: a tick on the serial capture queue passes the pacer, grabs
 * a window or a root rectangle, converts it to I420 and hands it to the encoder, whose delegate
 * calls come back here to be framed and sent. Sound runs beside it, from the recorder through AAC
 * to the same framer and sink. tickMutex_ guards the state of a tick, stateMutex_ the timer,
 * observer and gone handler, soundMutex_ the sound queues and recorder. Queued work and callbacks
 * hold weak references, so they do not keep an ended cast alive.
 */
#include "Screen/vc/capture/ScreenCastCapture.h"

#include <string>

#include "Screen/vc/capture/FrameConversion.h"
#include "platform/codec/aac/aac_encoder.h"
#include "platform/defaults/defaults.h"
#include "platform/defaults/setting_keys.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"

namespace pivra {

namespace {

// Fractions are cut toward zero, and a negative size becomes 0, since converting a negative double
// to an unsigned type is undefined: a width of 1919.9 gives 1919, one of -5 gives 0.
x11::GrabRect toGrabRect(const VideoRect& r) {
  return {static_cast<int32_t>(r.x), static_cast<int32_t>(r.y), static_cast<uint32_t>(std::max(r.width, 0.0)),
          static_cast<uint32_t>(std::max(r.height, 0.0))};
}

}  // namespace

// observe() cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns
// the object, and the handlers would then never find it.
std::shared_ptr<ScreenCastCapture> ScreenCastCapture::create(Dependencies deps) {
  std::shared_ptr<ScreenCastCapture> c(new ScreenCastCapture(std::move(deps)));
  c->observe();
  return c;
}

// The later initialisers read deps_, which works because deps_ is declared first. The framer may
// hold a raw this, as it is a member and ends with the object.
ScreenCastCapture::ScreenCastCapture(Dependencies deps)
    : deps_(std::move(deps)),
      framer_([this] { return session().ssrcIntValue(); }, deps_.unixSeconds),
      captureQueue_(dispatch::createSerialQueue("ScreenCast.capture")),
      source_(deps_.encoder ? deps_.encoder->source() : std::make_shared<CastSourceRecord>()) {}

ScreenCastCapture::~ScreenCastCapture() {
  observers_.clear();
  dispatch::TimerPtr t;
  {
    std::lock_guard lock(stateMutex_);
    t = std::move(timer_);
  }
  // Cancelled outside stateMutex_, so no foreign code runs under the lock; the recorder below is
  // handled alike.
  if (t) t->cancel();
  audio::SoundCapturePtr sound;
  {
    std::lock_guard lock(soundMutex_);
    sound = std::move(soundCapture_);
  }
  if (sound) sound->stop();
  // Read without tickMutex_: a tick from the timer holds a strong reference, so none can be
  // running here.
  if (heldWindow_ && deps_.grabber) deps_.grabber->holdWindow(0);
}

void ScreenCastCapture::observe() {
  auto& center = notify::NotificationCenter::defaultCenter();
  std::weak_ptr<ScreenCastCapture> weak = weak_from_this();
  for (int level = 1; level <= 5; ++level) {
    observers_.push_back(center.addObserver("SOCKETLEVEL" + std::to_string(level), [weak, level](const notify::Notification&) {
      // Level 5 sets the flag and levels 1 to 4 clear it, so the last level posted wins: 5
      // followed by 3 lets ticks run again.
      if (auto self = weak.lock()) self->ftpDown_ = level == 5;
    }));
  }
  // Posted at each attempt to connect the media channel again.
  observers_.push_back(center.addObserver("TCPDeConnected", [weak](const notify::Notification&) {
    // Only raises the flag; videoEncoderVideoFrameKeyFrame lowers it once a key picture can go
    // out.
    if (auto self = weak.lock()) self->awaitKeyPicture_ = true;
  }));
}

NetServiceInfo& ScreenCastCapture::session() const {
  return deps_.session ? *deps_.session : NetServiceInfo::sharedManager();
}

std::optional<std::string> ScreenCastCapture::networkMode() const {
  if (deps_.networkMode) return deps_.networkMode();
  return defaults::Defaults::standard().stringForKey(defaults::kNetworkModeKey);
}

// ---- what is cast ----------------------------------------------------------------------------

CastSourceRecordPtr ScreenCastCapture::source() const { return source_.load(); }

void ScreenCastCapture::useSource(CastSourceRecordPtr source) {
  // A null record is ignored, because the tick calls snapshot() on the source without a check.
  if (source) source_.store(std::move(source));
}

void ScreenCastCapture::setVoiceOn(bool on) { voiceOn_ = on; }
bool ScreenCastCapture::voiceOn() const { return voiceOn_.load(); }
void ScreenCastCapture::setIs_stream(bool on) { isStream_ = on; }
void ScreenCastCapture::setTcpConnected(bool on) { tcpConnected_ = on; }

void ScreenCastCapture::setObserver(std::shared_ptr<CaptureObserver> observer) {
  std::lock_guard lock(stateMutex_);
  observer_ = std::move(observer);
}

// ---- capture timer ---------------------------------------------------------------------------

void ScreenCastCapture::startTimer() {
  stopTimer();
  casting_ = true;
  if (deps_.encoder) deps_.encoder->setCasting(true);
  session().setCasting(true);
  {
    std::lock_guard lock(tickMutex_);
    // Under tickMutex_, because a tick of the previous timer may still be using the pacer.
    pacer_.restart();
  }
  std::weak_ptr<ScreenCastCapture> weak = weak_from_this();
  dispatch::TimerPtr t = dispatch::createTimer(captureQueue_);
  t->setEventHandler([weak] {
    auto self = weak.lock();
    if (!self || self->ftpDown_.load()) return;
    self->captureWindowImageFrame();
  });
  // At the default interval about ten ticks fall to one picture at 30 fps (300 / 30), and the
  // pacer chooses which of them grabs.
  t->setTimer(dispatch::Duration::zero(), deps_.tickInterval);
  // This number is only logged, with an unset mode giving 25; the pacing itself uses fps().
  LOG_INFO("{}", networkMode() == std::optional<std::string>("1") ? 30 : 25);
  dispatch::TimerPtr old;
  {
    std::lock_guard lock(stateMutex_);
    old = std::move(timer_);
    timer_ = t;
  }
  // Another startTimer may have raced this one; only one timer survives.
  if (old) old->cancel();
  // Resumed only once timer_ holds it, so that no tick comes from a timer stopTimer() could not
  // reach.
  t->resume();
}

// Does not itself wait for a tick that is running, so a caller must not take its return as the end
// of the last picture.
void ScreenCastCapture::stopTimer() {
  dispatch::TimerPtr t;
  {
    std::lock_guard lock(stateMutex_);
    t = std::move(timer_);
  }
  if (t) t->cancel();
  casting_ = false;
  if (deps_.encoder) deps_.encoder->setCasting(false);
  session().setCasting(false);
}

// A pause drops the timer instead of suspending it, so resuming takes the whole start path with a
// restarted pacer.
void ScreenCastCapture::pauseTimer(bool pause) {
  if (pause) {
    stopTimer();
  } else {
    startTimer();
  }
}

void ScreenCastCapture::handleEncoderAvailability(bool canUse) {
  encoderCanUse_ = canUse;
  // setTcpConnected and setIs_stream only store their flags; the timer follows them at the next
  // availability report.
  if (tcpConnected_.load() && isStream_.load()) {
    startTimer();
  } else {
    stopTimer();
  }
}

// Asked again at every paced tick, so a new encoder configuration changes the pace without a timer
// restart. 30 stands in while there is no encoder or configuration.
uint64_t ScreenCastCapture::fps() const {
  if (!deps_.encoder) return 30;
  auto cfg = deps_.encoder->h264Encoder()->configuration();
  return cfg ? cfg->fps() : 30;
}

void ScreenCastCapture::captureWindowImageFrame() {
  // Held for the whole tick, since a direct call or startTimer() may come from another thread.
  std::lock_guard tickLock(tickMutex_);
  CaptureFrameTimes times;
  times.tick = dispatch::now();
  std::optional<int64_t> ended;
  const CapturePacer::Decision d =
      deps_.pacing ? pacer_.tick(times.tick, fps(), session().castLines(), &ended) : CapturePacer::Decision::Take;
  if (ended) LOG_INFO("性能测试 采集 fps:{}", *ended);
  if (d != CapturePacer::Decision::Take) return;

  std::shared_ptr<CaptureObserver> observer;
  {
    // Copied so that the callback runs without the lock and the observer outlives a replacement
    // made during this tick.
    std::lock_guard lock(stateMutex_);
    observer = observer_;
  }
  // One snapshot serves the whole tick, so a source switch midway cannot pair the old window with
  // the new screens.
  const CastSource cast = source()->snapshot();
  if (!deps_.grabber || !deps_.displays) return;
  VideoRect first, bounds;
  if (!cast.screens.empty() && cast.screens.front()) first = deps_.displays->displayBounds(cast.screens.front()->displayID);
  if (const ScreenModelPtr captured = cast.capturedScreen()) {
    bounds = cast.isMainScreen ? first : deps_.displays->displayBounds(captured->displayID);
  }
  const bool appWindow = cast.isAppWindow();

  const int64_t windowId = cast.windowId;
  // An id outside 1 to UINT32_MAX becomes 0 rather than being cut to 32 bits, where 4294967297
  // would turn into window 1. With 0 nothing is grabbed and the tick ends in noPicture(0).
  const uint32_t window = appWindow && windowId > 0 && windowId <= UINT32_MAX ? static_cast<uint32_t>(windowId) : 0;
  // Only the window itself reaches the receiver, not what lies over it; another source lets
  // it go.
  holdWindow(window);
  std::optional<x11::GrabbedImage> image;
  if (appWindow) {
    if (window) image = deps_.grabber->grabWindow(window);
  } else {
    image = deps_.grabber->grabRootRect(toGrabRect(bounds));
  }
  const dispatch::TimePoint grabbed = dispatch::now();
  times.grab = grabbed - times.tick;
  if (!image) {
    noPicture(appWindow ? window : 0);
    return;
  }
  // Forgetting the reason lets the next failure be logged again, even one of the same kind.
  noPicture_ = NoPicture::None;
  // Applies to window casts too: a first screen without a size, as X11CastDisplays reports for an
  // unknown display, drops the picture.
  if (first.width <= 0 || first.height <= 0) return;

  bool ok = false;
  dispatch::TimePoint converted = grabbed;
  if (appWindow) {
    const VideoRect main = deps_.displays->mainScreenFrame();
    ok = windowCanvasFromImage(*image, static_cast<int>(main.width), static_cast<int>(main.height), picture_);
    converted = dispatch::now();
  } else {
    x11::GrabRect s = toGrabRect(bounds);
    // The grab is clipped to the root; the pointer is placed on what was grabbed.
    if (auto root = deps_.grabber->rootSize()) {
      if (auto c = x11::clipToRoot(s, *root)) s = *c;
    }
    // An unset networkMode counts as weak here, so the pointer then stays for 75 pictures.
    times.pointerDrawn = pointer_.makeMouseWithPoint(deps_.grabber->cursorImage(), *image, s,
                                                     networkMode() != std::optional<std::string>("1"));
    const dispatch::TimePoint drawn = dispatch::now();
    times.pointer = drawn - grabbed;
    ok = pixelBufferFromImage(*image, picture_);
    converted = dispatch::now();
    times.convert = converted - drawn;
  }
  // No pointer is drawn for a window, so its conversion time starts right at the grab.
  if (appWindow) times.convert = converted - grabbed;
  if (!ok || !deps_.encoder) return;
  // The time stamp is that of the tick, so a slow grab or conversion does not shift it; a tick at
  // 1.5 s gives 1500.
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(times.tick).count());
  // The encoder hands its output back on this thread, so the delegate methods below run inside
  // this call with tickMutex_ held. They must not lock it again, as std::mutex is not recursive.
  deps_.encoder->h264Encoder()->encodeNewVideoData(picture_.view(), ms);
  ++framesSubmitted_;
  times.encode = dispatch::now() - converted;
  if (observer) observer->captureFrameEncoded(times);
}

void ScreenCastCapture::noPicture(uint32_t window) {
  // Window 0 skips the query and counts as shown, so it ends as a null image in the log.
  const x11::WindowPresence presence = window ? deps_.grabber->windowPresence(window) : x11::WindowPresence::Shown;
  if (presence == x11::WindowPresence::Gone) {
    // Later ticks may still find the same window gone; remembering its id keeps the handler to one
    // call.
    if (goneReported_ == window) return;
    goneReported_ = window;
    LOG_INFO("the window cast ({}) is gone", window);
    std::function<void(uint32_t)> gone;
    {
      std::lock_guard lock(stateMutex_);
      gone = windowGone_;
    }
    // Called without stateMutex_, so the handler may use stopTimer(). tickMutex_ is still held, so
    // it must not call startTimer() directly, which locks it.
    if (gone) gone(window);
    return;
  }
  const NoPicture why = presence == x11::WindowPresence::Hidden ? NoPicture::Hidden : NoPicture::Null;
  // Only a change of reason is logged: hidden, hidden, null gives two lines.
  if (why == noPicture_) return;
  noPicture_ = why;
  if (why == NoPicture::Hidden) {
    LOG_INFO("the window cast ({}) is minimised or unmapped: the receiver keeps the last picture", window);
  } else {
    LOG_INFO("window image is null");
  }
}

void ScreenCastCapture::setWindowGoneHandler(std::function<void(uint32_t window)> gone) {
  std::lock_guard lock(stateMutex_);
  windowGone_ = std::move(gone);
}

void ScreenCastCapture::holdWindow(uint32_t window) {
  // Ticks ask for the same window again and again; only a change reaches the grabber.
  if (window == heldWindow_ || !deps_.grabber) return;
  deps_.grabber->holdWindow(window);
  heldWindow_ = window;
}

void ScreenCastCapture::releaseWindow() {
  std::weak_ptr<ScreenCastCapture> weak = weak_from_this();
  // Queued behind a running tick. Stop the timer first, or a later tick of the same window would
  // hold it again.
  captureQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard tickLock(self->tickMutex_);
    self->holdWindow(0);
  });
}

// ---- pictures out ----------------------------------------------------------------------------

void ScreenCastCapture::send(Bytes packet) {
  if (deps_.sink) deps_.sink->sendPacket(std::move(packet));
}

// Sends the pair at once and keeps it, so that videoEncoderVideoFrameKeyFrame can repeat it ahead
// of later key pictures.
void ScreenCastCapture::videoEncoderVideoSpsVideoPps(HardwareVideoEncoder&, const Bytes& sps, const Bytes& pps) {
  LOG_INFO("--- 发送sps和pps ---{}--{}", sps.size(), pps.size());
  // Always the newest pair: after a rebuild at another size the old pair would describe the
  // wrong picture.
  sets_.replace(sps, pps);
  const codec::ParameterSets stored = sets_.snapshot();
  send(framer_.addRTSPHeaderVideo(stored.sps, true));
  send(framer_.addRTSPHeaderVideo(stored.pps, true));
}

void ScreenCastCapture::videoEncoderVideoFrameKeyFrame(HardwareVideoEncoder& encoder, const VideoFrame& frame,
                                                       bool keyFrame) {
  if (awaitKeyPicture_) {
    // A new media connection starts with a key picture and its parameter sets: a picture that
    // refers to earlier ones would not decode there. Until the channel is up and a key
    // picture begins, pictures are not sent; once it is up, the next picture is asked to be one.
    const bool up = deps_.sink && deps_.sink->isConnected();
    // A key picture has to be caught at its first unit. If the channel comes up between its first
    // and second unit, the second is dropped without a request, and the next unit of an ordinary
    // picture asks for a new key picture.
    if (!(up && keyFrame && frame.firstInAccessUnit)) {
      if (up && !keyFrame) encoder.requestKeyFrame();
      return;
    }
    awaitKeyPicture_ = false;
  }
  // The unit is framed first, so its counter value is below that of the sets sent before it.
  Bytes packet = framer_.addRTSPHeaderVideo(frame.data, true);
  if (keyFrame && frame.firstInAccessUnit) {
    const codec::ParameterSets stored = sets_.snapshot();
    // After dropParameterSets() the store may be incomplete; the unit then goes out alone.
    if (stored.complete()) {
      send(framer_.addRTSPHeaderVideo(stored.sps, true));
      send(framer_.addRTSPHeaderVideo(stored.pps, true));
    }
  }
  send(std::move(packet));
}

// ---- sound -----------------------------------------------------------------------------------

void ScreenCastCapture::initOutputQueue() {
  dispatch::QueuePtr session;
  {
    std::lock_guard lock(soundMutex_);
    // Repeated calls reuse the queues, so set-up and stop jobs stay in one order.
    if (!sessionQueue_) sessionQueue_ = dispatch::createSerialQueue("dm.sessionQueue.com");
    if (!audioOutputQueue_) audioOutputQueue_ = dispatch::createSerialQueue("dm.audioOutputQueue.com");
    session = sessionQueue_;
  }
  if (!deps_.sound) return;
  std::weak_ptr<ScreenCastCapture> weak = weak_from_this();
  session->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    dispatch::QueuePtr out;
    {
      std::lock_guard lock(self->soundMutex_);
      // Set-up jobs run one after another on this serial queue, so two of them cannot both pass
      // this test and start two recorders.
      if (self->soundCapture_) return;
      out = self->audioOutputQueue_;
    }
    audio::SoundCapturePtr capture =
        self->deps_.makeSoundCapture ? self->deps_.makeSoundCapture(out) : audio::createPulseSoundCapture(out);
    if (!capture) return;
    std::weak_ptr<ScreenCastCapture> w = self;
    // The recorder belongs to this object; a strong reference in its callback would form a cycle,
    // and the destructor would not run.
    const bool started = capture->start([w](std::vector<int16_t> samples) {
      if (auto s = w.lock()) s->captureOutput(std::move(samples));
    });
    if (!started) {
      LOG_INFO("no sound input; the cast goes on without sound");
      return;
    }
    std::lock_guard lock(self->soundMutex_);
    // Stored only after a successful start, so after a failure another initOutputQueue() can try
    // again.
    self->soundCapture_ = std::move(capture);
  });
}

void ScreenCastCapture::stopSoundCapture() {
  dispatch::QueuePtr session;
  {
    std::lock_guard lock(soundMutex_);
    session = sessionQueue_;
  }
  std::weak_ptr<ScreenCastCapture> weak = weak_from_this();
  auto stop = [weak] {
    auto self = weak.lock();
    if (!self) return;
    audio::SoundCapturePtr capture;
    {
      std::lock_guard lock(self->soundMutex_);
      capture = std::move(self->soundCapture_);
    }
    if (capture) capture->stop();
  };
  if (session) {
    // Going through the session queue puts the stop behind a set-up queued earlier; run directly,
    // it could find no recorder yet and leave the one being started running. Without a queue no
    // set-up was requested, so the direct call suffices.
    session->async(stop);
  } else {
    stop();
  }
}

void ScreenCastCapture::waitForSoundSetUp() {
  dispatch::QueuePtr session;
  {
    std::lock_guard lock(soundMutex_);
    session = sessionQueue_;
  }
  // The queue is serial, so the empty block runs only after the jobs queued before it.
  if (session) session->sync([] {});
}

void ScreenCastCapture::captureOutput(std::vector<int16_t> samples) {
  // Checked before encoding, so muted or paused sound is discarded and the encoder is not opened
  // until a block counts.
  if (!isStream_.load() || !voiceOn_.load() || !casting_.load()) return;
  if (!aac_) {
    if (aacUnavailable_) return;
    aac_ = codec::AacEncoder::open();
    if (!aac_) {
      LOG_WARN("no AAC encoder; the cast goes on without sound");
      // Stays set for the life of the object, so a failed open is neither retried nor logged for
      // every block.
      aacUnavailable_ = true;
      return;
    }
  }
  std::vector<Bytes> units;
  if (aac_->encode(samples, units) < 0) {
    LOG_WARN("AAC encoding failed; the encoder starts again");
    // The next block opens a new encoder; units produced before the error are still sent below.
    aac_.reset();
  }
  for (const Bytes& u : units) send(framer_.addRTSPHeaderVideo(u, false));
}

}  // namespace pivra
