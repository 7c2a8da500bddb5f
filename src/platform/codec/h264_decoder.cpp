// libavcodec backend of the H.264 decoder.

#include "platform/codec/h264_decoder.h"

#include <libyuv.h>

#include <cstring>
#include <utility>

#include "platform/codec/ffmpeg_util.h"
#include "platform/log/log.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace pivra::codec {

namespace {

using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendAnnexB(Bytes& out, const Bytes& nal) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// A copy of the decoder's picture as a tightly packed I420 buffer (the decoder's frames are
// pooled and reused by the next decode). Null for layouts we do not convert.
I420BufferPtr copyPicture(const AVFrame* f) {
  if (f->width <= 0 || f->height <= 0) return nullptr;
  auto out = std::make_shared<I420Buffer>(f->width, f->height);
  int r = -1;
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      r = libyuv::I420Copy(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                           out->dataY(), out->strideY(), out->dataU(), out->strideUV(), out->dataV(),
                           out->strideUV(), f->width, f->height);
      break;
    case AV_PIX_FMT_NV12:
      r = libyuv::NV12ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], out->dataY(), out->strideY(),
                             out->dataU(), out->strideUV(), out->dataV(), out->strideUV(), f->width, f->height);
      break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      r = libyuv::I422ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                             out->dataY(), out->strideY(), out->dataU(), out->strideUV(), out->dataV(),
                             out->strideUV(), f->width, f->height);
      break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      r = libyuv::I444ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                             out->dataY(), out->strideY(), out->dataU(), out->strideUV(), out->dataV(),
                             out->strideUV(), f->width, f->height);
      break;
    default: {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
      LOG_WARN("H.264 decoder: pictures in {} are not shown", name ? name : "an unknown format");
      return nullptr;
    }
  }
  return r == 0 ? out : nullptr;
}

class FfmpegH264Decoder final : public H264Decoder {
 public:
  int open(const ParameterSets& sets, int64_t maxPixels, bool pieces, std::string& reason) {
    ffmpeg::routeLogging();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
      reason = "libavcodec has no H.264 decoder";
      return AVERROR_DECODER_NOT_FOUND;
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) return AVERROR(ENOMEM);
    AVCodecContext* c = ctx_.get();
    // One thread and low delay: frame threads would hold pictures back by a frame each.
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A picture is given out once its last macroblock row is decoded, whatever call brings it.
    pieces_ = pieces;
    if (pieces) c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    c->max_pixels = maxPixels;
    Bytes header;
    if (!sets.sps.empty()) appendAnnexB(header, sets.sps);
    if (!sets.pps.empty()) appendAnnexB(header, sets.pps);
    if (!header.empty()) {
      c->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!c->extradata) return AVERROR(ENOMEM);
      std::memcpy(c->extradata, header.data(), header.size());
      c->extradata_size = static_cast<int>(header.size());
    }
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0) {
      reason = "H.264 decoder did not open: " + ffmpeg::errorText(err);
      ctx_.reset();
      return err;
    }
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return AVERROR(ENOMEM);
    return 0;
  }

  H264DecodeResult decode(std::span<const uint8_t> unit) override {
    H264DecodeResult result = send(unit);
    if (!pieces_) return result;
    // The units of a picture not given out: endPicture() feeds them again.
    if (result.status == H264DecodeStatus::Picture) {
      open_.clear();
    } else {
      open_.assign(unit.begin(), unit.end());
    }
    return result;
  }

  H264DecodeResult endPicture() override {
    if (!pieces_ || open_.empty()) return {};
    // Out of chunk mode a call ends its picture whatever it lacks: the picture's last units
    // again (decoded once more, to the same pixels) end it, the missing part concealed.
    const Bytes units = std::exchange(open_, {});
    ctx_->flags2 &= ~AV_CODEC_FLAG2_CHUNKS;
    H264DecodeResult result = send(units);
    ctx_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    return result;
  }

 private:
  H264DecodeResult send(std::span<const uint8_t> unit) {
    H264DecodeResult result;
    if (unit.empty()) return result;
    if (unit.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      result.status = H264DecodeStatus::BadData;
      result.error = AVERROR_INVALIDDATA;
      return result;
    }
    av_packet_unref(packet_.get());
    int err = av_new_packet(packet_.get(), static_cast<int>(unit.size()));
    if (err < 0) {
      result.status = H264DecodeStatus::Failed;
      result.error = err;
      return result;
    }
    std::memcpy(packet_->data, unit.data(), unit.size());
    err = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (err == AVERROR_INVALIDDATA) {
      result.status = H264DecodeStatus::BadData;
      result.error = err;
      return result;
    }
    if (err == AVERROR_EOF || err == AVERROR(EINVAL)) {
      result.status = H264DecodeStatus::InvalidSession;
      result.error = err;
      return result;
    }
    if (err < 0 && err != AVERROR(EAGAIN)) {
      result.status = H264DecodeStatus::Failed;
      result.error = err;
      return result;
    }
    // Take every picture that is ready; the last one is the one to show.
    for (;;) {
      int r = avcodec_receive_frame(ctx_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        result.status = H264DecodeStatus::Failed;
        result.error = r;
        return result;
      }
      if (auto picture = copyPicture(frame_.get())) {
        result.picture = std::move(picture);
        result.status = H264DecodeStatus::Picture;
      }
      av_frame_unref(frame_.get());
    }
    return result;
  }

  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  bool pieces_ = false;
  Bytes open_;  // pieces: the last units of the picture begun, while it is not given out
};

}  // namespace

H264DecoderOpenResult openH264Decoder(const ParameterSets& sets, int64_t maxPixels, bool pieces) {
  H264DecoderOpenResult result;
  auto decoder = std::make_unique<FfmpegH264Decoder>();
  result.error = decoder->open(sets, maxPixels, pieces, result.reason);
  if (result.error == 0) result.decoder = std::move(decoder);
  return result;
}

}  // namespace pivra::codec
