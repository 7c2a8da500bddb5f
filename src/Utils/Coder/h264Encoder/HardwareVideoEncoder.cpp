/*
 * Feeds pictures to one H.264 codec session and passes the NAL units on, while the session can be
 * closed and rebuilt underneath. encodeNewVideoData applies pending requests and encodes under
 * sessionMutex_, then deliver updates the shared parameter sets and calls the delegate with that
 * lock released. An encode error leads to resetCompressionSession, which drains and closes the
 * session and schedules makeEncoder; until that succeeds hasSession_ is false and pictures are
 * dropped. Configuration and callbacks sit behind configMutex_ and are copied out before use, so a
 * callback may call back into the encoder.
 */
#include "Utils/Coder/h264Encoder/HardwareVideoEncoder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"

namespace pivra {

namespace {

// The order carries meaning: changeFPS takes index + 1 as the level and then indexes kLevelFactors
// with level - 1.
constexpr std::array<const char*, 5> kLevelNames = {"SOCKETLEVEL1", "SOCKETLEVEL2", "SOCKETLEVEL3", "SOCKETLEVEL4",
                                                    "SOCKETLEVEL5"};
// Share of the base rate per send-buffer level (level 5 keeps the rate).
constexpr std::array<double, 4> kLevelFactors = {1.0, 0.6, 0.4, 0.2};

constexpr std::array<const char*, 10> kPresets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                  "medium",    "slow",      "slower",   "veryslow", "placebo"};
// preset() falls back to this without checking again, so it has to be one of kPresets.
constexpr const char* kDefaultPreset = "superfast";

// Average rate r with a data-rate limit of 1.5 r per second.
codec::H264RateControl rateFor(double bitsPerSecond) {
  double r = std::max(bitsPerSecond, 0.0);
  // The limit is computed from the untruncated r: a base of 7,776,000 bit/s divided by 0.7 gives
  // 11,108,571 with a limit of 16,662,857.
  return {static_cast<int64_t>(r), static_cast<int64_t>(r * 1.5), static_cast<int64_t>(r * 1.5)};
}

// Capture times are kept only for pictures still inside the codec; this bounds the map should a
// codec drop pictures.
constexpr size_t kMaxPendingTimes = 64;

}  // namespace

std::shared_ptr<HardwareVideoEncoder> HardwareVideoEncoder::initWithVideoStreamConfiguration(
    LiveVideoConfigurationPtr configuration, Options options) {
  std::shared_ptr<HardwareVideoEncoder> e(new HardwareVideoEncoder(std::move(configuration), std::move(options)));
  // Separate from the constructor because weak_from_this is empty until a shared_ptr owns the
  // object.
  e->observe();
  return e;
}

HardwareVideoEncoder::HardwareVideoEncoder(LiveVideoConfigurationPtr configuration, Options options)
    : options_(std::move(options)), configuration_(std::move(configuration)) {}

// The session is released without a flush, so pictures still inside the codec are not delivered;
// stopEncoder is the way to get them out.
HardwareVideoEncoder::~HardwareVideoEncoder() {
  observers_.clear();
  std::lock_guard lock(sessionMutex_);
  session_.reset();
}

void HardwareVideoEncoder::observe() {
  auto& center = notify::NotificationCenter::defaultCenter();
  // A strong pointer here would let the notification center keep the encoder alive, since the
  // tokens are held by the encoder itself.
  std::weak_ptr<HardwareVideoEncoder> weak = weak_from_this();
  observers_.push_back(center.addObserver("TCPDeConnected", [weak](const notify::Notification&) {
    if (auto self = weak.lock()) self->tcpDeConnected();
  }));
  for (const char* name : kLevelNames) {
    observers_.push_back(center.addObserver(name, [weak](const notify::Notification& n) {
      if (auto self = weak.lock()) self->changeFPS(n.name);
    }));
  }
}

void HardwareVideoEncoder::setDelegate(std::weak_ptr<VideoEncodingDelegate> delegate) {
  std::lock_guard lock(configMutex_);
  delegate_ = std::move(delegate);
}

void HardwareVideoEncoder::setConfiguration(LiveVideoConfigurationPtr configuration) {
  std::lock_guard lock(configMutex_);
  configuration_ = std::move(configuration);
}

LiveVideoConfigurationPtr HardwareVideoEncoder::configuration() const {
  std::lock_guard lock(configMutex_);
  return configuration_;
}

void HardwareVideoEncoder::setReturnReCount(std::function<void()> block) {
  std::lock_guard lock(configMutex_);
  returnReCount_ = std::move(block);
}

void HardwareVideoEncoder::setEncoderCanUse(std::function<void(bool)> block) {
  std::lock_guard lock(configMutex_);
  encoderCanUse_ = std::move(block);
}

