/*
 * Puts the session manager, the virtual display bridge and the audio manager behind the small port
 * interfaces of the cast. Each adapter keeps only a reference and passes calls on, moving
 * callbacks along, so it holds no cast state of its own. The factories at the end return shared
 * pointers that own the adapter but not the object behind it.
 */
#include "Screen/vc/cast/CastPorts.h"

#include "display/virDisplay.h"
#include "media/AudioManager.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra {

namespace {

class ManagerPort final : public CastSessionPort {
 public:
  explicit ManagerPort(TCPProtocolManager& m) : m_(m) {}
  void severChangeVoiceType(BoolBlock b) override { m_.severChangeVoiceType(std::move(b)); }
  void severChangePauseCast(Block b) override { m_.severChangePauseCast(std::move(b)); }
  void severChangeResumeCast(Block b) override { m_.severChangeResumeCast(std::move(b)); }
  void severChangeEndAction(Block b) override { m_.severChangeEndAction(std::move(b)); }
  void severChangeControl(DataBlock b) override { m_.severChangeControl(std::move(b)); }
  void severChangeFullScreenType(BoolBlock b) override { m_.severChangeFullScreenType(std::move(b)); }
  void severChangeCastLine(CastLinesBlock b) override { m_.severChangeCastLine(std::move(b)); }
  void sendVoiceType(bool onReceiver) override { m_.sendVoiceType(onReceiver); }
  void sendFullScreenType(bool fullScreen) override { m_.sendFullScreenType(fullScreen); }
  void sendPauseCast() override { m_.sendPauseCast(); }
  void sendResumeCast() override { m_.sendResumeCast(); }
  void sendEndAction() override { m_.sendEndAction(); }

 private:
  // A reference cannot be null, which is why makeSessionPort settles a null manager before the
  // adapter is built.
  TCPProtocolManager& m_;
};

class VirDisplaySwitch final : public CastDisplaySwitch {
 public:
  // The shared bridge is looked up once, at construction, so every switch acts on the same bridge.
  VirDisplaySwitch() : bridge_(display::virDisplay::sharedInstance()) {}
  void createXXWithSize(double width, double height, ScreenListBlock block) override {
    bridge_.createXXWithSize(width, height, std::move(block));
  }
  void deleteDisplayWithBlock(ScreenListBlock block) override { bridge_.deleteDisplayWithBlock(std::move(block)); }

 private:
  display::virDisplay& bridge_;
};

class AudioManagerOutput final : public CastSoundOutput {
 public:
  explicit AudioManagerOutput(AudioManager& m) : m_(m) {}
  bool listenSystemSpeaker(bool listen) override { return m_.listenSystemSpeaker(listen); }
  void undoCastMute() override { m_.undoCastMute(); }
  void resetAudio() override { m_.resetAudio(); }
  void setOutputDeviceByPivraAudio() override { m_.setOutputDeviceByPivraAudio(); }
  void setOutputDeviceByBuildIn() override { m_.setOutputDeviceByBuildIn(); }
  // A failed write is not reported.
  void setDefaultOutputMuted(bool on) override { m_.setDefaultOutputMutedForCast(!on); }

 private:
  AudioManager& m_;
};

}  // namespace

// Null selects the shared manager, which is not touched when one is given. A given manager must
// outlive the returned port.
std::shared_ptr<CastSessionPort> makeSessionPort(TCPProtocolManager* manager) {
  return std::make_shared<ManagerPort>(manager ? *manager : TCPProtocolManager::sharedManager());
}

// Each call makes a new adapter, yet they share one bridge, so two switches are not independent of
// each other.
std::shared_ptr<CastDisplaySwitch> makeVirDisplaySwitch() { return std::make_shared<VirDisplaySwitch>(); }

// The same rule as for the session port: null means the shared manager, and a given one must live
// as long as the output.
std::shared_ptr<CastSoundOutput> makeAudioManagerSoundOutput(AudioManager* manager) {
  return std::make_shared<AudioManagerOutput>(manager ? *manager : AudioManager::sharedManager());
}

}  // namespace pivra
