/*
 * Puts the socket managers behind the link interfaces that SessionLinks bundles. Each adapter
 * shares ownership of its manager, so the manager lives at least as long as the link, and passes
 * calls straight on with no state or locking of its own. sessionLinksFor wraps the managers it is
 * handed, and realSessionLinks hands it the shared instances.
 */
#include "protocol/SessionLinks.h"

#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"

namespace pivra {

namespace {

// The pointer is used without a test in every call, so it must not be null; sessionLinksFor sees
// to that before it makes an adapter.
class SessionAdapter final : public SessionHeartbeatLink {
 public:
  explicit SessionAdapter(std::shared_ptr<RTSPSocketServeManager> m) : m_(std::move(m)) {}
  void starSendActive() override { m_->starSendActive(); }
  void activeInfo(LinkDataBlock block) override { m_->activeInfo(std::move(block)); }
  void stop() override { m_->stop(); }
  void setLoadingCancelledBlock(std::function<void()> block) override { m_->setLoadingCancelledBlock(std::move(block)); }

 private:
  std::shared_ptr<RTSPSocketServeManager> m_;
};

class RtcpAdapter final : public RtcpLink {
 public:
  explicit RtcpAdapter(std::shared_ptr<RTCPSocketServeManager> m) : m_(std::move(m)) {}
  void startConnectWithHostPortSuccess(const std::string& host, int64_t port, LinkConnectBlock success) override {
    m_->startConnectWithHostPortSuccess(host, port, std::move(success));
  }
  void sendMessageToServicePort(const LinkBytes& data, int64_t port) override { m_->sendMessageToServicePort(data, port); }
  void sendControllInformation() override { m_->sendControllInformation(); }
  void sendControllInformationWithData(const LinkBytes& data) override { m_->sendControllInformationWithData(data); }
  bool takeEchoOfSentPacket(const LinkBytes& packet) override { return m_->takeEchoOfSentPacket(packet); }

 private:
  std::shared_ptr<RTCPSocketServeManager> m_;
};

// Media and live have no plain send of their own; their writeToTCPWithData stands in.
template <class Manager>
class SideAdapter final : public SideChannelLink {
 public:
  explicit SideAdapter(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  void startConnectWithHostPortSuccess(const std::string& host, int64_t port, LinkConnectBlock success) override {
    m_->startConnectWithHostPortSuccess(host, port, std::move(success));
  }
  void sendMessageToServicePortSuccess(const LinkBytes& data, int64_t port, LinkDataBlock success) override {
    m_->sendMessageToServicePortSuccess(data, port, std::move(success));
  }
  void sendMessageToServicePort(const LinkBytes& data, int64_t port) override {
    // The choice is made at compile time for each manager type, and the branch not taken is
    // dropped from that instance. An ordinary if would need every manager to have both methods. On
    // the other branch the port is not used: the data goes out on the manager's TCP connection.
    if constexpr (std::is_same_v<Manager, ControllSocketServeManager>) {
      m_->sendMessageToServicePort(data, port);
    } else {
      m_->writeToTCPWithData(data);
    }
  }
  void sendMoveToServicePort(const LinkBytes& data, int64_t port) override {
    // Only the control manager is told that the data is a move; for media and live it is written
    // like any other data, again without the port.
    if constexpr (std::is_same_v<Manager, ControllSocketServeManager>) {
      m_->sendMoveToServicePort(data, port);
    } else {
      m_->writeToTCPWithData(data);
    }
  }
  void stop() override { m_->stop(); }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

// A null manager leaves its link empty, so a caller can bundle just some of the channels but must
// then test a link before using it. Each pointer is tested before it is moved from.
SessionLinks sessionLinksFor(std::shared_ptr<RTSPSocketServeManager> session,
                             std::shared_ptr<RTCPSocketServeManager> rtcp,
                             std::shared_ptr<ScreenRecordSocketServeManager> media,
                             std::shared_ptr<ControllSocketServeManager> control,
                             std::shared_ptr<LiveSocketServeManager> live) {
  SessionLinks l;
  if (session) l.session = std::make_shared<SessionAdapter>(std::move(session));
  if (rtcp) l.rtcp = std::make_shared<RtcpAdapter>(std::move(rtcp));
  if (media) l.media = std::make_shared<SideAdapter<ScreenRecordSocketServeManager>>(std::move(media));
  if (control) l.control = std::make_shared<SideAdapter<ControllSocketServeManager>>(std::move(control));
  if (live) l.live = std::make_shared<SideAdapter<LiveSocketServeManager>>(std::move(live));
  return l;
}

// Each call builds new adapters around the shared managers, so two results differ as link objects
// but act on the same connections.
SessionLinks realSessionLinks() {
  return sessionLinksFor(RTSPSocketServeManager::sharedInstance(), RTCPSocketServeManager::sharedInstance(),
                         ScreenRecordSocketServeManager::sharedInstance(), ControllSocketServeManager::sharedInstance(),
                         LiveSocketServeManager::sharedInstance());
}

}  // namespace pivra
