#pragma once
// The media channel: framed H.264 and AAC packets of a cast to the receiver's PORT_TCP. No
// greeting. Callbacks on the main queue; writes only while connected, each with a 5 s write
// time-out (a receiver that stops taking data closes the channel). The first chunk the
// receiver sends on a connection is read and dropped, later data stays unread.
//
// It reconnects on "_ScreenRecordSocketServequeue" (at once, then every second) while casting
// and the session channel is up, posting "TCPDeConnected" on the main queue before each
// attempt, so the new connection starts with the encoder's parameter sets and a key picture.
// stop() ends reconnection until the next start. Its send buffer is sized from the rate the
// media leaves at, so that the send-buffer levels follow the link (sendBufferSizing()), and the
// levels it posts are taken over a short window and held, so the encoder's rate settles on a
// slow link (levelSettling()).

#include <atomic>
#include <memory>

#include "Socket/RTCPSocketServeManager/SideChannelServeManager.h"

namespace pivra {

class ScreenRecordSocketServeManager final : public SideChannelServeManager {
  struct Token {};

 public:
  static const std::shared_ptr<ScreenRecordSocketServeManager>& sharedInstance();
  static std::shared_ptr<ScreenRecordSocketServeManager> create(NetServiceInfo& info);
  ScreenRecordSocketServeManager(Token, NetServiceInfo& info);

  // One finished packet; dropped silently while the channel is not connected.
  void writeToTCPWithData(const SocketData& data) override;
  // Writes with the 5 s time-out; the block is not used.
  void sendMessageToServicePortSuccess(const SocketData& data, int64_t port, SocketDataBlock success) override;

  // How the media socket's send buffer is sized and its levels settled (set on the socket at
  // creation).
  static stream::SendBufferSizing sendBufferSizing();
  static stream::SendBufferLevelSettling levelSettling();

  // YES from the connect callback to the next disconnect.
  bool is_connect() const { return is_connect_.load(); }

 protected:
  void willRunConnectBlock() override;
  void didGoDown() override;
  void willAttemptReconnect() override;

 private:
  std::atomic<bool> is_connect_{false};
};

}  // namespace pivra
