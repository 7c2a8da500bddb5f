#pragma once
// The RTCP channel: a TCP connection to the receiver's PORT_RTCP that carries nothing but the
// 14-byte state packet, both ways. On every connection the greeting goes first (written by the
// session manager's connect block through sendMessageToServicePort), then one state packet
// built here; every read is handed on as "kRTCPInformation" on the main queue.
//
// It reconnects on "_rtcpReConnectFCQueue" (first tick 1 s, then every 5 s) while the session
// channel is up, with no limit, and closes on "kRTSPReconnect". A connect while connecting or
// connected starts over. A read holding two or more whole packets is posted packet by packet.

#include <memory>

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

 protected:
  void didConnect() override;
  void didReadChunk(const SocketData& chunk) override;
};

}  // namespace pivra
