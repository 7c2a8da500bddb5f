#pragma once
// Pieces of the end-to-end cast tests: the receiver's side of the media stream decoded, the
// colour of a decoded pixel, a decoded picture saved as PNG (with ffmpeg) for a look, the
// state packets sent, and painting the root window.

#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "Screen/vc/capture/MediaPacket.h"
#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"
#include "platform/x11/display_backend.h"
#include "platform/codec/h264_decoder.h"
#include "support/child_process.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra {
inline void PrintTo(const VideoRect& r, std::ostream* os) { *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }
namespace x11 {
inline void PrintTo(const DisplayRect& r, std::ostream* os) { *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }
}  // namespace x11
}  // namespace pivra

namespace pivra::test {

struct Decoded {
  int pictures = 0;
  int pictureUnits = 0;
  int width = 0, height = 0;
  codec::I420BufferPtr last;  // the newest picture
};

// The receiver's side of the media stream: packets split, NAL units gathered into access units
// (parameter sets go with the picture that follows) and decoded.
inline Decoded decodeMediaStream(const Bytes& stream) {
  Decoded out;
  auto decoder = codec::openH264Decoder({});
  if (!decoder.decoder) return out;
  Bytes unit;
  for (const auto& p : splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || !p.startCodeOk || p.payload.empty()) continue;
    ++out.pictureUnits;
    unit.insert(unit.end(), std::begin(kMediaStartCode), std::end(kMediaStartCode));
    unit.insert(unit.end(), p.payload.begin(), p.payload.end());
    const int type = p.payload[0] & 0x1F;
    if (type != 1 && type != 5) continue;  // not a slice yet
    auto r = decoder.decoder->decode(unit);
    unit.clear();
    if (r.status == codec::H264DecodeStatus::Picture && r.picture) {
      ++out.pictures;
      out.width = r.picture->width();
      out.height = r.picture->height();
      out.last = r.picture;
    }
  }
  return out;
}

// 0xRRGGBB of one pixel of a decoded picture (BT.601, limited range, as the capture converts).
inline uint32_t rgbAt(const codec::I420Buffer& p, int x, int y) {
  const double Y = 1.164 * (p.dataY()[y * p.strideY() + x] - 16);
  const double U = p.dataU()[(y / 2) * p.strideUV() + x / 2] - 128;
  const double V = p.dataV()[(y / 2) * p.strideUV() + x / 2] - 128;
  auto c = [](double v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  return (c(Y + 1.596 * V) << 16) | (c(Y - 0.813 * V - 0.391 * U) << 8) | c(Y + 2.018 * U);
}

// Whether two colours are alike after the trip through H.264.
inline bool near(uint32_t a, uint32_t b, int tolerance = 40) {
  for (int shift : {16, 8, 0}) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// Saves a decoded picture as <name>.png in the working directory (the test's build folder).
inline bool savePng(const codec::I420Buffer& p, const std::string& name) {
  const std::string raw = name + ".yuv";
  FILE* f = std::fopen(raw.c_str(), "wb");
  if (!f) return false;
  const size_t bytes = size_t(p.strideY()) * p.height() + 2 * size_t(p.strideUV()) * p.chromaHeight();
  std::fwrite(p.dataY(), 1, bytes, f);
  std::fclose(f);
  ChildProcess ffmpeg({"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                       std::to_string(p.width()) + "x" + std::to_string(p.height()), "-i", raw, name + ".png"});
  while (ffmpeg.readLine(std::chrono::seconds(20))) {
  }
  const bool ok = ffmpeg.stop() == 0;
  std::remove(raw.c_str());
  return ok;
}

// Session status bytes of the state packets this sender wrote on the RTCP channel.
inline std::vector<int> statusesSent(const receiver::FramedChannelHandler& rtcp, int connection) {
  std::vector<int> out;
  for (const auto& f : rtcp.frames(connection))
    if (f.size() >= 6) out.push_back(f[5]);
  return out;
}

// Paints a rectangle of the root window of $DISPLAY.
inline void fillRoot(int x, int y, int w, int h, uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_gcontext_t gc = xcb_generate_id(c);
  const std::array<uint32_t, 2> values{rgb, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values.data());
  xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
  xcb_poly_fill_rectangle(c, root, gc, 1, &r);
  xcb_free_gc(c, gc);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace pivra::test
