/*
 * Cuts the control channel's incoming stream into whole messages for the read handler, and sends
 * outgoing ones through write() with a kind that tells pointer moves from other input.
 */
#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"

#include "platform/log/log.h"

namespace pivra {

ControllSocketServeManager::ControllSocketServeManager(Token, NetServiceInfo& info)
    : ReadHandlerSideChannelServeManager(sideChannelPolicy(SideChannelKind::Control), info),
      readLog_(kReadLogInterval, [] { return dispatch::now(); }) {}

std::shared_ptr<ControllSocketServeManager> ControllSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<ControllSocketServeManager>(Token{}, info);
  m->setUp();
  return m;
}

const std::shared_ptr<ControllSocketServeManager>& ControllSocketServeManager::sharedInstance() {
  // The pointer is allocated and not deleted, so the manager outlasts the destruction of statics
  // at exit.
  static const auto* instance = new std::shared_ptr<ControllSocketServeManager>(create(NetServiceInfo::sharedManager()));
  return *instance;
}

void ControllSocketServeManager::sendMessageToServicePort(const SocketData& data, int64_t) {
  write(data, WriteKind::Ordinary);
}

void ControllSocketServeManager::sendMoveToServicePort(const SocketData& data, int64_t) { write(data, WriteKind::Move); }

void ControllSocketServeManager::didReadChunk(const SocketData& chunk) {
  // Joined whether or not a handler is set yet: the messages after stay whole.
  const auto handler = successBlock();
  // The handler is fetched once, so the messages of one chunk go to the same one. Reads of 5 and
  // then 11 bytes give no message, then two.
  forEachFrame(chunk, [&handler](const uint8_t* m, size_t n) {
    if (handler) handler(SocketData(m, m + n));
  });
  if (auto held = readLog_.pass()) LOG_INFO("---- Controll 收到数据 ----{}", log::heldBack(*held));
}

}  // namespace pivra
