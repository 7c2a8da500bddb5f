#pragma once
// What the session manager needs of each channel manager, kept narrow so the state machine can
// be driven against fakes. Requests on the session channel itself go through the request
// dispatcher (TCPSocketRequest); these cover the rest: the heartbeat, the RTCP channel and the
// media, control and live channels. realSessionLinks() adapts the process's channel managers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pivra {

class RTSPSocketServeManager;
class RTCPSocketServeManager;
class ScreenRecordSocketServeManager;
class ControllSocketServeManager;
class LiveSocketServeManager;

using LinkBytes = std::vector<uint8_t>;
using LinkConnectBlock = std::function<void(bool)>;
using LinkDataBlock = std::function<void(const LinkBytes&)>;

// The session channel beside its requests.
class SessionHeartbeatLink {
 public:
  virtual ~SessionHeartbeatLink() = default;
  // ACTIVE at once, then every 5 s (nothing when it runs already).
  virtual void starSendActive() = 0;
  // The handler of every heartbeat reply.
  virtual void activeInfo(LinkDataBlock block) = 0;
  // Ends the heartbeat and closes the channel.
  virtual void stop() = 0;
  // What runs when the user cancels the reconnect overlay.
  virtual void setLoadingCancelledBlock(std::function<void()> block) = 0;
};

// The RTCP channel.
class RtcpLink {
 public:
  virtual ~RtcpLink() = default;
  // The block runs with true after every successful connect (reconnects too).
  virtual void startConnectWithHostPortSuccess(const std::string& host, int64_t port, LinkConnectBlock success) = 0;
  // The greeting.
  virtual void sendMessageToServicePort(const LinkBytes& data, int64_t port) = 0;
  // A state packet of the session state now.
  virtual void sendControllInformation() = 0;
  // Bytes unchanged (an echo).
  virtual void sendControllInformationWithData(const LinkBytes& data) = 0;
  // Whether a received packet is the echo of a state packet this sender sent (and not yet
  // seen echoed); it then counts as answered.
  virtual bool takeEchoOfSentPacket(const LinkBytes& packet) { return false; }
};

// The media, control and live channels.
class SideChannelLink {
 public:
  virtual ~SideChannelLink() = default;
  virtual void startConnectWithHostPortSuccess(const std::string& host, int64_t port, LinkConnectBlock success) = 0;
  // Writes the data; the block becomes the handler of every chunk read from then on.
  virtual void sendMessageToServicePortSuccess(const LinkBytes& data, int64_t port, LinkDataBlock success) = 0;
  // Writes the data, no time-out (control channel: reverse input).
  virtual void sendMessageToServicePort(const LinkBytes& data, int64_t port) = 0;
  // A pointer move, written so; a newer move replaces it while it waits unsent.
  virtual void sendMoveToServicePort(const LinkBytes& data, int64_t port) { sendMessageToServicePort(data, port); }
  virtual void stop() = 0;
};

struct SessionLinks {
  std::shared_ptr<SessionHeartbeatLink> session;
  std::shared_ptr<RtcpLink> rtcp;
  std::shared_ptr<SideChannelLink> media;
  std::shared_ptr<SideChannelLink> control;
  std::shared_ptr<SideChannelLink> live;
};

// Adapters onto the given managers (any of them may be null: that link is left out).
SessionLinks sessionLinksFor(std::shared_ptr<RTSPSocketServeManager> session,
                             std::shared_ptr<RTCPSocketServeManager> rtcp,
                             std::shared_ptr<ScreenRecordSocketServeManager> media,
                             std::shared_ptr<ControllSocketServeManager> control,
                             std::shared_ptr<LiveSocketServeManager> live);
// Adapters onto the process's managers (their sharedInstance()).
SessionLinks realSessionLinks();

}  // namespace pivra
