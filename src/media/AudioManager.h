#pragma once
// Switches the computer's default sound devices between the built-in output and the virtual
// device "PivraAudio", sets the virtual device's volume, and reports changes of the default
// output with "kAudoiDeviceChange" ({"pivraAudio": bool} as the notification's object).
//
// On this system output devices are sound-server sinks and input devices sources. The virtual
// device is a sink installed outside the application; its monitor source is its input side, so
// making it the default input makes its monitor the default source. The built-in output is the
// first sink of the machine's own sound hardware ("device.bus" "pci" or "device.form_factor"
// "internal"), or the sink the user-defaults key "builtInOutputDevice" names.
//
// Device ids: 0 is "none"; a sink's id is its index + 1; a source that is not a monitor has the
// id 0x80000000 | (index + 1); a monitor source has its sink's id.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace pivra::defaults {
class Defaults;
}
namespace pivra::notify {
class NotificationCenter;
}

namespace pivra {

using AudioDeviceID = uint32_t;

inline constexpr const char* kAudoiDeviceChange = "kAudoiDeviceChange";
inline constexpr const char* kAudioDeviceChangePivraKey = "pivraAudio";
inline constexpr const char* kPivraAudioDeviceName = "PivraAudio";
// User-defaults key: name (or description) of the sink to use as the built-in output.
inline constexpr const char* kBuiltInOutputDeviceKey = "builtInOutputDevice";

AudioDeviceID audioDeviceIDForSink(uint32_t sinkIndex);
AudioDeviceID audioDeviceIDForSource(const audio::SourceInfo& source);

class AudioManager {
 public:
  // The process's manager, made on the first call over the shared sound system, the standard
  // user defaults and the default notification centre; never released.
  static AudioManager& sharedManager();

  struct Dependencies {
    audio::SoundSystemPtr sound;                // null: audio::SoundSystem::shared()
    defaults::Defaults* settings = nullptr;     // null: defaults::Defaults::standard()
    notify::NotificationCenter* center = nullptr;  // null: the default centre
  };
  AudioManager();
  explicit AudioManager(Dependencies deps);
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // systemDeviceID := built-in output, pivraDeviceID := "PivraAudio"; then the built-in
  // output becomes the default output and the virtual device the default input.
  void loadDevices();
  // The built-in output (0 when there is none); logs "outID : <id>".
  AudioDeviceID getSystemAudioDeviceID();
  // The current default output; logs "outID : <id>".
  AudioDeviceID getCurrentAudioDeviceID();

  // Default output := the virtual device, and default input := its monitor, so the sound
  // capture records what now plays there.
  void setOutputDeviceByPivraAudio();
  // Default output := the built-in output; the default input stays (or becomes again) the
  // virtual device's monitor, so a cast with the sound on the computer records that device
  // and never the microphone. Only the casting screen switches the output.
  void setOutputDeviceByBuildIn();
  // Default output := the built-in output; default input := the built-in card's own input
  // when there is one, else the input is left as it is.
  void resetAudio();

  std::string deviceNameForID(AudioDeviceID id);
  // The first output device (server order) whose name or description equals `name`; 0 if none.
  AudioDeviceID deviceIDForName(const std::string& name);
  std::vector<AudioDeviceID> availableOutputDeviceIDs();
  bool isOutputDevice(AudioDeviceID id);
  bool checkBuildIn(AudioDeviceID id);
  void setOutputDeviceByID(AudioDeviceID id);
  // A sink's id makes its monitor the default source; a source's id makes that source it.
  void setInputDeviceByID(AudioDeviceID id);

  // YES starts, NO stops the reports of default-output changes; whether the sound server
  // took the request.
  bool listenSystemSpeaker(bool listen);
  // Percent: below 0.1 % mutes the virtual device (its volume is left); otherwise sets its
  // volume (at most 100 %) and unmutes it. Nothing when the virtual device is missing.
  void setSpeakerVolume(int64_t percent);

  // Posts "kAudoiDeviceChange" for the shared manager: {"pivraAudio": default output is the
  // virtual device}.
  static void listenSystemSpeakerBlock();
  // The same for this manager (its listener calls it).
  void postDefaultOutputChange();

  // The default input (true) or output (false) device; 0 when it cannot be read.
  AudioDeviceID defaultDeviceID(bool input);
  // Mutes or unmutes an output device; false when it is not an output device or the server
  // refused.
  bool setOutputDeviceMuted(AudioDeviceID id, bool muted);
  // The casting screen's mute: mutes or unmutes the default output device. A device it mutes
  // is remembered (by name) until it unmutes it, so that the end of the cast and a quit undo
  // the mute on that device, wherever the default output has gone since. False as above.
  bool setDefaultOutputMutedForCast(bool muted);
  // Unmutes every device the casting screen muted and left muted, and forgets them.
  void undoCastMute();

  AudioDeviceID systemDeviceID() const { return systemDeviceID_.load(); }
  AudioDeviceID pivraDeviceID() const { return pivraDeviceID_.load(); }
  audio::SoundSystem& soundSystem() { return *sound_; }

 private:
  std::optional<audio::SinkInfo> sinkForID(AudioDeviceID id);
  std::optional<std::string> builtInOverride() const;

  audio::SoundSystemPtr sound_;
  defaults::Defaults* settings_;
  notify::NotificationCenter* center_;
  std::atomic<AudioDeviceID> systemDeviceID_{0};
  std::atomic<AudioDeviceID> pivraDeviceID_{0};
  std::mutex castMutedMutex_;
  std::set<std::string> castMuted_;  // sink names
};

// The system's default input (input true) or output device; 0 when the query fails.
AudioDeviceID defaultAudioDeviceID(bool input);

}  // namespace pivra