std::shared_ptr<VideoEncodingDelegate> HardwareVideoEncoder::delegate() const {
  std::lock_guard lock(configMutex_);
  // The returned shared_ptr keeps the delegate alive for as long as the caller is delivering to
  // it.
  return delegate_.lock();
}

std::string HardwareVideoEncoder::preset() const {
  std::string p = options_.preset;
  if (p.empty()) p = defaults::Defaults::standard().stringForKey("x264Preset").value_or(kDefaultPreset);
  if (std::find_if(kPresets.begin(), kPresets.end(), [&](const char* k) { return p == k; }) == kPresets.end()) {
    LOG_WARN("unknown encoder preset \"{}\", using {}", p, kDefaultPreset);
    p = kDefaultPreset;
  }
  return p;
}

void HardwareVideoEncoder::reconnectEncoder() {
  std::function<void(bool)> canUse;
  {
    std::lock_guard lock(configMutex_);
    canUse = encoderCanUse_;
  }
  // Called after configMutex_ is released; the mutex is not recursive, so a block that calls a
  // setter would otherwise deadlock.
  if (canUse) canUse(false);
  resetCompressionSession();
}

// Moves everything the old session still owes into the three out-parameters, for the caller to
// deliver once the lock is released. Without a session they stay untouched, and deliver then
// returns on the empty list.
void HardwareVideoEncoder::closeSession(std::vector<codec::EncodedAccessUnit>& drained, codec::ParameterSets& sets,
                                        std::map<int64_t, uint64_t>& times) {
  std::lock_guard lock(sessionMutex_);
  if (!session_) return;
  // The flush and the parameter sets must both be taken before the session is destroyed.
  session_->flush(drained);
  sets = session_->parameterSets();
  // The drained pictures still need their capture times, so the whole map goes along with them.
  times.swap(captureTimes_);
  session_.reset();
  captureTimes_.clear();
  hasSession_ = false;
}

void HardwareVideoEncoder::resetCompressionSession() {
  if (stopped_.load()) return;
  // Only the first caller gets past this; the flag stays set through the delay and the rebuild, so
  // a burst of errors causes one rebuild.
  if (inResetting_.exchange(true)) return;
  std::function<void()> reCount;
  {
    std::lock_guard lock(configMutex_);
    reCount = returnReCount_;
  }
  if (reCount) reCount();
  // With the SPS gone, storeIfEmpty accepts the next complete pair, so it is announced even if the
  // codec does not flag it as changed.
  sets_.dropSps();

  std::vector<codec::EncodedAccessUnit> drained;
  codec::ParameterSets sets;
  std::map<int64_t, uint64_t> times;
  closeSession(drained, sets, times);
  deliver(drained, sets, times);
  LOG_INFO("编码器初始化开始");

  std::weak_ptr<HardwareVideoEncoder> weak = weak_from_this();
  // The weak pointer lets the encoder be released during the delay, in which case no rebuild
  // happens.
  dispatch::mainQueue()->asyncAfter(options_.rebuildDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // A raw pointer is enough: the block in makeEncoder that runs this completion holds a
    // shared_ptr to the encoder.
    HardwareVideoEncoder* raw = self.get();
    self->makeEncoder([raw](bool ok, int status) {
      // A stop while the rebuild ran keeps the encoder in its stopped state.
      if (!raw->stopped_.load()) raw->inResetting_ = false;
      if (ok) {
        LOG_INFO("编码器初始化成功");
      } else {
        LOG_INFO("编码器初始化失败 error:{}", status);
      }
      std::function<void(bool)> canUse;
      {
        std::lock_guard lock(raw->configMutex_);
        canUse = raw->encoderCanUse_;
      }
      if (canUse) canUse(ok);
    });
  });
}

