#pragma once
// Small libavcodec helpers shared by this layer's FFmpeg backends (encoders, decoders, AAC).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace pivra::codec::ffmpeg {

// Sends libav* warnings and errors to our log instead of stderr (idempotent): errors at error
// level, warnings at debug level, each kind of message (its level and format) at most once per
// CodecLogLimiter::kWindow with a count of those left out.
void routeLogging();

// Which codec messages reach the log. libx264 warns on every hard frame ("VBV underflow
// (frame %d, %+d bits)"), which would roll the useful lines out of the rolling log in minutes.
class CodecLogLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{30};
  // Kinds remembered at once; more start the count afresh.
  static constexpr size_t kMaxKinds = 256;

  struct Decision {
    bool log = false;
    uint64_t leftOut = 0;  // messages of this kind not logged since the last one that was
  };
  Decision admit(int level, const char* format, TimePoint now);

 private:
  struct Kind {
    TimePoint lastLogged;
    uint64_t leftOut = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<int, std::string>, Kind> kinds_;
};

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferRefDeleter {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

std::string errorText(int error);

}  // namespace pivra::codec::ffmpeg
