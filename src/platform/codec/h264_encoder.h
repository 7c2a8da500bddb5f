#pragma once
// The H.264 encoder of the host: a VA-API encoder when the machine has one that opens, else
// libx264, both through libavcodec. Parameter sets come from the codec's global header, never
// in-band: every access unit handed out holds only its picture's NAL units (SEI included).
//
// One encoder object is used from one thread at a time; callers serialise access.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec/annexb.h"
#include "platform/codec/picture.h"

namespace pivra::codec {

enum class H264Backend {
  Automatic,  // VA-API when it opens, else libx264
  Software,   // libx264 only
  Hardware,   // VA-API only (fails when there is none)
};

// Average rate in bit/s with a VBV limit: `maxRate` bit/s over a buffer of `bufferSize` bits.
struct H264RateControl {
  int64_t averageBitRate = 0;
  int64_t maxRate = 0;
  int64_t bufferSize = 0;
  bool operator==(const H264RateControl&) const = default;
};

struct H264EncoderSettings {
  int width = 0;   // must be even and >= 2
  int height = 0;  // must be even and >= 2
  int fps = 30;
  int keyFrameInterval = 60;  // frames
  H264RateControl rate;
  std::string preset = "superfast";  // libx264 preset
  int threads = 0;                   // 0: the machine's cores, at most 4
  H264Backend backend = H264Backend::Automatic;
};

struct EncodedAccessUnit {
  int64_t pts = 0;
  bool keyFrame = false;
  std::vector<Bytes> nalUnits;  // without start codes, in stream order
  // The parameter sets changed with this access unit (the backend had to rebuild itself);
  // they must be sent again before it.
  bool parameterSetsChanged = false;
};

class H264Encoder {
 public:
  virtual ~H264Encoder() = default;
  // "libx264" or "h264_vaapi".
  virtual std::string name() const = 0;
  virtual const H264EncoderSettings& settings() const = 0;
  virtual ParameterSets parameterSets() const = 0;
  // Submits one picture of exactly width x height; appends whatever access units are ready.
  // 0 on success, else a negative libavcodec error code.
  virtual int encode(const I420View& picture, int64_t pts, std::vector<EncodedAccessUnit>& out) = 0;
  // Takes effect from the next picture submitted.
  virtual void setRateControl(const H264RateControl& rate) = 0;
  // The next picture submitted is coded as a key picture (IDR): a receiver that starts there
  // needs nothing before it but the parameter sets.
  virtual void requestKeyFrame() = 0;
  virtual H264RateControl rateControl() const = 0;
  // Drains pending access units (end of a session).
  virtual void flush(std::vector<EncodedAccessUnit>& out) = 0;
};

struct H264OpenResult {
  std::unique_ptr<H264Encoder> encoder;
  int error = 0;       // negative libavcodec error code when no encoder opened
  std::string reason;  // readable reason for the log
};

H264OpenResult openH264Encoder(const H264EncoderSettings& settings);

// libavcodec's text for an error code.
std::string averrorText(int error);

}  // namespace pivra::codec
