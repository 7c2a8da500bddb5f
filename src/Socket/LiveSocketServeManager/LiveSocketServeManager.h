#pragma once
// The live channel: the receiver's picture during reverse casting, from its PORT_TCP. The
// greeting, written by the session manager's connect block with
// sendMessageToServicePortSuccess, goes first on every connection; that call's block becomes
// the read handler and gets every chunk unchanged (reassembly is the reverse screen's).
//
// A connection that ends, or an attempt that fails once started, is not retried; only a
// connect call that cannot start runs the timer "_liveReConnectFCQueue" (at once, then every
// 3 s, while the session channel is up and the status is reverse casting).

#include <memory>

#include "Socket/RTCPSocketServeManager/SideChannelServeManager.h"

namespace pivra {

class LiveSocketServeManager final : public ReadHandlerSideChannelServeManager {
  struct Token {};

 public:
  static const std::shared_ptr<LiveSocketServeManager>& sharedInstance();
  static std::shared_ptr<LiveSocketServeManager> create(NetServiceInfo& info);
  LiveSocketServeManager(Token, NetServiceInfo& info);

 protected:
  void didReadChunk(const SocketData& chunk) override;
};

}  // namespace pivra
