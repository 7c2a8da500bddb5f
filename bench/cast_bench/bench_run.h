#pragma once
// What one run of the pipeline measured, as the reports read it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Screen/vc/capture/ScreenCastCapture.h"
#include "bench_reader.h"
#include "platform/codec/h264_encoder.h"

namespace castbench {

struct FrameRecord {
  pivra::CaptureFrameTimes times;
  uint64_t endOffset = 0;  // the stream offset of the picture's last byte
};

// Sampled every 50 ms while the pipeline runs.
struct Sample {
  int64_t at = 0;  // ns
  int64_t averageBitRate = 0;
  int32_t held = 0, maxHeld = 0, size = 0;
  int level = 0;  // last posted
};

// One send-buffer level notification of the media socket.
struct LevelPost {
  int64_t at = 0;  // ns
  int level = 0;
};

struct RunResult {
  std::string mode;
  bool ran = false;
  int frames = 0;
  double seconds = 0;
  double fps = 0;
  double cpuMsPerFrame = 0;
  double latencyP50 = 0, latencyP95 = 0, latencyMax = 0;
  double grabMs = 0, pointerMs = 0, convertMs = 0, encodeMs = 0, encodeP95 = 0;
  double expectedFps = 0;
  uint64_t bytes = 0;
  int64_t averageBitRate = 0, maxRate = 0, bufferSize = 0;
  uint64_t bps = 0;
  std::optional<pivra::codec::H264EncoderSettings> settings;
  std::string encoderName;
  // From the media channel's connect.
  double encoderOpenMs = 0, firstTickMs = 0, firstEncodedMs = 0, firstKeyMs = 0;
  pivra::CaptureFrameTimes firstTimes;
  // Weak link.
  int64_t t0 = 0;  // ns, the measured part's start (the profile's time 0)
  std::vector<FrameRecord> frameRecords;
  std::vector<double> latencies;         // per frame record, ms to the reader's read (negative: never read)
  std::vector<double> arrivalLatencies;  // per frame record, ms to the reader's socket (negative: never)
  std::vector<int64_t> readAt;           // per frame record, ns of the read of its last byte (0: never)
  std::vector<int64_t> arrivedAt;        // per frame record, ns its last byte reached the reader's socket
  std::vector<Sample> samples;
  std::vector<LevelPost> levels;
  std::vector<ReadMark> marks;
  FramingReport framing;
  bool channelClosed = false;
  uint64_t dropped = 0;
};

}  // namespace castbench