void HardwareVideoEncoder::makeEncoder(std::function<void(bool ok, int status)> completion) {
  dispatch::QueuePtr queue = dispatch::globalQueue();
  {
    std::lock_guard lock(configMutex_);
    // Recorded at the first build request; stopEncoder reads a null queue as "no session was ever
    // asked for".
    if (!sessionQueue_) sessionQueue_ = queue;
  }
  auto self = shared_from_this();
  queue->async([self, completion = std::move(completion)] {
    auto report = [&](bool ok, int status) {
      if (completion) completion(ok, status);
    };
    // Tested when the block runs, not when it is queued, so a stop in between still cancels the
    // build.
    if (self->stopped_.load()) {
      report(false, -ECANCELED);
      return;
    }
    // One snapshot serves the whole build; a configuration set later counts from the next build
    // on.
    LiveVideoConfigurationPtr cfg = self->configuration();
    if (!cfg) {
      report(false, -EINVAL);
      return;
    }
    // Read once, because fps and bps can change between reads; the frame rate and the key-frame
    // interval must come from the same value.
    const uint64_t fps = cfg->fps();
    const uint64_t bps = cfg->bps();
    codec::H264EncoderSettings s;
    s.width = cfg->pictureWidth();
    s.height = cfg->pictureHeight();
    s.fps = static_cast<int>(fps);
    // Two seconds of pictures: 50 at 25 fps, 60 at 30 fps.
    s.keyFrameInterval = static_cast<int>(fps * 2);
    // A new session starts above the base rate; the first level notification lowers it.
    s.rate = rateFor(static_cast<double>(bps) / 0.7);
    s.preset = self->preset();
    s.threads = self->options_.threads;
    s.backend = self->options_.backend;

    // Opened before the old session is closed, so a failed open leaves an existing session
    // running.
    codec::H264OpenResult opened = self->options_.open ? self->options_.open(s) : codec::openH264Encoder(s);
    if (!opened.encoder) {
      LOG_ERROR("H.264 encoder {}x{} did not open: {}", s.width, s.height, opened.reason);
      // Status 0 means success to the completion, so a failure that carries no error code is
      // reported as -EINVAL.
      report(false, opened.error != 0 ? opened.error : -EINVAL);
      return;
    }
    // Taken now because the encoder is moved into session_ before the log line uses the name.
    const std::string name = opened.encoder->name();
    std::vector<codec::EncodedAccessUnit> drained;
    codec::ParameterSets oldSets;
    std::map<int64_t, uint64_t> oldTimes;
    self->closeSession(drained, oldSets, oldTimes);
    self->deliver(drained, oldSets, oldTimes);
    {
      // Session, scaling buffer and capture times change under one lock, so a picture never meets
      // the new session with a buffer of the old size.
      std::lock_guard lock(self->sessionMutex_);
      self->session_ = std::move(opened.encoder);
      self->scaled_ = codec::I420Buffer(s.width, s.height);
      self->captureTimes_.clear();
      // A level change meant for the previous session is discarded.
      self->pendingRate_ = -1;
      self->hasSession_ = true;
    }
    const VideoSize ws = cfg->windowSize();
    const VideoSize cs = cfg->capSize();
    LOG_INFO("初始化编码器 尺寸:{:f}/{:f} 视频尺寸:{:f}/{:f}  码率:{}  最大关键帧间隔:{}  关键帧间隔:{}  帧率:{}  平均码率:{} {}",
             ws.width, ws.height, cs.width, cs.height, bps, fps * 2, 3, fps, bps, name);
    report(true, 0);
  });
}

void HardwareVideoEncoder::encodeNewVideoData(const codec::I420View& pixelBuffer, uint64_t timeStamp) {
  // Counted before the session check, so dropped pictures use up a number too and pts keeps rising
  // across sessions.
  const int64_t pts = ++frameCount_;
  if (!hasSession_.load()) return;

  std::vector<codec::EncodedAccessUnit> units;
  codec::ParameterSets sessionSets;
  std::map<int64_t, uint64_t> times;
  int status = 0;
  {
    std::lock_guard lock(sessionMutex_);
    // Checked again under the lock, since the session may have been closed after the test of
    // hasSession_.
    if (!session_) return;
    // The exchange takes each request once; of several level changes since the last picture, only
    // the latest is applied.
    double rate = pendingRate_.exchange(-1);
    if (rate >= 0) session_->setRateControl(rateFor(rate));
    if (keyFrameRequested_.exchange(false)) session_->requestKeyFrame();

    codec::I420View picture = pixelBuffer;
    if (picture.width != scaled_.width() || picture.height != scaled_.height()) {
      // A picture that cannot be scaled is dropped before its capture time is recorded.
      if (!codec::scaleI420(pixelBuffer, scaled_)) return;
      picture = scaled_.view();
    }
    // Keyed by pts because the codec may return a picture in a later call. When a 65th entry is
    // added, the lowest pts is erased, and that picture would go out with timestamp 0.
    captureTimes_[pts] = timeStamp;
    while (captureTimes_.size() > kMaxPendingTimes) captureTimes_.erase(captureTimes_.begin());
    status = session_->encode(picture, pts, units);
    sessionSets = session_->parameterSets();
    // Only the times of pictures that came out are taken; the others stay for later calls.
    for (const auto& au : units) {
      auto it = captureTimes_.find(au.pts);
      if (it != captureTimes_.end()) {
        times.insert(*it);
        captureTimes_.erase(it);
      }
    }
  }
  // Runs unlocked, so the delegate may call sessionRateControl or encoderName, which take
  // sessionMutex_.
  deliver(units, sessionSets, times);
  // Handled after delivery, so finished units go out ahead of those the reset drains; the reset
  // also needs sessionMutex_ to be free.
  if (status != 0) {
    LOG_INFO("status != noErr, {}", status);
    resetCompressionSession();
  }
}

