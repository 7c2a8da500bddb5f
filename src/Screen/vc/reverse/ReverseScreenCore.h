#pragma once
// The reverse screen without its window: reassembly of the receiver's stream on the live
// channel's queue under the screen's lock, decoding and showing on the main queue, the
// letterbox of the picture, input sent back under the same lock, and the steps of closing.
//
// The Qt window (ReverseScreenViewController) owns one and forwards its view's events here.
// Threads: reassembleReverseFrames on any queue (the live channel's); everything else on the
// main queue. The picture size and the letterbox may be read from any thread.
//
// Units waiting for the main queue are capped: a receiver whose units come faster than they
// decode drops what waits and skips to its next key frame instead of growing the queue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Screen/vc/reverse/RemoteInputMessage.h"
#include "Screen/vc/reverse/ReverseSessionPort.h"
#include "Screen/vc/reverse/ReverseStreamAssembler.h"
#include "media/video/VideoH264Decoder.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"

namespace pivra::reverse {

inline constexpr const char* kReverseWindowWillCloseNotification = "KReverseWindowWillCloseNotification";
inline constexpr const char* kRTSPConnectStateNotification = "kRTSPConnectState";

class ReverseScreenCore : public VideoH264DecoderDelegate, public std::enable_shared_from_this<ReverseScreenCore> {
 public:
  // What the window side does for the core (main queue).
  struct WindowHooks {
    // Makes the home window the kept window again (first step of closing).
    std::function<void()> restoreKeptWindow;
    // Closes the reverse window (which then posts "KReverseWindowWillCloseNotification").
    std::function<void()> closeWindow;
  };

  // Units waiting for the main queue at most (about a quarter second of pictures, enough for a
  // burst after a network stall); a further unit while that many wait drops them.
  static constexpr size_t kMaxWaitingUnits = 8;

  static std::shared_ptr<ReverseScreenCore> create(NetServiceInfo& info = NetServiceInfo::sharedManager(),
                                                   ReverseSessionPortPtr port = nullptr);
  ~ReverseScreenCore() override;
  ReverseScreenCore(const ReverseScreenCore&) = delete;
  ReverseScreenCore& operator=(const ReverseScreenCore&) = delete;

  // The screen's set-up: decoder, empty buffer, the process-wide reference, observers, and the
  // reassembly and end blocks registered with the session manager.
  void viewDidLoad(WindowHooks hooks);
  // Marks the session as reverse casting.
  void viewWillAppear();

  // Live channel: one chunk as read.
  void reassembleReverseFrames(const Bytes& chunk);

  // The view's size in points (the window's content, bottom bar included).
  void setViewSize(double width, double height);
  void getStartingPosition();
  void sizeChange();

  // "KReverseWindowWillCloseNotification": hand the kept window back, stop decoding, end the
  // cast (unless the session manager ended it and that is why the window closes), drop the
  // process-wide reference, stop the player.
  void closeWindow();
  // "kRTSPConnectState" with the number 0 or 2: closes the window; anything else (the
  // receiver's moderator messages) leaves it open.
  void rtspConnectState(const notify::Notification& note);

  void decoderDidDecodingFrame(VideoH264Decoder& decoder, const codec::I420BufferPtr& picture) override;

  // Input: (lx, ly) is the event's point in the window, origin at the bottom left.
  void sendEventToServceWithEvent(ReverseMouseEvent event, double lx, double ly);
  void buttonAction(int tag);
  void sendButtonActionType(uint8_t keyCode);

  // Whether the bottom bar's buttons are shown (not when the receiver allows no remote control).
  bool showsRemoteControls() const;

  // The screen that is open, while it is (the process-wide reference).
  static std::shared_ptr<ReverseScreenCore> current();

  // State for the window and for tests.
  double aspectRatio() const;
  double offset_x() const;
  double offset_y() const;
  double imageBuffeWidth() const;
  double imageBuffeHeight() const;
  VideoH264Decoder* h264Decoder() const { return h264Decoder_.get(); }
  size_t bufferedBytes() const;
  size_t waitingUnits() const;
  uint64_t droppedUnits() const;

 private:
  struct Geometry {
    Letterbox letterbox;
    double imageWidth = 0;
    double imageHeight = 0;
    double viewWidth = 800;
    double viewHeight = 600;
  };

  ReverseScreenCore(NetServiceInfo& info, ReverseSessionPortPtr port);
  // A move may be replaced by the next one while it waits unsent.
  void send(const RemoteInputMessage& message, bool isMove = false);
  Geometry geometry() const;
  // Under lock_: queues one finished unit, or drops it (see kMaxWaitingUnits).
  void admitLocked(Bytes unit);
  // Main queue: decodes the oldest waiting unit and queues itself again while more wait.
  void decodeNextWaitingUnit();

  NetServiceInfo& info_;
  const ReverseSessionPortPtr port_;
  WindowHooks hooks_;

  // The screen's lock: the reassembly, the units waiting for the decoder, the hand-over of
  // pictures and every input send.
  mutable std::mutex lock_;
  ReverseStreamAssembler bufferData_;
  std::deque<Bytes> waiting_;
  bool decodeQueued_ = false;     // a decodeNextWaitingUnit is on the main queue
  bool skipToKeyFrame_ = false;   // units were dropped: the next key frame comes first
  uint64_t droppedUnits_ = 0;

  std::unique_ptr<VideoH264Decoder> h264Decoder_;  // main queue

  // Written on the main queue, read from anywhere: one short lock per access.
  mutable std::mutex geometryMutex_;
  Geometry geometry_;

  std::vector<notify::ObserverToken> observers_;
  // The end handler ran, or the cast was ended once here: nothing more is sent for it.
  std::atomic<bool> castEnded_{false};
};

}  // namespace pivra::reverse
