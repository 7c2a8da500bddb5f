// libavcodec backend of the H.264 encoder: h264_vaapi when a VA-API device opens, else libx264.

#include <libyuv.h>

#include <algorithm>
#include <thread>

#include "platform/codec/ffmpeg_util.h"
#include "platform/codec/h264_encoder.h"
#include "platform/log/log.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace pivra::codec {

std::string averrorText(int error) { return ffmpeg::errorText(error); }

namespace {

using ffmpeg::BufferRefPtr;
using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;

// hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1, and 16
// cores become 4. A requested count is capped at 4 as well.
int threadCount(int requested) {
  if (requested > 0) return std::min(requested, 4);
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

// The buffer field is an int, so a size of 3,000,000,000 is cut to 2,147,483,647 and does not wrap
// negative.
void applyRate(AVCodecContext* c, const H264RateControl& r) {
  c->bit_rate = r.averageBitRate;
  c->rc_max_rate = r.maxRate;
  c->rc_buffer_size = static_cast<int>(std::min<int64_t>(r.bufferSize, INT32_MAX));
}

// One picture passes through encode() in a fixed order: a waiting rate change, the submit for the
// backend in use, then drain(). Parameter sets are kept in sets_ and left out of the access units;
// setsChanged_ remembers a change until a key picture can announce it. Nothing is locked, so calls
// must not overlap.
class FfmpegH264Encoder final : public H264Encoder {
 public:
  explicit FfmpegH264Encoder(const H264EncoderSettings& s) : settings_(s) {}

  // Opens the context for `hardware`; 0 or a negative error with `reason` filled.
  int open(bool hardware, std::string& reason) {
    hardware_ = hardware;
    return hardware ? openVaapi(reason) : openX264(reason);
  }

  std::string name() const override { return hardware_ ? "h264_vaapi" : "libx264"; }
  const H264EncoderSettings& settings() const override { return settings_; }
  ParameterSets parameterSets() const override { return sets_; }
  H264RateControl rateControl() const override { return settings_.rate; }

  // Only notes the rate; the next encode() applies it, because a VA-API change can release
  // pictures that need an output list. Several calls between two pictures leave just the last
  // rate. An equal rate is ignored, which spares VA-API a new session.
  void setRateControl(const H264RateControl& rate) override {
    if (rate == settings_.rate) return;
    settings_.rate = rate;
    rateDirty_ = true;
  }

  void requestKeyFrame() override { keyRequested_ = true; }

  int encode(const I420View& pic, int64_t pts, std::vector<EncodedAccessUnit>& out) override {
    // Buffers and context are sized at open, so a picture of another size is refused before any
    // waiting request is used up.
    if (!pic.valid() || pic.width != settings_.width || pic.height != settings_.height) return AVERROR(EINVAL);
    if (rateDirty_) {
      rateDirty_ = false;
      int err = applyRateChange(out);
      if (err < 0) return err;
    } else if (vbvPending_) {
      // Second half of a lowered rate: the average went in with the previous picture, and the peak
      // limit and buffer size follow now.
      vbvPending_ = false;
      applyRate(ctx_.get(), settings_.rate);
    }
    // NONE leaves the picture type to the encoder, which still places key pictures by gop_size.
    const AVPictureType type = keyRequested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    keyRequested_ = false;
    int err = hardware_ ? submitVaapi(pic, pts, type) : submitX264(pic, pts, type);
    if (err < 0) return err;
    return drain(out);
  }

  // The null frame switches the context to draining: it hands out what it still holds and takes no
  // more pictures. applyRateChange() uses this just before it replaces the context.
  void flush(std::vector<EncodedAccessUnit>& out) override {
    if (!ctx_) return;
    if (avcodec_send_frame(ctx_.get(), nullptr) == 0) drain(out);
  }

 private:
  // At 30 fps the time base is 1/30 s, so a pts step of 1 is one picture. An interval of 0 becomes
  // 1, which makes every picture a key picture. Without B pictures, packets come out in the order
  // the pictures went in. The global header flag puts the parameter sets into extradata, where
  // finishOpen() looks for them.
  void commonSettings(AVCodecContext* c) {
    c->width = settings_.width;
    c->height = settings_.height;
    c->time_base = AVRational{1, std::max(settings_.fps, 1)};
    c->framerate = AVRational{std::max(settings_.fps, 1), 1};
    c->gop_size = std::max(settings_.keyFrameInterval, 1);
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    applyRate(c, settings_.rate);
  }

  // Shared last step of both backends. Callers get the parameter sets separately from the
  // pictures, so an encoder that does not show both at open is refused.
  int finishOpen(std::string& reason) {
    sets_ = parameterSetsFromExtradata({ctx_->extradata, static_cast<size_t>(std::max(ctx_->extradata_size, 0))});
    if (!sets_.complete()) {
      reason = "no SPS/PPS in the global header";
      ctx_.reset();
      return AVERROR_INVALIDDATA;
    }
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return AVERROR(ENOMEM);
    return 0;
  }

  int openX264(std::string& reason) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
      reason = "libavcodec has no libx264";
      return AVERROR_ENCODER_NOT_FOUND;
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) return AVERROR(ENOMEM);
    AVCodecContext* c = ctx_.get();
    commonSettings(c);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->thread_count = threadCount(settings_.threads);
    // Sliced threads: no frame of delay per thread (the wrapper's default would be frame threads).
    c->thread_type = FF_THREAD_SLICE;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", settings_.preset.empty() ? "superfast" : settings_.preset.c_str(), 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "baseline", 0);
    // A picture asked to be a key picture becomes an IDR picture, not only an I picture.
    av_dict_set(&opts, "forced-idr", "1", 0);
    int err = avcodec_open2(c, codec, &opts);
    // avcodec_open2() leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (err < 0) {
      reason = "libx264 did not open: " + ffmpeg::errorText(err);
      ctx_.reset();
      return err;
    }
    return finishOpen(reason);
  }

  int openVaapi(std::string& reason) {
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (!codec) {
      reason = "libavcodec has no h264_vaapi";
      return AVERROR_ENCODER_NOT_FOUND;
    }
    // The device is kept when a rate change opens the encoder again; only the surface pool and the
    // context are made anew.
    if (!device_) {
      AVBufferRef* dev = nullptr;
      int err = av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
      if (err < 0) {
        reason = "no VA-API device: " + ffmpeg::errorText(err);
        return err;
      }
      device_.reset(dev);
    }
    BufferRefPtr frames(av_hwframe_ctx_alloc(device_.get()));
    if (!frames) return AVERROR(ENOMEM);
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    // Surfaces hold NV12 while pictures arrive as I420, so submitVaapi() converts each one before
    // the upload.
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = settings_.width;
    fc->height = settings_.height;
    fc->initial_pool_size = 8;
    int err = av_hwframe_ctx_init(frames.get());
    if (err < 0) {
      reason = "VA-API frames: " + ffmpeg::errorText(err);
      return err;
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) return AVERROR(ENOMEM);
    AVCodecContext* c = ctx_.get();
    commonSettings(c);
    c->pix_fmt = AV_PIX_FMT_VAAPI;
    c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
    // The context gets a reference of its own; `frames` is still needed afterwards, as
    // submitVaapi() takes its surfaces from it.
    c->hw_frames_ctx = av_buffer_ref(frames.get());
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rc_mode", "VBR", 0);
    err = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
      reason = "h264_vaapi did not open: " + ffmpeg::errorText(err);
      ctx_.reset();
      return err;
    }
    frames_ = std::move(frames);
    // A picture in ordinary memory, reused for each conversion and uploaded from there.
    nv12_.reset(av_frame_alloc());
    if (!nv12_) return AVERROR(ENOMEM);
    nv12_->format = AV_PIX_FMT_NV12;
    nv12_->width = settings_.width;
    nv12_->height = settings_.height;
    err = av_frame_get_buffer(nv12_.get(), 0);
    if (err < 0) return err;
    return finishOpen(reason);
  }

  // libx264 takes new rates between frames; VA-API fixes them at open, so it is opened again
  // (the new session starts with a key frame and possibly new parameter sets).
  int applyRateChange(std::vector<EncodedAccessUnit>& out) {
    if (!hardware_) {
      // The wrapper hands x264 the VBV before the average; lowering both at once would pass
      // through a limit below the old average. Lower the average first, the limit a picture later.
      if (settings_.rate.averageBitRate < ctx_->bit_rate) {
        // Going from average 2,000,000 and limit 3,000,000 to 1,000,000 and 1,500,000, this
        // picture gets the new average under the old limit, and the next encode() sets the limit
        // to 1,500,000. Set together, the limit of 1,500,000 would briefly meet the average of
        // 2,000,000.
        ctx_->bit_rate = settings_.rate.averageBitRate;
        vbvPending_ = true;
      } else {
        applyRate(ctx_.get(), settings_.rate);
        vbvPending_ = false;
      }
      return 0;
    }
    // Pictures still inside the old session go to `out` before its context is dropped; otherwise
    // they would be lost.
    flush(out);
    ParameterSets old = sets_;
    ctx_.reset();
    std::string reason;
    int err = openVaapi(reason);
    if (err < 0) {
      LOG_ERROR("h264_vaapi could not take the new rate: {}", reason);
      return err;
    }
    // Compared with the sets of the old session, so a reopening that yields the same ones
    // announces nothing.
    if (!(sets_ == old)) setsChanged_ = true;
    return 0;
  }

  int submitX264(const I420View& pic, int64_t pts, AVPictureType type) {
    AVFrame* f = frame_.get();
    av_frame_unref(f);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = pic.width;
    f->height = pic.height;
    // Borrowed planes: libavcodec copies a frame without buffers before it returns.
    f->data[0] = const_cast<uint8_t*>(pic.y);
    f->data[1] = const_cast<uint8_t*>(pic.u);
    f->data[2] = const_cast<uint8_t*>(pic.v);
    f->linesize[0] = pic.strideY;
    f->linesize[1] = pic.strideU;
    f->linesize[2] = pic.strideV;
    f->pts = pts;
    f->pict_type = type;
    int err = avcodec_send_frame(ctx_.get(), f);
    // Clears the borrowed plane pointers, so frame_ does not keep addresses of the caller's
    // picture after the call.
    av_frame_unref(f);
    return err;
  }

  int submitVaapi(const I420View& pic, int64_t pts, AVPictureType type) {
    int err = av_frame_make_writable(nv12_.get());
    if (err < 0) return err;
    libyuv::I420ToNV12(pic.y, pic.strideY, pic.u, pic.strideU, pic.v, pic.strideV, nv12_->data[0],
                       nv12_->linesize[0], nv12_->data[1], nv12_->linesize[1], pic.width, pic.height);
    // Each picture gets its own surface from the pool, because the encoder may still be reading
    // earlier ones. The encoder takes its own reference when the frame is sent, so `hw` can go at
    // the end of this method.
    FramePtr hw(av_frame_alloc());
    if (!hw) return AVERROR(ENOMEM);
    err = av_hwframe_get_buffer(frames_.get(), hw.get(), 0);
    if (err < 0) return err;
    err = av_hwframe_transfer_data(hw.get(), nv12_.get(), 0);
    if (err < 0) return err;
    hw->pts = pts;
    hw->pict_type = type;  // I: an IDR picture
    return avcodec_send_frame(ctx_.get(), hw.get());
  }

  int drain(std::vector<EncodedAccessUnit>& out) {
    // One picture may yield no packet or several, so this reads until the encoder asks for input
    // (EAGAIN) or is fully drained (EOF). Neither counts as an error.
    for (;;) {
      int err = avcodec_receive_packet(ctx_.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
      if (err < 0) return err;
      EncodedAccessUnit au;
      au.pts = packet_->pts;
      au.keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      ParameterSets inBand;
      // The units are views into packet_, so their bytes are copied before the packet is released
      // below.
      for (auto nal : splitAnnexB({packet_->data, static_cast<size_t>(packet_->size)})) {
        uint8_t t = nalType(nal);
        // Parameter sets travel apart from the pictures; an in-band copy only updates them.
        if (t == kNalSps) {
          inBand.sps.assign(nal.begin(), nal.end());
        } else if (t == kNalPps) {
          inBand.pps.assign(nal.begin(), nal.end());
        } else {
          au.nalUnits.emplace_back(nal.begin(), nal.end());
        }
      }
      av_packet_unref(packet_.get());
      // A lone SPS or PPS changes nothing; both must be in the same packet. Copies equal to the
      // known sets are dropped without a notice.
      if (inBand.complete() && !(inBand == sets_)) {
        sets_ = std::move(inBand);
        setsChanged_ = true;
      }
      // The notice waits for a key picture, since that is where a decoder can start using new
      // sets. By then parameterSets() already returns them.
      if (setsChanged_ && au.keyFrame) {
        au.parameterSetsChanged = true;
        setsChanged_ = false;
      }
      if (!au.nalUnits.empty()) out.push_back(std::move(au));
    }
  }

  H264EncoderSettings settings_;
  bool hardware_ = false;
  bool rateDirty_ = false;
  bool vbvPending_ = false;
  bool setsChanged_ = false;
  bool keyRequested_ = false;
  ParameterSets sets_;
  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  BufferRefPtr device_;
  BufferRefPtr frames_;
  FramePtr nv12_;
};

}  // namespace