void HardwareVideoEncoder::deliver(std::vector<codec::EncodedAccessUnit>& units,
                                   const codec::ParameterSets& sessionSets, std::map<int64_t, uint64_t>& times) {
  if (units.empty()) return;
  auto target = delegate();
  for (auto& au : units) {
    const bool key = au.keyFrame;
    if (key && sessionSets.complete()) {
      bool fresh = false;
      if (au.parameterSetsChanged) {
        sets_.replace(sessionSets.sps, sessionSets.pps);
        fresh = true;
      } else {
        // Covers a store emptied by a reconnect or a reset: the codec reports no change, yet the
        // pair counts as fresh and is announced again.
        fresh = sets_.storeIfEmpty(sessionSets.sps, sessionSets.pps);
      }
      if (fresh && target) target->videoEncoderVideoSpsVideoPps(*this, sessionSets.sps, sessionSets.pps);
    }
    // Taken after the store was updated, so a key picture carries its own pair and later pictures
    // carry the last one stored.
    codec::ParameterSets stored = sets_.snapshot();
    auto t = times.find(au.pts);
    const uint64_t timestamp = t != times.end() ? t->second : 0;
    for (size_t i = 0; i < au.nalUnits.size(); ++i) {
      if (au.nalUnits[i].empty()) continue;
      VideoFrame frame;
      frame.timestamp = timestamp;
      // Moves the bytes out, so the caller's units are used up after this call.
      frame.data = std::move(au.nalUnits[i]);
      frame.isKeyFrame = key;
      frame.sps = stored.sps;
      frame.pps = stored.pps;
      frame.firstInAccessUnit = i == 0;
      if (target) target->videoEncoderVideoFrameKeyFrame(*this, frame, key);
    }
  }
}

void HardwareVideoEncoder::stopEncoder() {
  // Set before the queue is read, so builds and resets that begin from here on see the stop.
  stopped_ = true;
  dispatch::QueuePtr queue;
  {
    std::lock_guard lock(configMutex_);
    queue = sessionQueue_;
  }
  if (!queue) return;
  // Needs a living shared_ptr owner, so this method cannot be called from the destructor.
  auto self = shared_from_this();
  queue->async([self] {
    if (!self->hasSession_.load()) return;
    // Left set for good, which marks the stopped state.
    self->inResetting_ = true;
    std::vector<codec::EncodedAccessUnit> drained;
    codec::ParameterSets sets;
    std::map<int64_t, uint64_t> times;
    self->closeSession(drained, sets, times);
    self->deliver(drained, sets, times);
    LOG_INFO("---- 停止编码 ----");
  });
}

// Changes the bit rate only, not the frame rate. With a base of 7,776,000 bit/s, SOCKETLEVEL1
// gives 5,443,200 and SOCKETLEVEL3 gives 2,177,280. An unknown name leaves level at 0 and is
// ignored.
void HardwareVideoEncoder::changeFPS(const std::string& notificationName) {
  size_t level = 0;
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (notificationName == kLevelNames[i]) level = i + 1;
  }
  if (level == 0 || level > kLevelFactors.size()) return;  // level 5 keeps the rate
  if (!hasSession_.load()) return;
  LiveVideoConfigurationPtr cfg = configuration();
  if (!cfg) return;
  // Stored here, applied on the encoding thread before the next picture goes in.
  pendingRate_ = static_cast<double>(cfg->bps()) * 0.7 * kLevelFactors[level - 1];
}

void HardwareVideoEncoder::tcpDeConnected() {
  // The new connection has carried nothing yet: the pictures it gets must not refer to
  // parameter sets or pictures that went over the old one.
  sets_.drop();
  // Parameter sets are announced only with a key picture; without this request the new connection
  // could wait a full key-frame interval.
  requestKeyFrame();
}

void HardwareVideoEncoder::requestKeyFrame() { keyFrameRequested_ = true; }

std::optional<codec::H264RateControl> HardwareVideoEncoder::sessionRateControl() const {
  // Waits while a picture is being encoded, as do the two readers below.
  std::lock_guard lock(sessionMutex_);
  if (!session_) return std::nullopt;
  return session_->rateControl();
}

std::optional<codec::H264EncoderSettings> HardwareVideoEncoder::sessionSettings() const {
  std::lock_guard lock(sessionMutex_);
  if (!session_) return std::nullopt;
  return session_->settings();
}

std::string HardwareVideoEncoder::encoderName() const {
  std::lock_guard lock(sessionMutex_);
  return session_ ? session_->name() : std::string();
}

}  // namespace pivra
