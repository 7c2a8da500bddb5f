/*
 * Builds five socket managers on one NetServiceInfo with the session manager on top, and takes
 * them down starting from the session manager.
 */
#include "support/screens/SessionStack.h"

#include <initializer_list>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "protocol/SessionLinks.h"
#include "support/test_main_loop.h"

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

bool SessionStack::stop() {
  bool gone = releaseLast(m);
  // Null pointers are passed over, here and in releaseLast(), so stop() also works when build()
  // never ran.
  for (auto* c : std::initializer_list<SideChannelServeManager*>{rtcp.get(), media.get(), control.get(), live.get()})
    if (c) c->stop();
  if (rtsp) rtsp->stop();
  TCPSocketRequest::setSessionChannel(nullptr);
  // The call stands left of && so that each channel is released even after an earlier one failed.
  gone = releaseLast(rtcp) && gone;
  gone = releaseLast(media) && gone;
  gone = releaseLast(control) && gone;
  gone = releaseLast(live) && gone;
  gone = releaseLast(rtsp) && gone;
  return gone;
}

}  // namespace pivra::test
