/*
 * Converts between the session state, the packet struct and its wire bytes, and makes the reply to
 * a received packet. bytes() and parse() mirror each other, so a change to the field order in one
 * must be made in the other. The functions keep no state of their own.
 */
#include "Socket/RTCPSocketServeManager/RtcpStatePacket.h"

namespace pivra {

RtcpStatePacket RtcpStatePacket::fromSessionState(const NetServiceInfo& info) {
  RtcpStatePacket p;
  p.ssrc = info.ssrcIntValue();
  p.rtspReplayStatusType = static_cast<uint8_t>(info.rtspReplayStatusType() & 0xFF);
  p.sessionStatus = static_cast<uint8_t>(info.rtspStatusType() & 0xFF);
  p.fullScreen = info.is_fullScreen() ? 1 : 0;
  p.openNotation = info.is_openNotation() ? 1 : 0;
  p.openVoice = info.is_openVoice() ? 1 : 0;
  p.openPPT = info.is_openPPT() ? 1 : 0;
  p.openDlna = info.is_openDlna() ? 1 : 0;
  p.openAspectRatio = info.is_openAspectRatio() ? 1 : 0;
  p.expandByte = 0;  // reserved
  return p;
}

std::vector<uint8_t> RtcpStatePacket::bytes() const {
  // Made unsigned so the shifts move plain bits: an ssrc of -2 goes out as FF FF FF FE.
  const auto s = static_cast<uint32_t>(ssrc);
  return {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
          static_cast<uint8_t>(s),       rtspReplayStatusType,           sessionStatus,
          fullScreen,                    openNotation,                   openVoice,
          openPPT,                       openDlna,                       openAspectRatio,
          static_cast<uint8_t>(expandByte >> 8), static_cast<uint8_t>(expandByte)};
}

std::optional<RtcpStatePacket> RtcpStatePacket::parse(const std::vector<uint8_t>& d) {
  if (d.size() < kSize) return std::nullopt;
  RtcpStatePacket p;
  // Widened before shifting: as an int, a first byte of 0x80 or more would run into the sign bit.
  p.ssrc = static_cast<int32_t>((uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3]);
  p.rtspReplayStatusType = d[4];
  p.sessionStatus = d[5];
  p.fullScreen = d[6];
  p.openNotation = d[7];
  p.openVoice = d[8];
  p.openPPT = d[9];
  p.openDlna = d[10];
  p.openAspectRatio = d[11];
  p.expandByte = static_cast<uint16_t>((d[12] << 8) | d[13]);
  return p;
}

std::optional<std::vector<uint8_t>> RtcpStatePacket::echoFor(const std::vector<uint8_t>& data) {
  // The size test comes first because it guards the index. A reply carries 0 and so gets no reply
  // itself, which keeps two ends from echoing each other endlessly.
  if (data.size() < kSize || data[kReplyRequestOffset] != 1) return std::nullopt;
  auto echo = data;
  echo[kReplyRequestOffset] = 0;
  return echo;
}

}  // namespace pivra
