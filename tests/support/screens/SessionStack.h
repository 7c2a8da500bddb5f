#pragma once
// The real session stack a test talks to the receiver peer through: the session channel plugged
// into the dispatcher, the RTCP, media, control and live channels, and a session manager over
// them. Tests derive from it beside ::testing::Test and call build() in SetUp, stop() in TearDown.

#include <memory>

#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::test {

class SessionStack {
 protected:
  void build(NetServiceInfo& info);
  // Drops the manager, stops every channel, unplugs the session channel from the dispatcher and
  // destroys each manager here once the callbacks under way let go of it. True when all went.
  bool stop();

  std::shared_ptr<RTSPSocketServeManager> rtsp;
  std::shared_ptr<RTCPSocketServeManager> rtcp;
  std::shared_ptr<ScreenRecordSocketServeManager> media;
  std::shared_ptr<ControllSocketServeManager> control;
  std::shared_ptr<LiveSocketServeManager> live;
  std::shared_ptr<TCPProtocolManager> m;
};

}  // namespace pivra::test