H264OpenResult openH264Encoder(const H264EncoderSettings& settings) {
  ffmpeg::routeLogging();
  H264OpenResult result;
  const H264EncoderSettings& s = settings;
  // 4:2:0 chroma has half the width and height, so odd sizes are refused: 1280x720 passes,
  // 1279x720 does not.
  if (s.width < 2 || s.height < 2 || (s.width % 2) || (s.height % 2) || s.fps <= 0) {
    result.error = AVERROR(EINVAL);
    result.reason = "picture size " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                    " or frame rate " + std::to_string(s.fps) + " unusable";
    return result;
  }
  std::string hwReason;
  // Software skips this attempt, Hardware returns its failure to the caller, and any other choice
  // goes on to libx264 with the reason kept in hwReason.
  if (s.backend != H264Backend::Software) {
    auto enc = std::make_unique<FfmpegH264Encoder>(s);
    int err = enc->open(true, hwReason);
    if (err == 0) {
      result.encoder = std::move(enc);
      return result;
    }
    if (s.backend == H264Backend::Hardware) {
      result.error = err;
      result.reason = hwReason;
      return result;
    }
  }
  // A new object, so nothing from a failed hardware attempt carries over.
  auto enc = std::make_unique<FfmpegH264Encoder>(s);
  std::string reason;
  int err = enc->open(false, reason);
  if (err == 0) {
    result.encoder = std::move(enc);
    return result;
  }
  result.error = err;
  // When both attempts failed, the caller sees both reasons, the hardware one first.
  result.reason = hwReason.empty() ? reason : hwReason + "; " + reason;
  return result;
}

}  // namespace pivra::codec
