#pragma once
// Test helper: decodes raw AAC access units the way the receiver must (AAC LC, 48 kHz, stereo,
// no ADTS: the configuration comes out of band), and measures a tone's frequency.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace pivra::test {

struct DecodedSound {
  int sampleRate = 0;
  int channels = 0;
  int errors = 0;
  std::vector<float> left;  // the first channel
  std::vector<float> right;
};

inline DecodedSound decodeRawAac(const std::vector<std::vector<uint8_t>>& units,
                                 std::vector<uint8_t> config = {0x11, 0x90}) {
  DecodedSound out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(config.begin(), config.end(), c->extradata);
  c->extradata_size = static_cast<int>(config.size());
  if (avcodec_open2(c, codec, nullptr) < 0) {
    ++out.errors;
    avcodec_free_context(&c);
    return out;
  }
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  auto take = [&] {
    while (avcodec_receive_frame(c, f) == 0) {
      out.sampleRate = f->sample_rate;
      out.channels = f->ch_layout.nb_channels;
      if (f->format == AV_SAMPLE_FMT_FLTP) {
        const auto* l = reinterpret_cast<const float*>(f->data[0]);
        out.left.insert(out.left.end(), l, l + f->nb_samples);
        if (out.channels > 1) {
          const auto* r = reinterpret_cast<const float*>(f->data[1]);
          out.right.insert(out.right.end(), r, r + f->nb_samples);
        }
      }
      av_frame_unref(f);
    }
  };
  for (const auto& u : units) {
    av_new_packet(p, static_cast<int>(u.size()));
    std::copy(u.begin(), u.end(), p->data);
    if (avcodec_send_packet(c, p) < 0) ++out.errors;
    av_packet_unref(p);
    take();
  }
  avcodec_send_packet(c, nullptr);
  take();
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&c);
  return out;
}

// Frequency from upward zero crossings over the samples (after `skip`), with a small
// hysteresis so noise near zero does not count.
inline double toneFrequency(std::span<const float> s, int sampleRate, size_t skip = 2048) {
  if (s.size() <= skip + 2) return 0;
  int crossings = 0;
  size_t first = 0, last = 0;
  bool below = false;
  for (size_t i = skip; i < s.size(); ++i) {
    if (s[i] < -0.02f) below = true;
    if (below && s[i] > 0.02f) {
      below = false;
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(sampleRate) / static_cast<double>(last - first);
}

inline double rms(std::span<const float> s) {
  if (s.empty()) return 0;
  double a = 0;
  for (float v : s) a += double{v} * v;
  return std::sqrt(a / static_cast<double>(s.size()));
}

}  // namespace pivra::test
