#pragma once
// The media channel's packet framing: a 16-byte big-endian MediaPacketHeader in front of every
// H.264 NAL unit (behind a 4-byte start code) and every AAC access unit.
//
//   0  1  marker, always 1
//   1  1  MediaPacketKind: 1 sound, 2 picture
//   2  2  sequence: bits 31..16 of the packet counter (0 for the first 65,536 packets)
//   4  4  time: whole seconds since 1970 x 1000, modulo 2^32
//   8  4  SSRC (NetServiceInfo ssrcIntValue)
//  12  4  payload length; for pictures it counts the start code too
//  16  4  pictures only: 00 00 00 01
//  then the payload (the NAL unit without start code or length prefix, or the AAC bytes)

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace pivra {

using Bytes = std::vector<uint8_t>;

enum MediaPacketKind : uint8_t {
  MediaPacketKindSound = 1,
  MediaPacketKindPicture = 2,
};

inline constexpr size_t kMediaPacketHeaderSize = 16;
inline constexpr uint8_t kMediaStartCode[4] = {0, 0, 0, 1};

struct MediaPacketHeader {
  uint8_t marker = 1;
  uint8_t kind = 0;
  uint16_t sequence = 0;
  uint32_t time = 0;
  int32_t ssrc = 0;
  uint32_t length = 0;
};

// One packet for `payload` with the counter value `counter`, at `unixSeconds`.
Bytes buildMediaPacket(std::span<const uint8_t> payload, bool video, int64_t counter, uint64_t unixSeconds, int32_t ssrc);

// Reads the 16 header bytes (for the receiver side of tests and the benchmark); nullopt when
// fewer than 16 bytes are given.
std::optional<MediaPacketHeader> parseMediaPacketHeader(std::span<const uint8_t> bytes);

// Where framed packets go: the media channel implements it. Called from the capture thread
// (pictures) and the sound queue (sound) at the same time; an implementation must take whole
// packets from both without interleaving their bytes.
class MediaPacketSink {
 public:
  virtual ~MediaPacketSink() = default;
  virtual void sendPacket(std::vector<uint8_t> packet) = 0;
  // Whether a packet handed over now reaches the receiver (the media channel drops packets while
  // it is down). Any thread.
  virtual bool isConnected() const { return true; }
};

// addRTSPHeader:video: with the cast's packet counter. The counter is shared by the picture and
// the sound threads; each packet takes one value of it, whole.
class MediaPacketFramer {
 public:
  using SsrcSource = std::function<int32_t()>;
  using SecondsSource = std::function<uint64_t()>;
  // seconds null: the system's wall clock.
  explicit MediaPacketFramer(SsrcSource ssrc, SecondsSource seconds = nullptr);

  Bytes addRTSPHeaderVideo(std::span<const uint8_t> payload, bool video);

  int64_t count() const { return count_.load(); }
  // Tests start the counter near a boundary of its high half.
  void setCount(int64_t value) { count_.store(value); }

 private:
  SsrcSource ssrc_;
  SecondsSource seconds_;
  std::atomic<int64_t> count_{0};
};

}  // namespace pivra
