#pragma once
// The sound server as the sound-device switcher sees it: output devices (sinks) and input
// devices (sources), the default of each, a sink's volume and mute flag, and a listener for
// changes of the default sink.
//
// Two backends: PulseAudio (also PipeWire's pulse server) on a threaded main loop of its own,
// and an in-process fake for tests. When no sound server can be reached every call does
// nothing (queries answer empty, setters answer false) and the backend logs that once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pivra::audio {

using Properties = std::map<std::string, std::string>;

struct SinkInfo {
  uint32_t index = 0;
  std::string name;                // e.g. "PivraAudio", "alsa_output.pci-0000_00_1f.3.analog-stereo"
  std::string description;         // the name shown to people
  std::string monitorSourceName;   // the source that records what the sink plays
  std::optional<uint32_t> card;    // the card the sink belongs to; none for virtual sinks
  Properties properties;           // "device.bus", "device.form_factor", ...
};

struct SourceInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::optional<uint32_t> monitorOfSink;  // set for a sink's monitor source
  std::optional<uint32_t> card;
  Properties properties;
};

class SoundSystem {
 public:
  virtual ~SoundSystem() = default;

  // True when the sound server answers (a connection is made on first use and again after
  // it was lost).
  virtual bool isAvailable() = 0;

  // In the server's order (by index).
  virtual std::vector<SinkInfo> sinks() = 0;
  virtual std::vector<SourceInfo> sources() = 0;

  virtual std::optional<std::string> defaultSinkName() = 0;
  virtual std::optional<std::string> defaultSourceName() = 0;
  virtual bool setDefaultSink(const std::string& name) = 0;
  virtual bool setDefaultSource(const std::string& name) = 0;

  // Volume as a linear factor of the sink's nominal volume: 1.0 is 100 %; the average over
  // the channels. Setting gives every channel the same value.
  virtual std::optional<float> sinkVolume(uint32_t sinkIndex) = 0;
  virtual bool setSinkVolume(uint32_t sinkIndex, float volume) = 0;
  virtual std::optional<bool> sinkMute(uint32_t sinkIndex) = 0;
  virtual bool setSinkMute(uint32_t sinkIndex, bool mute) = 0;

  // Called with the new default sink's name each time the default sink changes, whoever
  // changed it. The calls come one at a time on a serial queue of the backend (never on the
  // sound server's own thread, so the listener may call back into this object). An empty
  // function stops the reports; once that returns, no call is running or will start (unless
  // it is made from inside the listener). False when the server cannot be reached.
  using DefaultSinkListener = std::function<void(const std::string& defaultSink)>;
  virtual bool setDefaultSinkListener(DefaultSinkListener listener) = 0;

  // The process's sound system: PulseAudio (connecting lazily to $PULSE_SERVER or the
  // session's server). Tests install their own; null returns to the automatic choice.
  static std::shared_ptr<SoundSystem> shared();
  static void setShared(std::shared_ptr<SoundSystem> system);
};
using SoundSystemPtr = std::shared_ptr<SoundSystem>;

// The PulseAudio backend. `server` as libpulse takes it ("unix:/path"); none: the default
// ($PULSE_SERVER, then the session's server). The server is never autospawned.
SoundSystemPtr createPulseSoundSystem(std::optional<std::string> server = std::nullopt,
                                      std::string applicationName = "Pivra Cast");

// True for a sink or source whose properties say it belongs to the machine's own sound
// hardware: "device.bus" "pci" or "device.form_factor" "internal".
bool hasBuiltInProperties(const Properties& properties);

}  // namespace pivra::audio
