/*
 * Sends and reads state packets around two separately locked records: the echoes still expected
 * for packets sent, and the packets read but not yet posted. A send adds an expected echo; a read
 * is cut into packets, folded into the pending record and posted together from the main queue.
 * Folding checks the expected echoes without removing them, which is left to
 * takeEchoOfSentPacket(). Folding takes sentMutex_ while pendingMutex_ is held, so taking them in
 * the opposite order could deadlock.
 */
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"

#include <algorithm>
#include <utility>

#include "platform/log/log.h"

namespace pivra {

RTCPSocketServeManager::RTCPSocketServeManager(Token, NetServiceInfo& info)
    : SideChannelServeManager(sideChannelPolicy(SideChannelKind::Rtcp), info),
      readLog_(kReadLogInterval, [] { return dispatch::now(); }) {}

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
    // Stored as it will come back, with the reply byte 0, so matching is a plain byte comparison.
    echo[RtcpStatePacket::kReplyRequestOffset] = 0;
    std::lock_guard lock(sentMutex_);
    // Recorded before the write, so even an echo that returns at once finds its entry. A 17th
    // entry pushes out the oldest.
    awaitingEcho_.push_back(Sent{dispatch::now(), std::move(echo)});
    if (awaitingEcho_.size() > kAwaitedEchoes) awaitingEcho_.pop_front();
  }
  write(packet, WriteKind::State);
}

bool RTCPSocketServeManager::isAwaitedEcho(const uint8_t* packet, size_t size) {
  if (size < RtcpStatePacket::kSize || packet[RtcpStatePacket::kReplyRequestOffset] != 0) return false;
  const dispatch::TimePoint oldest = dispatch::now() - kEchoWait;
  std::lock_guard lock(sentMutex_);
  // Entries past kEchoWait are skipped, not removed: this check leaves the deque unchanged.
  return std::any_of(awaitingEcho_.begin(), awaitingEcho_.end(), [&](const Sent& s) {
    return s.at >= oldest && std::equal(s.echo.begin(), s.echo.end(), packet);
  });
}

bool RTCPSocketServeManager::takeEchoOfSentPacket(const SocketData& packet) {
  if (packet.size() < RtcpStatePacket::kSize || packet[RtcpStatePacket::kReplyRequestOffset] != 0) return false;
  const dispatch::TimePoint oldest = dispatch::now() - kEchoWait;
  std::lock_guard lock(sentMutex_);
  while (!awaitingEcho_.empty() && awaitingEcho_.front().at < oldest) awaitingEcho_.pop_front();
  // With A, B and C waiting, an echo of B removes A and B and leaves C.
  for (auto it = awaitingEcho_.begin(); it != awaitingEcho_.end(); ++it) {
    if (std::equal(it->echo.begin(), it->echo.end(), packet.begin())) {
      // Echoes come in the order of their packets: those before this one are not coming.
      awaitingEcho_.erase(awaitingEcho_.begin(), it + 1);
      return true;
    }
  }
  return false;
}

void RTCPSocketServeManager::sendControllInformationWithData(const SocketData& data) { write(data, WriteKind::Echo); }

void RTCPSocketServeManager::didConnect() { sendControllInformation(); }

void RTCPSocketServeManager::didReadChunk(const SocketData& chunk) {
  if (auto held = readLog_.pass()) LOG_INFO("----- RTCP ----- 收到控制数据 ------{}", log::heldBack(*held));
  bool post = false;
  {
    std::lock_guard lock(pendingMutex_);
    forEachFrame(chunk, [this](const uint8_t* f, size_t) { foldLocked(f); });
    // exchange gives the old flag: the first chunk since the last post queues a new one, and later
    // chunks just fold into it.
    post = !std::exchange(pending_.posted, true);
  }
  if (!post) return;
  // Held weakly, so a waiting post does not keep the manager alive; if it is gone, the post does
  // nothing.
  std::weak_ptr<SideChannelServeManager> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    if (auto self = weak.lock()) static_cast<RTCPSocketServeManager&>(*self).postPending();
  });
}

void RTCPSocketServeManager::foldLocked(const uint8_t* frame) {
  constexpr size_t kAsk = RtcpStatePacket::kReplyRequestOffset;
  SocketData packet(frame, frame + RtcpStatePacket::kSize);
  // An echo of ours answers a packet of ours and says nothing of the receiver's state.
  if (isAwaitedEcho(frame, RtcpStatePacket::kSize)) {
    auto& echoes = pending_.echoes;
    if (std::find(echoes.begin(), echoes.end(), packet) == echoes.end() && echoes.size() < kAwaitedEchoes)
      echoes.push_back(std::move(packet));
    return;
  }
  // Example: packet 1 asks, 2 and 3 do not. When 2 comes, 1 moves to asked; when 3 comes, it
  // replaces 2 and asked stays 1. A packet 4 that asks clears asked and becomes latest.
  if (packet[kAsk] == 1) {
    pending_.asked.reset();
  } else if (pending_.latest && (*pending_.latest)[kAsk] == 1) {
    pending_.asked = std::move(pending_.latest);
  }
  pending_.latest = std::move(packet);
}

void RTCPSocketServeManager::postPending() {
  Pending p;
  {
    std::lock_guard lock(pendingMutex_);
    // Taken whole and reset, posted flag included, so posting runs without the lock and a chunk
    // read meanwhile queues its own post.
    p = std::move(pending_);
    pending_ = Pending{};
  }
  auto& center = notify::NotificationCenter::defaultCenter();
  for (const auto& e : p.echoes) center.post(kRTCPInformation, e);
  if (p.asked) center.post(kRTCPInformation, *p.asked);
  // Posted last, so the newest state follows the older request.
  if (p.latest) center.post(kRTCPInformation, *p.latest);
}

}  // namespace pivra
