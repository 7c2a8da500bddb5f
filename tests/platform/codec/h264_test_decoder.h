#pragma once
// Test helper: decodes an H.264 byte stream with libavcodec's own decoder and tells how many
// pictures came out and of what size; also makes moving synthetic pictures.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/codec/picture.h"

namespace pivra::test {

struct DecodeResult {
  int frames = 0;
  int width = 0;
  int height = 0;
  int errors = 0;  // decoder calls that failed
};

class H264TestDecoder {
 public:
  H264TestDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    avcodec_open2(ctx_, codec, nullptr);
    parser_ = av_parser_init(AV_CODEC_ID_H264);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264TestDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    av_parser_close(parser_);
    avcodec_free_context(&ctx_);
  }
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;

  // One NAL unit without start code; a 4-byte start code is put in front.
  void pushNal(std::span<const uint8_t> nal) {
    stream_.insert(stream_.end(), {0, 0, 0, 1});
    stream_.insert(stream_.end(), nal.begin(), nal.end());
  }
  const std::vector<uint8_t>& stream() const { return stream_; }

  DecodeResult decodeAll() {
    DecodeResult r;
    const uint8_t* data = stream_.data();
    size_t left = stream_.size();
    while (left > 0) {
      int used = av_parser_parse2(parser_, ctx_, &pkt_->data, &pkt_->size, data, static_cast<int>(left),
                                  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) {
        ++r.errors;
        break;
      }
      data += used;
      left -= static_cast<size_t>(used);
      if (pkt_->size > 0) send(pkt_, r);
    }
    // The parser keeps the last picture until it sees the end.
    av_parser_parse2(parser_, ctx_, &pkt_->data, &pkt_->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt_->size > 0) send(pkt_, r);
    send(nullptr, r);
    return r;
  }

 private:
  void send(AVPacket* p, DecodeResult& r) {
    if (avcodec_send_packet(ctx_, p) < 0) ++r.errors;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ++r.frames;
      r.width = frame_->width;
      r.height = frame_->height;
      av_frame_unref(frame_);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> stream_;
};

// A picture with a bright square that moves with `index` over a gradient.
inline codec::I420Buffer movingPicture(int width, int height, int index) {
  codec::I420Buffer b(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) b.dataY()[y * b.strideY() + x] = static_cast<uint8_t>((x + y + index) & 0x7F);
  }
  const int side = std::max(4, width / 6);
  const int ox = (index * 3) % std::max(1, width - side);
  const int oy = (index * 2) % std::max(1, height - side);
  for (int y = oy; y < oy + side && y < height; ++y) {
    for (int x = ox; x < ox + side && x < width; ++x) b.dataY()[y * b.strideY() + x] = 235;
  }
  for (int y = 0; y < b.chromaHeight(); ++y) {
    for (int x = 0; x < b.strideUV(); ++x) {
      b.dataU()[y * b.strideUV() + x] = static_cast<uint8_t>(128 + ((x + index) & 0x1F));
      b.dataV()[y * b.strideUV() + x] = static_cast<uint8_t>(128 - ((y + index) & 0x1F));
    }
  }
  return b;
}

}  // namespace pivra::test
