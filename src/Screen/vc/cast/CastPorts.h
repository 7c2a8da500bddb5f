#pragma once
// What the casting screen's controller needs of its neighbours, kept narrow so the lifecycle can
// be driven against fakes: the session manager's registrations and senders, the virtual-display
// bridge, the sound devices and the screen's view. makeApplication...() adapt the process's own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Screen/vc/core/CastType.h"
#include "Screen/vc/teardown/CastTeardown.h"
#include "display/ScreenModel.h"
#include "views/core/controls/ListSelectModel.h"
#include "views/core/picker/AppWindowInfo.h"

namespace pivra {

class TCPProtocolManager;
class AudioManager;

// The session manager as the casting screen uses it. Registrations replace the previous block
// of the same kind, whoever made it.
class CastSessionPort {
 public:
  using Block = std::function<void()>;
  using BoolBlock = std::function<void(bool)>;
  using DataBlock = std::function<void(const std::vector<uint8_t>&)>;
  using CastLinesBlock = std::function<void(int64_t newCount, int64_t oldCount)>;
  virtual ~CastSessionPort() = default;

  virtual void severChangeVoiceType(BoolBlock block) = 0;
  virtual void severChangePauseCast(Block block) = 0;
  virtual void severChangeResumeCast(Block block) = 0;
  virtual void severChangeEndAction(Block block) = 0;
  virtual void severChangeControl(DataBlock block) = 0;
  virtual void severChangeFullScreenType(BoolBlock block) = 0;
  virtual void severChangeCastLine(CastLinesBlock block) = 0;

  virtual void sendVoiceType(bool onReceiver) = 0;
  virtual void sendFullScreenType(bool fullScreen) = 0;
  virtual void sendPauseCast() = 0;
  virtual void sendResumeCast() = 0;
  virtual void sendEndAction() = 0;
};
// Over a session manager (the process's one when null).
std::shared_ptr<CastSessionPort> makeSessionPort(TCPProtocolManager* manager = nullptr);

// The virtual-display bridge: the removal side is the tear-down's.
class CastDisplaySwitch : public CastVirtualDisplay {
 public:
  virtual void createXXWithSize(double width, double height, ScreenListBlock block) = 0;
};
// Over the process's virDisplay bridge (its first use starts the engine).
std::shared_ptr<CastDisplaySwitch> makeVirDisplaySwitch();

// The sound devices: where the default output goes, its mute flag, and the tear-down's part.
class CastSoundOutput : public CastSoundRouting {
 public:
  virtual void setOutputDeviceByPivraAudio() = 0;
  virtual void setOutputDeviceByBuildIn() = 0;
  // Mute flag of the system's default output device: cleared when `on`, set when not. The
  // result is not looked at; the tear-down's undoCastMute() clears every flag this set.
  virtual void setDefaultOutputMuted(bool on) = 0;
};
std::shared_ptr<CastSoundOutput> makeAudioManagerSoundOutput(AudioManager* manager = nullptr);

// The screen's view as the controller drives it. Every call comes on the main queue.
class CastScreenControls : public CastScreenView {
 public:
  virtual void setVoiceLabel(const std::string& localizationKey) = 0;
  virtual void setVoiceIcon(const std::string& imageName) = 0;
  virtual void setFullScreenImage(const std::string& imageName) = 0;
  virtual void setPauseImage(const std::string& imageName) = 0;
  virtual void setCastTypeUI(const std::string& imageName, const std::string& localizationKey) = 0;
  virtual void setEncoderCountTitle(const std::string& title) = 0;
  // The application's main window goes to the task bar.
  virtual void minimiseMainWindow() = 0;
  // An open sound chooser is closed and opened again (its check marks follow the session).
  virtual void rebuildSoundChooserIfOpen() = 0;
  // The window picker over the screen; `picked` runs once (an empty record: no choice).
  virtual void openWindowPicker(std::function<void(const views::AppWindowInfo&)> picked) = 0;
  // A short message to the user (a localisation key).
  virtual void showInfo(const std::string& localizationKey) = 0;
};

}  // namespace pivra
