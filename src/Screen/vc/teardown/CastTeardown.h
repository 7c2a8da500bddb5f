#pragma once
// The casting screen's tear-down (`disconnect`) without Qt: the pipeline is taken down in a
// fixed order on the main queue, whoever ends the cast:
//   1. the capture timer stops;  2. the sound capture stops;  3. the encoder stops;
//   4. the connected screen's stop block runs;
//   5. default-output reports stop, the casting screen's mute is undone on every device it
//      muted, and the sound routing goes back to the built-in devices;
//   6. the virtual display is removed (its block empties the session's expandScreen);
//   7. the casting screen's view leaves its parent.
// The casting screen plugs its parts in through the small interfaces below.
//
// It runs once: the user's end control and the receiver's end can both ask for it, and a
// second run would call the stop block again (letting the connected screen push a second
// casting screen) and switch the sound of a cast that has started since.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "display/ScreenModel.h"
#include "platform/dispatch/dispatch.h"

namespace pivra {

class NetServiceInfo;
class AudioManager;

class CastCaptureTimer {
 public:
  virtual ~CastCaptureTimer() = default;
  virtual void stopTimer() = 0;
};

class CastSoundCapture {
 public:
  virtual ~CastSoundCapture() = default;
  virtual void stopRunning() = 0;
};

class CastEncoder {
 public:
  virtual ~CastEncoder() = default;
  virtual void stopEncoder() = 0;
};

class CastSoundRouting {
 public:
  virtual ~CastSoundRouting() = default;
  virtual bool listenSystemSpeaker(bool listen) = 0;
  virtual void undoCastMute() = 0;
  virtual void resetAudio() = 0;
};

class CastVirtualDisplay {
 public:
  virtual ~CastVirtualDisplay() = default;
  virtual void deleteDisplayWithBlock(ScreenListBlock block) = 0;
};

class CastScreenView {
 public:
  virtual ~CastScreenView() = default;
  // Removes the view from its superview and the controller from its parent.
  virtual void removeFromParent() = 0;
};

struct CastTeardownParts {
  std::shared_ptr<CastCaptureTimer> timer;
  std::shared_ptr<CastSoundCapture> soundCapture;
  std::shared_ptr<CastEncoder> encoder;
  std::shared_ptr<CastSoundRouting> soundRouting;      // null: the shared AudioManager
  std::shared_ptr<CastVirtualDisplay> virtualDisplay;  // null: the shared virDisplay bridge
  std::shared_ptr<CastScreenView> view;
  NetServiceInfo* session = nullptr;  // null: NetServiceInfo::sharedManager()
  dispatch::QueuePtr queue;           // null: the main queue
};

class CastTeardown : public std::enable_shared_from_this<CastTeardown> {
 public:
  static std::shared_ptr<CastTeardown> create(CastTeardownParts parts);

  // The connected screen's block, handed over after the view loaded (`setStopScreen:`).
  void setStopScreen(std::function<void()> stopScreen);

  // Queues the tear-down on the main queue and returns. Only the first call does anything.
  // The tear-down keeps itself alive until it has run.
  void disconnect();

  bool requested() const { return requested_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  explicit CastTeardown(CastTeardownParts parts);
  void run();

  CastTeardownParts parts_;
  std::mutex m_;
  std::function<void()> stopScreen_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> finished_{false};
};

// Sound routing over an AudioManager (the shared one when null).
std::shared_ptr<CastSoundRouting> makeAudioManagerSoundRouting(AudioManager* manager = nullptr);
// Virtual-display removal over the shared virDisplay bridge.
std::shared_ptr<CastVirtualDisplay> makeVirDisplayRemoval();

}  // namespace pivra
