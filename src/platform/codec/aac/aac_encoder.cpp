/*
 * Turns interleaved 16-bit samples into raw AAC access units with libavcodec's native encoder.
 * open() checks the settings and prepares a context plus one frame and one packet that are reused
 * throughout. encode() cuts the input into encoder frames and keeps the remainder in `pending` for
 * the next call; submit() converts a frame to planar float and sends it, and drain() collects the
 * packets that are ready. flush() pads the remainder and ends the stream, after which the context
 * accepts no more frames. Nothing is locked, so calls on one encoder must not overlap.
 */
#include "platform/codec/aac/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "platform/codec/ffmpeg_util.h"
#include "platform/log/log.h"

namespace pivra::codec {

struct AacEncoder::Impl {
  AacEncoderSettings settings;
  ffmpeg::CodecContextPtr ctx;
  ffmpeg::FramePtr frame;
  ffmpeg::PacketPtr packet;
  std::vector<int16_t> pending;  // interleaved samples of a part frame
  int64_t nextPts = 0;

  // EAGAIN means the encoder wants more input and EOF that a flushed one is empty; both are normal
  // ends. Emptying the encoder after each frame keeps the next avcodec_send_frame() from being
  // refused for waiting output.
  int drain(std::vector<Bytes>& out) {
    for (;;) {
      int r = avcodec_receive_packet(ctx.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      if (packet->size > 0) out.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  }

  int submit(const int16_t* interleaved, int samples, std::vector<Bytes>& out) {
    // The encoder may still hold a reference to the previous frame's buffer; this call then
    // provides a new buffer, so the samples below do not overwrite it.
    int r = av_frame_make_writable(frame.get());
    if (r < 0) return r;
    const int ch = settings.channels;
    const int n = ctx->frame_size;
    for (int c = 0; c < ch; ++c) {
      auto* plane = reinterpret_cast<float*>(frame->data[c]);
      // Picks channel c out of the interleaved data and scales it: 16384 becomes 0.5 and -32768
      // becomes -1.0. `samples` counts per channel.
      for (int i = 0; i < samples; ++i) plane[i] = static_cast<float>(interleaved[i * ch + c]) / 32768.0f;
      for (int i = samples; i < n; ++i) plane[i] = 0.0f;
    }
    frame->nb_samples = n;
    frame->pts = nextPts;
    // The time base is one sample, so with 1024-sample frames the timestamps run 0, 1024, 2048.
    // Padding counts too.
    nextPts += n;
    r = avcodec_send_frame(ctx.get(), frame.get());
    if (r < 0) return r;
    return drain(out);
  }
};

AacEncoder::AacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacEncoder::~AacEncoder() = default;

std::unique_ptr<AacEncoder> AacEncoder::open(const AacEncoderSettings& settings, std::string* reason) {
  ffmpeg::routeLogging();
  auto fail = [&](const std::string& why) -> std::unique_ptr<AacEncoder> {
    if (reason) *reason = why;
    LOG_WARN("AAC encoder did not open: {}", why);
    return nullptr;
  };
  // Eight is also the number of plane pointers in AVFrame::data, which submit() indexes by
  // channel.
  if (settings.sampleRate <= 0 || settings.channels < 1 || settings.channels > 8 || settings.bitRate <= 0)
    return fail("bad settings");
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return fail("FFmpeg has no native AAC encoder");
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->ctx.reset(avcodec_alloc_context3(codec));
  if (!impl->ctx) return fail("no memory");
  AVCodecContext* c = impl->ctx.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = settings.sampleRate;
  av_channel_layout_default(&c->ch_layout, settings.channels);
  c->bit_rate = settings.bitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, settings.sampleRate};
  // Raw access units: no ADTS in the packets; the configuration goes to extradata instead.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(c, codec, nullptr);
  if (r < 0) return fail(ffmpeg::errorText(r));
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return fail("no memory");
  impl->frame->format = c->sample_fmt;
  // The buffer size follows from frame_size, which is known only after avcodec_open2().
  impl->frame->nb_samples = c->frame_size;
  av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout);
  impl->frame->sample_rate = c->sample_rate;
  r = av_frame_get_buffer(impl->frame.get(), 0);
  if (r < 0) return fail(ffmpeg::errorText(r));
  return std::unique_ptr<AacEncoder>(new AacEncoder(std::move(impl)));
}

int AacEncoder::encode(std::span<const int16_t> interleaved, std::vector<Bytes>& out) {
  Impl& m = *impl_;
  const size_t ch = static_cast<size_t>(m.settings.channels);
  const size_t frameSamples = static_cast<size_t>(m.ctx->frame_size) * ch;
  size_t used = 0;
  // Older samples go first. With 2048 values per stereo frame and 1500 pending, up to 548 are
  // taken from the input; if fewer arrive, nothing is encoded yet.
  if (!m.pending.empty()) {
    const size_t need = frameSamples - m.pending.size();
    const size_t take = std::min(need, interleaved.size());
    m.pending.insert(m.pending.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(take));
    used = take;
    if (m.pending.size() < frameSamples) return 0;
    int r = m.submit(m.pending.data(), m.ctx->frame_size, out);
    m.pending.clear();
    if (r < 0) return r;
  }
  while (interleaved.size() - used >= frameSamples) {
    int r = m.submit(interleaved.data() + used, m.ctx->frame_size, out);
    if (r < 0) return r;
    used += frameSamples;
  }
  // Only whole sample frames (all channels) are kept.
  const size_t rest = (interleaved.size() - used) / ch * ch;
  m.pending.assign(interleaved.begin() + static_cast<std::ptrdiff_t>(used),
                   interleaved.begin() + static_cast<std::ptrdiff_t>(used + rest));
  return 0;
}

void AacEncoder::flush(std::vector<Bytes>& out) {
  Impl& m = *impl_;
  if (!m.pending.empty()) {
    // 1200 pending stereo values are 600 samples per channel; submit() fills the other 424 of a
    // 1024-sample frame with zeros.
    m.submit(m.pending.data(), static_cast<int>(m.pending.size() / static_cast<size_t>(m.settings.channels)), out);
    m.pending.clear();
  }
  if (avcodec_send_frame(m.ctx.get(), nullptr) >= 0) m.drain(out);
}

const AacEncoderSettings& AacEncoder::settings() const { return impl_->settings; }
int AacEncoder::frameSize() const { return impl_->ctx->frame_size; }

AacEncoder::Bytes AacEncoder::audioSpecificConfig() const {
  const AVCodecContext* c = impl_->ctx.get();
  if (!c->extradata || c->extradata_size <= 0) return {};
  return Bytes(c->extradata, c->extradata + c->extradata_size);
}

}  // namespace pivra::codec
