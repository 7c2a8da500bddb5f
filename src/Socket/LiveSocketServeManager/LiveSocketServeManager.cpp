/*
 * Passes each chunk read on the live channel to the read handler unchanged, leaving the connection
 * work to the base class.
 */
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"

namespace pivra {

LiveSocketServeManager::LiveSocketServeManager(Token, NetServiceInfo& info)
    : ReadHandlerSideChannelServeManager(sideChannelPolicy(SideChannelKind::Live), info) {}

std::shared_ptr<LiveSocketServeManager> LiveSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<LiveSocketServeManager>(Token{}, info);
  m->setUp();
  return m;
}

const std::shared_ptr<LiveSocketServeManager>& LiveSocketServeManager::sharedInstance() {
  static const auto* instance = new std::shared_ptr<LiveSocketServeManager>(create(NetServiceInfo::sharedManager()));
  return *instance;
}

void LiveSocketServeManager::didReadChunk(const SocketData& chunk) {
  // A chunk that comes while no handler is set is dropped here, not kept for a later one.
  if (auto handler = successBlock()) handler(chunk);
}

}  // namespace pivra
