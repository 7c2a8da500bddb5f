#pragma once
// Recording of the computer's sound for a cast: the sound server's default input (which the
// sound-device switcher points at the monitor of the "PivraAudio" sink), as interleaved signed
// 16-bit samples at 48 kHz, stereo.
//
// Recorded blocks are handed to a serial queue given at creation, one call at a time and in
// order; the sound server's own thread never runs the handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::audio {

inline constexpr int kCaptureSampleRate = 48000;
inline constexpr int kCaptureChannels = 2;

class SoundCapture {
 public:
  // Interleaved samples; frames = samples.size() / kCaptureChannels.
  using Handler = std::function<void(std::vector<int16_t> samples)>;
  virtual ~SoundCapture() = default;
  // Starts recording; false (and nothing recorded) when the server or the source cannot be
  // reached. Starting while running changes nothing and answers true.
  virtual bool start(Handler handler) = 0;
  // Stops recording. Blocks already handed to the queue may still arrive.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};
using SoundCapturePtr = std::shared_ptr<SoundCapture>;

struct PulseCaptureOptions {
  std::optional<std::string> server;  // libpulse's form ("unix:/path"); none: $PULSE_SERVER or the session's
  std::optional<std::string> source;  // none: the server's default input
  std::string applicationName = "Pivra Cast";
  // Size of the blocks the server hands over; small blocks keep the sound close to the picture.
  int blockMilliseconds = 20;
};

// The PulseAudio recorder (also PipeWire's pulse server). Never autospawns a server.
SoundCapturePtr createPulseSoundCapture(dispatch::QueuePtr deliveryQueue, PulseCaptureOptions options = {});

}  // namespace pivra::audio
