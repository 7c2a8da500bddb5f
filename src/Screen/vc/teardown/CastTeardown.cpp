/*
 * Runs the end of a cast once, as one block on a queue, and supplies default adapters that forward
 * to the shared audio and virtual-display objects. disconnect() sets an atomic flag that lets one
 * caller through, and run() then does the steps in order on the parts' queue. The mutex guards the
 * stop block, which has to be set before run() takes it.
 */
#include "Screen/vc/teardown/CastTeardown.h"

#include "display/virDisplay.h"
#include "media/AudioManager.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"

namespace pivra {

namespace {

class AudioManagerSoundRouting : public CastSoundRouting {
 public:
  explicit AudioManagerSoundRouting(AudioManager* m) : m_(m) {}
  bool listenSystemSpeaker(bool listen) override { return manager().listenSystemSpeaker(listen); }
  void undoCastMute() override { manager().undoCastMute(); }
  void resetAudio() override { manager().resetAudio(); }

 private:
  // Looked up on each call, so with a null pointer the shared manager is not asked for until a
  // sound step runs.
  AudioManager& manager() { return m_ ? *m_ : AudioManager::sharedManager(); }
  AudioManager* m_;
};

class VirDisplayRemoval : public CastVirtualDisplay {
 public:
  void deleteDisplayWithBlock(ScreenListBlock block) override {
    display::virDisplay::sharedInstance().deleteDisplayWithBlock(std::move(block));
  }
};

}  // namespace

std::shared_ptr<CastSoundRouting> makeAudioManagerSoundRouting(AudioManager* manager) {
  return std::make_shared<AudioManagerSoundRouting>(manager);
}

std::shared_ptr<CastVirtualDisplay> makeVirDisplayRemoval() { return std::make_shared<VirDisplayRemoval>(); }

std::shared_ptr<CastTeardown> CastTeardown::create(CastTeardownParts parts) {
  return std::shared_ptr<CastTeardown>(new CastTeardown(std::move(parts)));
}

CastTeardown::CastTeardown(CastTeardownParts parts) : parts_(std::move(parts)) {
  if (!parts_.queue) parts_.queue = dispatch::mainQueue();
}

void CastTeardown::setStopScreen(std::function<void()> stopScreen) {
  std::lock_guard lock(m_);
  stopScreen_ = std::move(stopScreen);
}

void CastTeardown::disconnect() {
  // exchange returns the old value, so of two callers racing here just one sees false and queues
  // the run.
  if (requested_.exchange(true)) {
    LOG_INFO("cast tear-down already asked for; ignored");
    return;
  }
  auto self = shared_from_this();
  parts_.queue->async([self] { self->run(); });
}

void CastTeardown::run() {
  if (parts_.timer) parts_.timer->stopTimer();
  if (parts_.soundCapture) parts_.soundCapture->stopRunning();
  if (parts_.encoder) parts_.encoder->stopEncoder();

  std::function<void()> stopScreen;
  {
    // Moved out under the lock but called after it is released: a stop block that calls
    // setStopScreen() would otherwise deadlock on this mutex.
    std::lock_guard lock(m_);
    stopScreen = std::move(stopScreen_);
    stopScreen_ = nullptr;
  }
  if (stopScreen) stopScreen();

  auto routing = parts_.soundRouting ? parts_.soundRouting : makeAudioManagerSoundRouting();
  routing->listenSystemSpeaker(false);
  routing->undoCastMute();
  routing->resetAudio();

  auto display = parts_.virtualDisplay ? parts_.virtualDisplay : makeVirDisplayRemoval();
  NetServiceInfo* session = parts_.session;
  // The block captures the raw session pointer, not this object, so the session must outlive the
  // removal.
  display->deleteDisplayWithBlock([session](const ScreenList&) {
    (session ? *session : NetServiceInfo::sharedManager()).setExpandScreen(std::string());
  });

  if (parts_.view) parts_.view->removeFromParent();
  finished_ = true;
}

}  // namespace pivra
