#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"

#include <algorithm>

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
  SocketData packet = RtcpStatePacket::fromSessionState(netServiceInfo()).bytes();
  {
    SocketData echo = packet;
    echo[RtcpStatePacket::kReplyRequestOffset] = 0;
    std::lock_guard lock(sentMutex_);
    awaitingEcho_.push_back(Sent{dispatch::now(), std::move(echo)});
    if (awaitingEcho_.size() > kAwaitedEchoes) awaitingEcho_.pop_front();
  }
  write(packet, WriteKind::Ordinary);
}

bool RTCPSocketServeManager::takeEchoOfSentPacket(const SocketData& packet) {
  if (packet.size() < RtcpStatePacket::kSize || packet[RtcpStatePacket::kReplyRequestOffset] != 0) return false;
  const dispatch::TimePoint oldest = dispatch::now() - kEchoWait;
  std::lock_guard lock(sentMutex_);
  while (!awaitingEcho_.empty() && awaitingEcho_.front().at < oldest) awaitingEcho_.pop_front();
  for (auto it = awaitingEcho_.begin(); it != awaitingEcho_.end(); ++it) {
    if (std::equal(it->echo.begin(), it->echo.end(), packet.begin())) {
      // Echoes come in the order of their packets: those before this one are not coming.
      awaitingEcho_.erase(awaitingEcho_.begin(), it + 1);
      return true;
    }
  }
  return false;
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
