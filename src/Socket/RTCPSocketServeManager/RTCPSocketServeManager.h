#pragma once
// The RTCP channel: a TCP connection to the receiver's PORT_RTCP that carries nothing but the
// 14-byte state packet, both ways. On every connection the greeting goes first (written by the
// session manager's connect block through sendMessageToServicePort), then one state packet
// built here; every packet read is handed on as "kRTCPInformation" on the main queue.
//
// It reconnects on "_rtcpReConnectFCQueue" (first tick 1 s, then every 5 s) while the session
// channel is up, with no limit, and closes on "kRTSPReconnect". A connect while connecting or
// connected starts over. The packets have no framing of their own and TCP keeps no write
// apart, so the stream of each connection is cut into packets from its first byte: the bytes
// of a packet a read ends inside wait for the next read.
//
// Only the receiver's latest state counts, so what waits for the main queue is folded: of the
// packets read since the last post, the latest stands for those before it (with the last one
// that asked for a reply, when the latest does not ask), and the echoes of our own packets are
// kept beside it. One post at a time waits on the main queue, whatever the receiver sends.
//
// Every packet built here asks for a reply (byte 4 = 1); the receiver's echo of it comes back
// with byte 4 = 0 and is otherwise the same. The last few packets built are kept until their
// echo came (for a few seconds at most), so the session manager can tell an echo (an answer)
// from the receiver's own state.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Socket/RTCPSocketServeManager/RtcpStatePacket.h"
#include "Socket/RTCPSocketServeManager/SideChannelServeManager.h"

namespace pivra {

class RTCPSocketServeManager final : public SideChannelServeManager {
  struct Token {};

 public:
  // The one manager of the process, on the shared session state; never destroyed.
  static const std::shared_ptr<RTCPSocketServeManager>& sharedInstance();
  // A manager of its own on `info` (tests).
  static std::shared_ptr<RTCPSocketServeManager> create(NetServiceInfo& info);
  RTCPSocketServeManager(Token, NetServiceInfo& info);

  // The greeting: the first write of each connection; everything else waits for it.
  void sendMessageToServicePort(const SocketData& data, int64_t port);
  // As sendMessageToServicePort (the channel has no answers to hand to a block).
  void sendMessageToServicePortSuccess(const SocketData& data, int64_t port, SocketDataBlock success) override;
  // A state packet of the session state now, in one write.
  void sendControllInformation();
  // The given bytes unchanged (the echo of a received packet).
  void sendControllInformationWithData(const SocketData& data);
  // True when `packet` is the echo of a packet built here whose echo had not come yet; that
  // packet (and any before it, whose echoes would have come first) then counts as answered.
  // Only the last kAwaitedEchoes packets, built within kEchoWait, are awaited: a receiver that
  // does not echo cannot have its own later packets taken for echoes for long.
  bool takeEchoOfSentPacket(const SocketData& packet);
  // Whether `packet` would be taken as such an echo now (it is not taken).
  bool isAwaitedEcho(const uint8_t* packet, size_t size);

  static constexpr size_t kAwaitedEchoes = 16;
  // A receiver's flood of reads is logged once per burst: at most one line per interval.
  static constexpr dispatch::Duration kReadLogInterval = std::chrono::seconds(10);
  static constexpr dispatch::Duration kEchoWait = std::chrono::seconds(5);

 protected:
  void didConnect() override;
  void didReadChunk(const SocketData& chunk) override;

 private:
  struct Sent {
    dispatch::TimePoint at;
    SocketData echo;  // the packet with byte 4 = 0
  };
  std::mutex sentMutex_;
  std::deque<Sent> awaitingEcho_;  // oldest first

  // The packets read and not yet posted, folded (see the header's comment).
  struct Pending {
    std::vector<SocketData> echoes;   // of our packets, distinct, in order
    std::optional<SocketData> asked;   // the last packet asking for a reply, when `latest` does not
    std::optional<SocketData> latest;  // the receiver's latest packet
    bool posted = false;               // a post waits on the main queue
  };
  // One whole packet (kSize bytes).
  void foldLocked(const uint8_t* frame);
  void postPending();
  std::mutex pendingMutex_;
  Pending pending_;
  log::Throttle readLog_;
};

}  // namespace pivra
