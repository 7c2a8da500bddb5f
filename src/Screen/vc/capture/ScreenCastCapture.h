#pragma once
// The casting screen's capture pipeline without Qt: the capture timer, one grab per paced tick
// (desktop, a chosen display, or one application window), the pointer drawn in, BGRX to I420,
// the H.264 encoder's delegate that frames every parameter set and NAL unit, and the sound
// (default input -> AAC -> one packet per access unit). Every packet goes to a MediaPacketSink.
// When the media channel connects again ("TCPDeConnected"), no picture goes out before a key
// picture with its parameter sets on the new connection.
//
// The Qt casting screen owns one ScreenCastCapture per cast together with the
// ScreenCastEncoderConfig that owns the encoder, and wires them:
//
//   auto encoderConfig = std::make_shared<ScreenCastEncoderConfig>(deps);
//   auto capture = ScreenCastCapture::create({.encoder = encoderConfig, .grabber = ..., .displays = ...,
//                                             .sink = mediaChannel});
//   capture->source()->set({.castType = type, .screens = screens, .windowId = id});  // what is cast
//   capture->initOutputQueue();               // sound capture runs from here on
//   encoderConfig->setDelegate(capture);      // the capture frames what the encoder makes
//   encoderConfig->setEncoderAvailability([w = std::weak_ptr(capture)](bool ok) {
//     if (auto c = w.lock()) c->handleEncoderAvailability(ok); });
//   encoderConfig->setEncoder();              // the timer starts when the encoder is ready
//   ... capture->pauseTimer(true/false), source switches: stopTimer(), dropParameterSets()
//   when the kind of source changes, the new source written, encoderConfig->getEncoderConfig(),
//   startTimer() unless paused ...
//   capture->stopTimer(); capture->releaseWindow(); capture->stopSoundCapture();
//   encoderConfig->stopEncoder();  // the end
//
// Threads: ticks run one at a time on the capture queue (a serial queue of this object), and
// the encoder hands its output back on that thread; sound is encoded and framed on
// "dm.audioOutputQueue.com"; "SOCKETLEVEL1".."SOCKETLEVEL5" arrive on the sockets' queues.
// Every setter may be called from any thread; each access to shared state is whole.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Screen/vc/capture/CapturePacing.h"
#include "Screen/vc/capture/MediaPacket.h"
#include "Screen/vc/capture/PointerOverlay.h"
#include "Screen/vc/core/CastSource.h"
#include "Screen/vc/core/ScreenCastEncoderConfig.h"
#include "Utils/Coder/h264Encoder/VideoEncodingDelegate.h"
#include "Utils/Coder/h264Encoder/VideoFrame.h"
#include "display/ScreenModel.h"
#include "platform/audio/capture/sound_capture.h"
#include "platform/codec/picture.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "platform/x11/capture/screen_grabber.h"

namespace pivra {

class NetServiceInfo;
namespace codec {
class AacEncoder;
}

// Stage times of one grabbed picture, for the benchmark and the log.
struct CaptureFrameTimes {
  dispatch::TimePoint tick{};       // dispatch clock at the tick
  dispatch::Duration grab{};        // window server grab
  dispatch::Duration pointer{};     // pointer query and drawing
  dispatch::Duration convert{};     // BGRX -> I420 (with the window canvas)
  dispatch::Duration encode{};      // encoder, framing and handing to the sink
  bool pointerDrawn = false;
};

class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;
  // On the capture queue, after the picture's packets were handed to the sink.
  virtual void captureFrameEncoded(const CaptureFrameTimes& times) {}
};

class ScreenCastCapture : public VideoEncodingDelegate, public std::enable_shared_from_this<ScreenCastCapture> {
 public:
  struct Dependencies {
    std::shared_ptr<ScreenCastEncoderConfig> encoder;  // owns the H.264 encoder; its casting flag is set here
    x11::ScreenGrabberPtr grabber;
    CastDisplayProviderPtr displays;  // display bounds and the main screen's frame
    std::shared_ptr<MediaPacketSink> sink;
    NetServiceInfo* session = nullptr;  // null: NetServiceInfo::sharedManager()
    // The user default "networkMode"; null: read from the user defaults.
    std::function<std::optional<std::string>()> networkMode;
    // The sound recorder, delivering on the given queue; null: PulseAudio's default input.
    std::function<audio::SoundCapturePtr(dispatch::QueuePtr)> makeSoundCapture;
    // Header time in whole seconds since 1970; null: the wall clock.
    std::function<uint64_t()> unixSeconds;
    // 3,333,333 ns: 300 ticks a second.
    dispatch::Duration tickInterval{3'333'333};
    // Start sound capture at all (the benchmark runs without).
    bool sound = true;
    // Pace the grabs to the frame rate; off, every tick grabs (the benchmark's unpaced run).
    bool pacing = true;
  };

  static std::shared_ptr<ScreenCastCapture> create(Dependencies deps);
  ~ScreenCastCapture() override;
  ScreenCastCapture(const ScreenCastCapture&) = delete;
  ScreenCastCapture& operator=(const ScreenCastCapture&) = delete;

  // ---- what is cast ------------------------------------------------------------------------
  // Read once per picture. Made over an encoder set-up, the capture starts with that set-up's
  // record (both then read the same); the casting screen hands both its own.
  CastSourceRecordPtr source() const;
  void useSource(CastSourceRecordPtr source);
  void setVoiceOn(bool on);            // the computer's sound is not muted
  bool voiceOn() const;
  void setIs_stream(bool on);
  void setTcpConnected(bool on);

