#pragma once
// The cast's sound encoder: FFmpeg's native AAC encoder, handing out raw AAC access units.
//
// What the receiver must assume, since nothing in the media stream says it: MPEG-4 AAC Low
// Complexity, 48,000 Hz, 2 channels (left, right), 1024 samples per channel in each access
// unit, each packet's payload one raw access unit with no ADTS or LATM header. The matching
// AudioSpecificConfig is the two bytes 0x11 0x90 (audioSpecificConfig() below begins with them;
// FFmpeg may add an explicit no-SBR extension behind). The first
// access units carry the encoder's priming (1024 samples of delay).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pivra::codec {

struct AacEncoderSettings {
  int sampleRate = 48000;
  int channels = 2;
  int bitRate = 64000;
};

class AacEncoder {
 public:
  using Bytes = std::vector<uint8_t>;
  // nullptr (with the reason) when the encoder does not open.
  static std::unique_ptr<AacEncoder> open(const AacEncoderSettings& settings = {}, std::string* reason = nullptr);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Takes interleaved signed 16-bit samples (any count; a part frame waits for the next
  // call) and appends every access unit that is ready. 0, or a negative libavcodec error.
  int encode(std::span<const int16_t> interleaved, std::vector<Bytes>& out);
  // Ends the stream: the waiting part frame (padded with silence) and the encoder's delay.
  void flush(std::vector<Bytes>& out);

  const AacEncoderSettings& settings() const;
  int frameSize() const;  // samples per channel in one access unit
  Bytes audioSpecificConfig() const;

 private:
  struct Impl;
  explicit AacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pivra::codec
