#pragma once
// The receiver's side of a cast from the Wayland session: the media stream's pictures counted,
// decoded to B, G, R, X, saved as Annex B, and compared with the test client's picture.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Screen/vc/capture/capture_test_support.h"
#include "platform/codec/h264_decoder.h"
#include "platform/wayland/pipewire_stream.h"
#include "support/wayland/test_picture.h"
#include "support/wayland/wayland_session.h"

namespace pivra::test::wayland {

// The newest decoded picture of the media stream, as B, G, R, X.
struct Decoded {
  int pictures = 0;
  pivra::wayland::StreamFrame last;
};

// The media stream's pictures as an Annex B file, for a look with other tools.
inline void saveAnnexB(const Bytes& stream, const std::string& path) {
  Bytes out;
  for (const auto& p : test::splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || !p.startCodeOk) continue;
    out.insert(out.end(), std::begin(kMediaStartCode), std::end(kMediaStartCode));
    out.insert(out.end(), p.payload.begin(), p.payload.end());
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

inline Decoded decodeMediaStream(const Bytes& stream) {
  Decoded out;
  auto decoder = codec::openH264Decoder({});
  if (!decoder.decoder) return out;
  // Slices are gathered into access units: a slice whose first macroblock is 0 starts a picture.
  Bytes unit;
  bool unitHasSlice = false;
  codec::I420BufferPtr last;
  auto decodeUnit = [&] {
    if (!unitHasSlice) return;
    auto r = decoder.decoder->decode(unit);
    unit.clear();
    unitHasSlice = false;
    if (r.status == codec::H264DecodeStatus::Picture && r.picture) {
      ++out.pictures;
      last = r.picture;
    }
  };
  for (const auto& p : test::splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || !p.startCodeOk || p.payload.empty()) continue;
    const int type = p.payload[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    if (unitHasSlice && (!slice || (p.payload.size() > 1 && (p.payload[1] & 0x80)))) decodeUnit();
    unit.insert(unit.end(), std::begin(kMediaStartCode), std::end(kMediaStartCode));
    unit.insert(unit.end(), p.payload.begin(), p.payload.end());
    unitHasSlice = unitHasSlice || slice;
  }
  decodeUnit();
  if (last) {
    auto& f = out.last;
    f.width = last->width();
    f.height = last->height();
    f.stride = f.width * 4;
    f.bgrx.resize(size_t(f.stride) * f.height);
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const double Y = last->dataY()[size_t(y) * last->strideY() + x];
        const double U = last->dataU()[size_t(y / 2) * last->strideUV() + x / 2] - 128.0;
        const double V = last->dataV()[size_t(y / 2) * last->strideUV() + x / 2] - 128.0;
        const double c = 1.164 * (Y - 16);
        auto clamp = [](double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); };
        uint8_t* p = f.bgrx.data() + size_t(y) * f.stride + size_t(x) * 4;
        p[0] = clamp(c + 2.018 * U);
        p[1] = clamp(c - 0.391 * U - 0.813 * V);
        p[2] = clamp(c + 1.596 * V);
        p[3] = 255;
      }
    }
    f.sequence = 1;
  }
  return out;
}

// Pictures in the stream (slices that start a picture), without decoding: cheap enough to ask
// at every turn of the loop while the cast runs in virtual time.
inline int picturesIn(const Bytes& stream) {
  int n = 0;
  for (const auto& p : test::splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || p.payload.size() < 2) continue;
    const int type = p.payload[0] & 0x1F;
    if ((type == 1 || type == 5) && (p.payload[1] & 0x80)) ++n;
  }
  return n;
}

}  // namespace pivra::test::wayland
