#pragma once
// A receiver's picture as a real encoder writes it: the ffmpeg command line's libx264 stream of
// its moving test card (SPS and PPS behind 4-byte start codes, the SEI and the IDR slice behind
// 3-byte ones), each picture in one slice or in four, made at test time; the same stream cut
// into packets as receivers do (one NAL unit, one or two access units, or a few units wherever
// pictures begin), each unit keeping the start code the encoder gave it; and ffmpeg's own decode
// of it, its luma area-averaged to a small size, to compare what is shown against.

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace pivra::test {

using Bytes = std::vector<uint8_t>;

struct FfmpegFixture {
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  // Size of the reference pictures: each pixel is the mean luma of an 8 x 8 block of the stream's.
  static constexpr int kTileWidth = 160;
  static constexpr int kTileHeight = 90;

  std::filesystem::path file;
  Bytes stream;
  std::vector<Bytes> reference;  // one luma picture of kTileWidth x kTileHeight per decoded picture
};

inline bool runToEnd(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv));
  while (p.readLine(std::chrono::seconds(120))) {
  }
  return p.stop() == 0;
}

inline Bytes readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Makes the stream in `dir` (4 s of 1280x720 at 30 pictures a second, each picture in `slices`
// slices) and ffmpeg's decode of it.
inline std::optional<FfmpegFixture> makeFfmpegFixture(const std::filesystem::path& dir, int slices = 1) {
  FfmpegFixture f;
  const std::string name = "f" + std::to_string(slices);
  f.file = dir / (name + ".h264");
  const auto raw = dir / (name + ".yuv");
  if (!runToEnd({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "4",
                 "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
                 "slices=" + std::to_string(slices), "-bsf:v", "h264_mp4toannexb", "-f", "h264", f.file.string()}))
    return std::nullopt;
  if (!runToEnd({"ffmpeg", "-y", "-loglevel", "error", "-i", f.file.string(), "-vf",
                 "scale=" + std::to_string(FfmpegFixture::kTileWidth) + ":" + std::to_string(FfmpegFixture::kTileHeight) +
                     ":flags=area",
                 "-pix_fmt", "yuv420p", "-f", "rawvideo", raw.string()}))
    return std::nullopt;
  f.stream = readAll(f.file);
  const Bytes all = readAll(raw);
  // 4:2:0 pictures (the range stays that of the stream); only their luma planes are kept.
  const size_t luma = size_t(FfmpegFixture::kTileWidth) * FfmpegFixture::kTileHeight;
  const size_t frame = luma + 2 * (luma / 4);
  for (size_t at = 0; at + frame <= all.size(); at += frame) f.reference.emplace_back(all.begin() + at, all.begin() + at + luma);
  std::filesystem::remove(raw);
  if (f.stream.empty() || f.reference.empty()) return std::nullopt;
  return f;
}

// The fixtures of this test process, one picture in one slice or in four: each made at its first
// use in a scratch folder of the process's own, which goes when the process ends. Empty when
// ffmpeg could not make it.
inline const std::optional<FfmpegFixture>& ffmpegFixture(int slices = 1) {
  struct Scratch {
    std::filesystem::path dir;
    ~Scratch() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static const Scratch scratch = [] {
    Scratch s;
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-h264-XXXXXX").string();
    if (char* d = mkdtemp(tmpl.data())) s.dir = d;
    return s;
  }();
  static const std::optional<FfmpegFixture> one = scratch.dir.empty() ? std::nullopt : makeFfmpegFixture(scratch.dir, 1);
  if (slices == 1) return one;
  static const std::optional<FfmpegFixture> four =
      scratch.dir.empty() ? std::nullopt : makeFfmpegFixture(scratch.dir, 4);
  return four;
}

// One NAL unit as it stands in the stream: its start code (3 or 4 bytes) and the unit.
struct StreamUnit {
  Bytes bytes;
  uint8_t type = 0;
  bool firstSliceOfPicture = false;
};

inline std::vector<StreamUnit> streamUnits(const Bytes& s) {
  std::vector<size_t> codes;  // where each start code begins
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      codes.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<StreamUnit> out;
  for (size_t k = 0; k < codes.size(); ++k) {
    StreamUnit u;
    const size_t end = k + 1 < codes.size() ? codes[k + 1] : s.size();
    u.bytes.assign(s.begin() + codes[k], s.begin() + end);
    const size_t header = u.bytes[2] == 1 ? 3 : 4;
    if (u.bytes.size() <= header + 1) continue;
    u.type = u.bytes[header] & 0x1F;
    // first_mb_in_slice is the slice header's first Exp-Golomb number: 0 is the single bit 1.
    u.firstSliceOfPicture = (u.type == 1 || u.type == 5) && (u.bytes[header + 1] & 0x80);
    out.push_back(std::move(u));
  }
  return out;
}

// How a receiver cuts the stream into packets.
enum class Framing {
  OneUnitPerPacket,      // each NAL unit alone
  AccessUnits,           // one access unit each (the units in front of a picture's first slice go with it)
  TwoPicturesPerPacket,  // two access units each
  UnitsInThrees,         // three units each, wherever pictures begin: a picture split over packets
};

inline std::string framingName(Framing f) {
  const char* names[] = {"OneUnitPerPacket", "AccessUnits", "TwoPicturesPerPacket", "UnitsInThrees"};
  return names[int(f)];
}

// The stream cut for the live channel. `completes[i]`: how many pictures packet i completes
// (those whose last slice it carries).
struct PacketCut {
  std::vector<Bytes> payloads;
  std::vector<int> completes;
};

inline PacketCut cutStream(const Bytes& stream, Framing framing) {
  const auto units = streamUnits(stream);
  auto isSlice = [](const StreamUnit& u) { return u.type == 1 || u.type == 5; };
  // Where each access unit begins: after a slice, at a unit that is no slice or at a new
  // picture's first slice.
  std::vector<bool> auStart(units.size(), false);
  std::vector<bool> lastSlice(units.size(), false);
  for (size_t i = 0; i < units.size(); ++i) {
    auStart[i] = i == 0 || (isSlice(units[i - 1]) && (!isSlice(units[i]) || units[i].firstSliceOfPicture));
    if (i > 0 && auStart[i] && isSlice(units[i - 1])) lastSlice[i - 1] = true;
  }
  if (!units.empty() && isSlice(units.back())) lastSlice.back() = true;

  PacketCut cut;
  Bytes pending;
  int done = 0, aus = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    cut.payloads.push_back(std::move(pending));
    cut.completes.push_back(done);
    pending.clear();
    done = 0;
  };
  for (size_t i = 0; i < units.size(); ++i) {
    switch (framing) {
      case Framing::OneUnitPerPacket:
        flush();
        break;
      case Framing::AccessUnits:
        if (auStart[i]) flush();
        break;
      case Framing::TwoPicturesPerPacket:
        if (auStart[i] && aus++ % 2 == 0) flush();
        break;
      case Framing::UnitsInThrees:
        if (i % 3 == 0) flush();
        break;
    }
    pending.insert(pending.end(), units[i].bytes.begin(), units[i].bytes.end());
    if (lastSlice[i]) ++done;
  }
  flush();
  return cut;
}

// The mean luma (BT.601, limited range, as the picture was converted to RGB) of each block of a
// 32-bit picture (B, G, R, A in memory), kTileWidth x kTileHeight blocks: the shown picture at
// the reference's size.
inline Bytes tilesOfShownPicture(const uint8_t* argb, int stride, int width, int height) {
  const int bw = width / FfmpegFixture::kTileWidth;
  const int bh = height / FfmpegFixture::kTileHeight;
  Bytes out(size_t(FfmpegFixture::kTileWidth) * FfmpegFixture::kTileHeight, 0);
  if (bw <= 0 || bh <= 0) return out;
  for (int ty = 0; ty < FfmpegFixture::kTileHeight; ++ty)
    for (int tx = 0; tx < FfmpegFixture::kTileWidth; ++tx) {
      double sum = 0;
      for (int y = ty * bh; y < (ty + 1) * bh; ++y)
        for (int x = tx * bw; x < (tx + 1) * bw; ++x) {
          const uint8_t* p = argb + size_t(y) * stride + size_t(x) * 4;
          sum += 16.0 + (65.738 * p[2] + 129.057 * p[1] + 25.064 * p[0]) / 256.0;
        }
      out[size_t(ty) * FfmpegFixture::kTileWidth + tx] = uint8_t(std::lround(sum / (bw * bh)));
    }
  return out;
}

// Peak signal-to-noise ratio in dB of two pictures of the same size (99 when equal).
inline double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  const double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace pivra::test
