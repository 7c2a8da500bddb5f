#pragma once
// Real H.264 for the reverse-stream tests: test pictures of large colour blocks, encoded with
// the host's encoder (libx264, one slice per picture), cut into the receiver's access units
// (key: SPS, PPS, the picture's units; others: the slice; 4-byte start codes) and framed
// behind the 16-byte media header.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/codec/annexb.h"
#include "platform/codec/h264_encoder.h"
#include "platform/codec/picture.h"

namespace pivra::test {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  uint8_t r, g, b;
};

// Four quadrants of distinct colours with a white bar whose position moves with `phase` (40 pixels a phase).
inline const Rgb kQuadrants[4] = {{220, 40, 40}, {40, 180, 60}, {40, 70, 220}, {230, 200, 40}};

inline void rgbToYuv(Rgb c, uint8_t& y, uint8_t& u, uint8_t& v) {
  // BT.601 limited range, as libyuv's I420ToARGB expects.
  y = static_cast<uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
  u = static_cast<uint8_t>(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128);
  v = static_cast<uint8_t>(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128);
}

inline Rgb expectedColour(int w, int h, int x, int y, int phase) {
  const int barX = (phase * 40) % std::max(w - 32, 1);  // moves further than its width
  if (y >= h * 3 / 8 && y < h * 5 / 8 && x >= barX && x < barX + 32) return {235, 235, 235};
  return kQuadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
}

inline codec::I420Buffer testPicture(int w, int h, int phase) {
  codec::I420Buffer p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t Y, U, V;
      rgbToYuv(expectedColour(w, h, x, y, phase), Y, U, V);
      p.dataY()[y * p.strideY() + x] = Y;
      if (x % 2 == 0 && y % 2 == 0) {
        p.dataU()[(y / 2) * p.strideUV() + x / 2] = U;
        p.dataV()[(y / 2) * p.strideUV() + x / 2] = V;
      }
    }
  return p;
}

inline void appendNal(Bytes& out, const Bytes& nal) {
  static const uint8_t code[4] = {0, 0, 0, 1};
  out.insert(out.end(), code, code + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

struct EncodedStream {
  int width = 0;
  int height = 0;
  codec::ParameterSets sets;
  std::vector<Bytes> accessUnits;  // as the receiver sends them
  std::vector<bool> keyFrames;
};

// `count` pictures, a key picture every `keyInterval`.
inline EncodedStream encodeTestStream(int w, int h, int count, int keyInterval = 30) {
  EncodedStream s;
  s.width = w;
  s.height = h;
  codec::H264EncoderSettings settings;
  settings.width = w;
  settings.height = h;
  settings.fps = 30;
  settings.keyFrameInterval = keyInterval;
  settings.rate = {4'000'000, 6'000'000, 6'000'000};
  settings.threads = 1;  // one slice per picture
  settings.backend = codec::H264Backend::Software;
  auto opened = codec::openH264Encoder(settings);
  EXPECT_TRUE(opened.encoder) << opened.reason;
  if (!opened.encoder) return s;
  s.sets = opened.encoder->parameterSets();
  std::vector<codec::EncodedAccessUnit> units;
  for (int i = 0; i < count; ++i) {
    codec::I420Buffer pic = testPicture(w, h, i);
    EXPECT_EQ(opened.encoder->encode(pic.view(), i, units), 0);
  }
  opened.encoder->flush(units);
  for (const auto& au : units) {
    Bytes out;
    if (au.keyFrame) {
      appendNal(out, s.sets.sps);
      appendNal(out, s.sets.pps);
    }
    for (const auto& nal : au.nalUnits) {
      // The receiver sends no SEI in front of a lone slice.
      if (!au.keyFrame && codec::nalType(nal) == codec::kNalSei) continue;
      appendNal(out, nal);
    }
    s.accessUnits.push_back(std::move(out));
    s.keyFrames.push_back(au.keyFrame);
  }
  return s;
}

// The 16-byte media header (marker 1, kind 2 picture, sequence, time, SSRC, length) + payload.
inline Bytes framePacket(const Bytes& payload, uint32_t ssrc = 0x01020304) {
  Bytes out(16, 0);
  out[0] = 1;
  out[1] = 2;
  const uint32_t t = 0x5A5A5A5A;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(t >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    out[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Mean absolute difference per channel between 32-bit pixels (B, G, R, A in memory) of w x h
// and the source picture of `phase` drawn at that size.
// `bandOnly`: only the rows of the moving bar, where pictures of different phases differ.
inline double meanDifferenceToSource(const uint8_t* argb, int stride, int w, int h, int phase, int sourceW,
                                     int sourceH, bool bandOnly = false) {
  double sum = 0;
  const int y0 = bandOnly ? h * 3 / 8 + 2 : 0;
  const int y1 = bandOnly ? h * 5 / 8 - 2 : h;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = argb + y * stride + x * 4;
      Rgb c = expectedColour(sourceW, sourceH, x * sourceW / w, y * sourceH / h, phase);
      sum += std::abs(px[2] - c.r) + std::abs(px[1] - c.g) + std::abs(px[0] - c.b);
    }
  return sum / (3.0 * w * (y1 - y0));
}

}  // namespace pivra::test
