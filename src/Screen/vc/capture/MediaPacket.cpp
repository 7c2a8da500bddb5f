/*
 * Builds and reads the 16-byte header that precedes each media payload. The framer draws a counter
 * value, the time and the SSRC for a packet, then hands them to the stateless builder, which
 * allocates the whole packet once and fills it in. The parser reverses the header layout but
 * judges only the size, so callers check marker, kind and length themselves.
 */
#include "Screen/vc/capture/MediaPacket.h"

#include <chrono>
#include <cstring>

namespace pivra {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Each byte is widened before its shift, since a plain int would overflow for a top byte of 128 or
// more.
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t wallSeconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

Bytes buildMediaPacket(std::span<const uint8_t> payload, bool video, int64_t counter, uint64_t unixSeconds, int32_t ssrc) {
  const size_t extra = video ? sizeof kMediaStartCode : 0;
  Bytes out(kMediaPacketHeaderSize + extra + payload.size());
  uint8_t* p = out.data();
  p[0] = 1;
  p[1] = video ? MediaPacketKindPicture : MediaPacketKindSound;
  // The high half of the counter, as receivers have always read it.
  put16(p + 2, static_cast<uint16_t>(static_cast<uint64_t>(counter) >> 16));
  // Multiplied in 64 bits, then cut to the low 32: second 4,294,968 gives 4,294,968,000 and is
  // written as 704.
  put32(p + 4, static_cast<uint32_t>(unixSeconds * 1000u));
  put32(p + 8, static_cast<uint32_t>(ssrc));
  put32(p + 12, static_cast<uint32_t>(payload.size() + extra));
  if (video) std::memcpy(p + kMediaPacketHeaderSize, kMediaStartCode, sizeof kMediaStartCode);
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(p + kMediaPacketHeaderSize + extra, payload.data(), payload.size());
  return out;
}

std::optional<MediaPacketHeader> parseMediaPacketHeader(std::span<const uint8_t> b) {
  if (b.size() < kMediaPacketHeaderSize) return std::nullopt;
  MediaPacketHeader h;
  h.marker = b[0];
  h.kind = b[1];
  h.sequence = static_cast<uint16_t>((b[2] << 8) | b[3]);
  h.time = get32(&b[4]);
  h.ssrc = static_cast<int32_t>(get32(&b[8]));
  h.length = get32(&b[12]);
  return h;
}

MediaPacketFramer::MediaPacketFramer(SsrcSource ssrc, SecondsSource seconds)
    : ssrc_(std::move(ssrc)), seconds_(seconds ? std::move(seconds) : SecondsSource(wallSeconds)) {}

Bytes MediaPacketFramer::addRTSPHeaderVideo(std::span<const uint8_t> payload, bool video) {
  // fetch_add returns the value before the increment in one atomic step, so simultaneous callers
  // get different numbers. Counter 65,536 is the first whose sequence field reads 1.
  const int64_t n = count_.fetch_add(1);
  return buildMediaPacket(payload, video, n, seconds_(), ssrc_ ? ssrc_() : 0);
}

}  // namespace pivra