  // ---- capture timer -----------------------------------------------------------------------
  void startTimer();
  void stopTimer();
  void pauseTimer(bool pause);  // YES stops, NO starts
  bool casting() const { return casting_.load(); }
  // The encoder's availability report (handleEncoderAvailability): records it and starts the
  // timer when tcpConnected and is_stream are both set, else stops it.
  void handleEncoderAvailability(bool canUse);
  bool encoderCanUse() const { return encoderCanUse_.load(); }
  // One timer tick; the timer calls it, tests may too.
  void captureWindowImageFrame();
  // The last send-buffer level posted was 5: ticks are skipped.
  bool ftpDown() const { return ftpDown_.load(); }
  // A cast application window is held by the grabber (its own contents, whatever covers it) from
  // its first tick until a tick of another source, this call (the cast's end) or the capture's
  // end. Runs on the capture queue, after a tick that is running.
  void releaseWindow();
  // Runs once per window (on the capture queue, with its id) when the application window being
  // cast is gone: destroyed, or its client went away. A window that is only unmapped
  // (minimised) gives no picture, so the receiver keeps the last one; that is logged once until
  // a picture comes again.
  void setWindowGoneHandler(std::function<void(uint32_t window)> gone);

  // ---- framing -----------------------------------------------------------------------------
  Bytes addRTSPHeaderVideo(std::span<const uint8_t> payload, bool video) { return framer_.addRTSPHeaderVideo(payload, video); }
  int64_t count() const { return framer_.count(); }
  MediaPacketFramer& framer() { return framer_; }
  // A switch to another kind of source forgets the parameter sets; the encoder's next ones are
  // stored and sent.
  void dropParameterSets() { sets_.drop(); }
  codec::ParameterSets storedParameterSets() const { return sets_.snapshot(); }

  // VideoEncodingDelegate
  void videoEncoderVideoSpsVideoPps(HardwareVideoEncoder& encoder, const Bytes& sps, const Bytes& pps) override;
  void videoEncoderVideoFrameKeyFrame(HardwareVideoEncoder& encoder, const VideoFrame& frame, bool keyFrame) override;

  // ---- sound -------------------------------------------------------------------------------
  // Makes the sound queues and starts recording on "dm.sessionQueue.com"; the sound reaches
  // the sink only while casting, is_stream and voiceOn are set.
  void initOutputQueue();
  void stopSoundCapture();
  // One recorded block (on the sound queue); the recorder calls it, tests may too.
  void captureOutput(std::vector<int16_t> samples);
  // Waits until the sound set-up queued so far has run (tests).
  void waitForSoundSetUp();

  // ---- diagnostics -------------------------------------------------------------------------
  void setObserver(std::shared_ptr<CaptureObserver> observer);
  const CapturePacer& pacerForTesting() const { return pacer_; }
  const PointerOverlay& pointerForTesting() const { return pointer_; }
  dispatch::QueuePtr captureQueue() const { return captureQueue_; }
  int64_t framesSubmitted() const { return framesSubmitted_.load(); }

 private:
  explicit ScreenCastCapture(Dependencies deps);
  void observe();
  NetServiceInfo& session() const;
  std::optional<std::string> networkMode() const;
  void send(Bytes packet);
  void holdWindow(uint32_t window);  // under tickMutex_
  // A tick that grabbed nothing (of `window`, 0 for a rectangle of the root): under tickMutex_.
  void noPicture(uint32_t window);
  uint64_t fps() const;

  const Dependencies deps_;
  MediaPacketFramer framer_;
  ParameterSetStore sets_;
  const dispatch::QueuePtr captureQueue_;

  std::atomic<CastSourceRecordPtr> source_;
  mutable std::mutex stateMutex_;
  dispatch::TimerPtr timer_;
  std::shared_ptr<CaptureObserver> observer_;

  std::atomic<bool> casting_{false};
  std::atomic<bool> ftpDown_{false};
  std::atomic<bool> voiceOn_{true};
  std::atomic<bool> isStream_{true};
  std::atomic<bool> tcpConnected_{false};
  std::atomic<bool> encoderCanUse_{false};
  std::atomic<int64_t> framesSubmitted_{0};
  // The media channel is connecting again: pictures wait for a key picture on the new connection.
  std::atomic<bool> awaitKeyPicture_{false};

  // Capture-queue state (one tick at a time).
  std::mutex tickMutex_;
  CapturePacer pacer_;
  PointerOverlay pointer_;
  codec::I420Buffer picture_;
  uint32_t heldWindow_ = 0;  // the window the grabber was asked to hold
  // Why the ticks since the last picture grabbed nothing, logged once each.
  enum class NoPicture { None, Hidden, Null };
  NoPicture noPicture_ = NoPicture::None;
  uint32_t goneReported_ = 0;  // the window whose end was reported
  std::function<void(uint32_t)> windowGone_;  // under stateMutex_

  // Sound.
  std::mutex soundMutex_;
  dispatch::QueuePtr sessionQueue_;
  dispatch::QueuePtr audioOutputQueue_;
  audio::SoundCapturePtr soundCapture_;
  std::unique_ptr<codec::AacEncoder> aac_;  // used on audioOutputQueue_ only
  bool aacUnavailable_ = false;             // likewise

  std::vector<notify::ObserverToken> observers_;
};

}  // namespace pivra
