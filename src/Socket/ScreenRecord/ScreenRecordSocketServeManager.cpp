#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"

namespace pivra {

ScreenRecordSocketServeManager::ScreenRecordSocketServeManager(Token, NetServiceInfo& info)
    : SideChannelServeManager(sideChannelPolicy(SideChannelKind::Media), info) {}

stream::SendBufferSizing ScreenRecordSocketServeManager::sendBufferSizing() {
  // The encoder steps its rate down by the send-buffer levels and the capture pauses at level 5;
  // both are meant to act before the picture falls behind. Linux grows a send buffer up to
  // tcp_wmem's maximum (4 MiB), so on a 2 Mbit/s link over ten seconds of video could wait
  // while the levels still said 1. Sized to what leaves it in 150 ms, level 5 comes when about
  // that much video waits, whatever the link.
  stream::SendBufferSizing s;
  s.wait = 0.15;
  return s;
}

stream::SendBufferLevelSettling ScreenRecordSocketServeManager::levelSettling() {
  // One encoded picture, or one block a receiver takes, moves a buffer of 150 ms by more than a
  // level; the levels posted per reading swung the encoder between its full and its lowest rate
  // with every picture. Taken over 0.4 s (longer than a picture, a receiver's block or a key
  // picture's drain at 2 Mbit/s) and held for a second, the rate settles.
  return stream::SendBufferLevelSettling{};
}

std::shared_ptr<ScreenRecordSocketServeManager> ScreenRecordSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<ScreenRecordSocketServeManager>(Token{}, info);
  m->setUp();
  m->asyncSocket()->setSendBufferSizing(sendBufferSizing());
  m->asyncSocket()->setSendBufferLevelSettling(levelSettling());
  return m;
}

const std::shared_ptr<ScreenRecordSocketServeManager>& ScreenRecordSocketServeManager::sharedInstance() {
  static const auto* instance =
      new std::shared_ptr<ScreenRecordSocketServeManager>(create(NetServiceInfo::sharedManager()));
  return *instance;
}

void ScreenRecordSocketServeManager::writeToTCPWithData(const SocketData& data) {
  if (!is_connect_) return;
  write(data, WriteKind::Ordinary);
}

void ScreenRecordSocketServeManager::sendMessageToServicePortSuccess(const SocketData& data, int64_t, SocketDataBlock) {
  write(data, WriteKind::Ordinary);
}

void ScreenRecordSocketServeManager::willRunConnectBlock() { is_connect_ = true; }

void ScreenRecordSocketServeManager::didGoDown() { is_connect_ = false; }

void ScreenRecordSocketServeManager::willAttemptReconnect() {
  notify::NotificationCenter::defaultCenter().post(kTCPDeConnected);
}

}  // namespace pivra
