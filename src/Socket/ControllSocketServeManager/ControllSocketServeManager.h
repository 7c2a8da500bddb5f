#pragma once
// The control channel to the receiver's PORT_CONTROL: the receiver's 8-byte pointer messages
// while casting, this sender's input messages while reverse casting. The greeting, written by
// the session manager's connect block with sendMessageToServicePortSuccess, goes first on every
// connection; that call's block becomes the read handler. Each connection's stream is cut into
// 8-byte messages from its first byte, whatever the reads' sizes (a message a read ends inside
// is finished by the next read), and the handler gets them one by one, in order.
//
// It reconnects on "_controllReConnectFCQueue" (at once, then every 2 s) while the session
// channel is up and the status is casting, reverse casting or paused. stop() ends
// reconnection until the next start.

#include <memory>

#include "Socket/RTCPSocketServeManager/SideChannelServeManager.h"

namespace pivra {

class ControllSocketServeManager final : public ReadHandlerSideChannelServeManager {
  struct Token {};

 public:
  static constexpr size_t kMessageSize = 8;
  // A receiver's flood of reads is logged once per burst: at most one line per interval.
  static constexpr dispatch::Duration kReadLogInterval = std::chrono::seconds(10);

  static const std::shared_ptr<ControllSocketServeManager>& sharedInstance();
  static std::shared_ptr<ControllSocketServeManager> create(NetServiceInfo& info);
  ControllSocketServeManager(Token, NetServiceInfo& info);

  // An input message, no time-out (behind the greeting).
  void sendMessageToServicePort(const SocketData& data, int64_t port);
  // A pointer move, as an input message; the next move replaces it while it waits unsent with
  // nothing behind it.
  void sendMoveToServicePort(const SocketData& data, int64_t port);

 protected:
  void didReadChunk(const SocketData& chunk) override;

 private:
  log::Throttle readLog_;
};

}  // namespace pivra
