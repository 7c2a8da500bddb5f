#include "support/screens/SessionStack.h"

#include <initializer_list>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "protocol/SessionLinks.h"

namespace pivra::test {

void SessionStack::build(NetServiceInfo& info) {
  rtsp = RTSPSocketServeManager::create(info);
  rtsp->installAsSessionChannel();
  rtcp = RTCPSocketServeManager::create(info);
  media = ScreenRecordSocketServeManager::create(info);
  control = ControllSocketServeManager::create(info);
  live = LiveSocketServeManager::create(info);
  m = TCPProtocolManager::create(info, sessionLinksFor(rtsp, rtcp, media, control, live));
}

void SessionStack::stop() {
  m.reset();
  for (auto* c : std::initializer_list<SideChannelServeManager*>{rtcp.get(), media.get(), control.get(), live.get()})
    if (c) c->stop();
  if (rtsp) rtsp->stop();
  TCPSocketRequest::setSessionChannel(nullptr);
}

}  // namespace pivra::test
