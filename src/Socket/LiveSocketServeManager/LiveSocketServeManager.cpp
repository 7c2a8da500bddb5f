#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"

namespace pivra {

LiveSocketServeManager::LiveSocketServeManager(Token, NetServiceInfo& info)
    : SideChannelServeManager(sideChannelPolicy(SideChannelKind::Live), info) {}

std::shared_ptr<LiveSocketServeManager> LiveSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<LiveSocketServeManager>(Token{}, info);
  m->setUp();
  return m;
}

const std::shared_ptr<LiveSocketServeManager>& LiveSocketServeManager::sharedInstance() {
  static const auto* instance = new std::shared_ptr<LiveSocketServeManager>(create(NetServiceInfo::sharedManager()));
  return *instance;
}

SocketDataBlock LiveSocketServeManager::successBlock() const {
  std::lock_guard lock(blockMutex_);
  return successBlock_;
}

void LiveSocketServeManager::setSuccessBlock(SocketDataBlock block) {
  std::lock_guard lock(blockMutex_);
  successBlock_ = std::move(block);
}

void LiveSocketServeManager::sendMessageToServicePortSuccess(const SocketData& data, int64_t, SocketDataBlock success) {
  setSuccessBlock(std::move(success));
  write(data, WriteKind::Greeting);
}

void LiveSocketServeManager::didReadChunk(const SocketData& chunk) {
  if (auto handler = successBlock()) handler(chunk);
}

}  // namespace pivra
