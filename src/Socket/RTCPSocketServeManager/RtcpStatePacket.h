#pragma once
// The 14-byte state packet of the RTCP channel, in both directions: no length prefix, no other
// framing, multi-byte values most significant byte first.
//
//   0..3 SSRC   4 reply request (1: send it back; 0: this is the reply)   5 session status
//   6 full screen   7 annotation   8 sound on the receiver   9 presentation   10 DLNA
//   11 keep aspect ratio   12..13 reserved (zero)

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/NetServiceInfo.h"

namespace pivra {

struct RtcpStatePacket {
  static constexpr size_t kSize = 14;
  static constexpr size_t kReplyRequestOffset = 4;

  int32_t ssrc = 0;
  uint8_t rtspReplayStatusType = 1;
  uint8_t sessionStatus = 0;
  uint8_t fullScreen = 0;
  uint8_t openNotation = 0;
  uint8_t openVoice = 0;
  uint8_t openPPT = 0;
  uint8_t openDlna = 0;
  uint8_t openAspectRatio = 0;
  uint16_t expandByte = 0;

  // The packet this sender sends: the session state at the moment of the call, field by field.
  static RtcpStatePacket fromSessionState(const NetServiceInfo& info);
  std::vector<uint8_t> bytes() const;
  // The first 14 bytes of a read; nothing when it holds fewer.
  static std::optional<RtcpStatePacket> parse(const std::vector<uint8_t>& data);

  // What goes back for a received read: the whole read with byte 4 set to 0, when it holds a
  // whole packet whose byte 4 is 1; nothing otherwise.
  static std::optional<std::vector<uint8_t>> echoFor(const std::vector<uint8_t>& data);
};

}  // namespace pivra
