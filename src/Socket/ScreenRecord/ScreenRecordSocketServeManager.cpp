#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"

namespace pivra {

ScreenRecordSocketServeManager::ScreenRecordSocketServeManager(Token, NetServiceInfo& info)
    : SideChannelServeManager(sideChannelPolicy(SideChannelKind::Media), info) {}

std::shared_ptr<ScreenRecordSocketServeManager> ScreenRecordSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<ScreenRecordSocketServeManager>(Token{}, info);
  m->setUp();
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
