#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"

#include "platform/log/log.h"

namespace pivra {

RTCPSocketServeManager::RTCPSocketServeManager(Token, NetServiceInfo& info)
    : SideChannelServeManager(sideChannelPolicy(SideChannelKind::Rtcp), info) {}

std::shared_ptr<RTCPSocketServeManager> RTCPSocketServeManager::create(NetServiceInfo& info) {
  auto m = std::make_shared<RTCPSocketServeManager>(Token{}, info);
  m->setUp();
  return m;
}

const std::shared_ptr<RTCPSocketServeManager>& RTCPSocketServeManager::sharedInstance() {
  static const auto* instance = new std::shared_ptr<RTCPSocketServeManager>(create(NetServiceInfo::sharedManager()));
  return *instance;
}

void RTCPSocketServeManager::sendMessageToServicePort(const SocketData& data, int64_t) { write(data, WriteKind::Greeting); }

void RTCPSocketServeManager::sendMessageToServicePortSuccess(const SocketData& data, int64_t port, SocketDataBlock) {
  sendMessageToServicePort(data, port);
}

void RTCPSocketServeManager::sendControllInformation() {
  write(RtcpStatePacket::fromSessionState(netServiceInfo()).bytes(), WriteKind::Ordinary);
}

void RTCPSocketServeManager::sendControllInformationWithData(const SocketData& data) { write(data, WriteKind::Ordinary); }

void RTCPSocketServeManager::didConnect() { sendControllInformation(); }

void RTCPSocketServeManager::didReadChunk(const SocketData& chunk) {
  LOG_INFO("----- RTCP ----- 收到控制数据 ------");
  auto frames = splitSideChannelFrames(chunk, RtcpStatePacket::kSize);
  dispatch::mainQueue()->async([frames = std::move(frames)] {
    for (const auto& f : frames) notify::NotificationCenter::defaultCenter().post(kRTCPInformation, f);
  });
}

}  // namespace pivra
