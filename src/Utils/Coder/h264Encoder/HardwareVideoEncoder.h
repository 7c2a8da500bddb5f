#pragma once
// The H.264 encoder of a cast: one codec session at a time, built from a LiveVideoConfiguration,
// rebuilt after an encoding error, its rate lowered by the send-buffer levels ("SOCKETLEVEL1" to
// "SOCKETLEVEL4"); when the media channel reconnects ("TCPDeConnected") it forgets its parameter
// sets and makes its next picture a key picture, so the new connection starts with SPS, PPS and
// an IDR picture.
//
// Threads: pictures are submitted on the capture thread (one at a time) and the delegate is
// called there; sessions are built and stopped on the global queue; rebuilds are deferred through
// the main queue; the level notifications arrive on the sockets' queues. Codec calls are never
// made from two threads at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"
#include "Utils/Coder/h264Encoder/VideoEncodingDelegate.h"
#include "Utils/Coder/h264Encoder/VideoFrame.h"
#include "platform/codec/h264_encoder.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace pivra {

class HardwareVideoEncoder : public std::enable_shared_from_this<HardwareVideoEncoder> {
 public:
  using OpenFunction = std::function<codec::H264OpenResult(const codec::H264EncoderSettings&)>;

  struct Options {
    codec::H264Backend backend = codec::H264Backend::Automatic;
    // libx264 preset; empty: the user default "x264Preset", else "superfast".
    std::string preset;
    int threads = 0;  // 0: the machine's cores, at most 4
    OpenFunction open;  // null: codec::openH264Encoder
    std::chrono::milliseconds rebuildDelay{500};
  };

  // Stores the configuration and observes the level and reconnect notifications; builds no
  // session yet.
  static std::shared_ptr<HardwareVideoEncoder> initWithVideoStreamConfiguration(LiveVideoConfigurationPtr configuration,
                                                                                Options options);
  static std::shared_ptr<HardwareVideoEncoder> initWithVideoStreamConfiguration(LiveVideoConfigurationPtr configuration) {
    return initWithVideoStreamConfiguration(std::move(configuration), Options{});
  }
  ~HardwareVideoEncoder();
  HardwareVideoEncoder(const HardwareVideoEncoder&) = delete;
  HardwareVideoEncoder& operator=(const HardwareVideoEncoder&) = delete;

  void setDelegate(std::weak_ptr<VideoEncodingDelegate> delegate);
  void setConfiguration(LiveVideoConfigurationPtr configuration);
  LiveVideoConfigurationPtr configuration() const;
  // Called each time a session rebuild begins.
  void setReturnReCount(std::function<void()> block);
  // Told NO when a reconnect begins and the outcome when a rebuild ends.
  void setEncoderCanUse(std::function<void(bool)> block);

  void reconnectEncoder();
  void resetCompressionSession();
  // Builds a session on the global queue; the completion runs there with (ok, status).
  void makeEncoder(std::function<void(bool ok, int status)> completion);
  // Submits one picture; `timeStamp` is the capture time in milliseconds. A picture of another
  // size than the session's is scaled to it.
  void encodeNewVideoData(const codec::I420View& pixelBuffer, uint64_t timeStamp);
  // Ends the session for good; later rebuild requests are ignored.
  void stopEncoder();
  // The next picture submitted becomes a key picture, its parameter sets in front. Any thread.
  void requestKeyFrame();

  // Notification reactions.
  void changeFPS(const std::string& notificationName);
  void tcpDeConnected();

  // State, for the casting screen's logs and for tests.
  int64_t frameCount() const { return frameCount_.load(); }
  bool inResetting() const { return inResetting_.load(); }
  bool hasSession() const { return hasSession_.load(); }
  codec::ParameterSets parameterSets() const { return sets_.snapshot(); }
  // The rate the session encodes with now (a pending level change applies at the next picture).
  std::optional<codec::H264RateControl> sessionRateControl() const;
  std::optional<codec::H264EncoderSettings> sessionSettings() const;
  std::string encoderName() const;

 private:
  explicit HardwareVideoEncoder(LiveVideoConfigurationPtr configuration, Options options);
  void observe();
  void deliver(std::vector<codec::EncodedAccessUnit>& units, const codec::ParameterSets& sessionSets,
               std::map<int64_t, uint64_t>& times);
  std::shared_ptr<VideoEncodingDelegate> delegate() const;
  void closeSession(std::vector<codec::EncodedAccessUnit>& drained, codec::ParameterSets& sets,
                    std::map<int64_t, uint64_t>& times);
  std::string preset() const;

  const Options options_;

  mutable std::mutex configMutex_;
  LiveVideoConfigurationPtr configuration_;
  std::weak_ptr<VideoEncodingDelegate> delegate_;
  std::function<void()> returnReCount_;
  std::function<void(bool)> encoderCanUse_;
  dispatch::QueuePtr sessionQueue_;

  mutable std::mutex sessionMutex_;  // the codec session and what goes with it
  std::unique_ptr<codec::H264Encoder> session_;
  codec::I420Buffer scaled_;
  std::map<int64_t, uint64_t> captureTimes_;  // pts -> capture time of pictures not yet out

  std::atomic<int64_t> frameCount_{0};
  std::atomic<bool> inResetting_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> hasSession_{false};
  std::atomic<double> pendingRate_{-1};  // bit/s to apply before the next picture; < 0: none
  std::atomic<bool> keyFrameRequested_{false};  // applied before the next picture
  ParameterSetStore sets_;

  std::vector<notify::ObserverToken> observers_;
};

}  // namespace pivra
