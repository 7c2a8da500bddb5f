#pragma once
// The real session stack for the channel targets: the session manager over the session, RTCP,
// media, control and live channel managers on one session state. No socket ever connects: the
// receiver's address is "", so every connect fails at once without touching the network, and
// the target hands the managers their socket callbacks itself (a connect that came through,
// a chunk read, a connection that ended), which is where the receiver's bytes enter.

#include <memory>
#include <string>
#include <vector>

#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::fuzz {

class FuzzSession {
 public:
  // Made once per process (the managers live as long as it does).
  static FuzzSession& shared();

  NetServiceInfo info;
  std::shared_ptr<RTSPSocketServeManager> rtsp;
  std::shared_ptr<RTCPSocketServeManager> rtcp;
  std::shared_ptr<ScreenRecordSocketServeManager> media;
  std::shared_ptr<ControllSocketServeManager> control;
  std::shared_ptr<LiveSocketServeManager> live;
  std::shared_ptr<TCPProtocolManager> manager;

  // One chunk read on the session channel, as its socket hands it over, and then a pause in
  // the stream; sessionRead() without the pause (more of the same message may follow).
  void sessionChunk(const std::vector<uint8_t>& chunk);
  void sessionRead(const std::vector<uint8_t>& chunk);
  void sessionChunk(const std::string& text) { sessionChunk(std::vector<uint8_t>(text.begin(), text.end())); }
  // The session channel's connect came through / its connection ended.
  void sessionConnected();
  void sessionDropped();
  // A side channel's connect came through / its connection ended / a chunk it read.
  void sideConnected(SideChannelServeManager& channel);
  void sideDropped(SideChannelServeManager& channel);
  void sideChunk(SideChannelServeManager& channel, const std::vector<uint8_t>& chunk);

  // Waits for the work the last step queued (main queue, the channel's queue, the pool).
  void settle();

  // The request number of the latest request sent: a reply carries it to its request.
  int lastCseq() const;

  // The usual dialogue up to a point, with the receiver's usual replies (each to the request
  // just sent):
  // connect and OPTIONS (status 1, RTCP connected) ...
  void openSession();
  // ... ANNOUNCE, SETUP, PLAY (status 2, media and control connected) ...
  void startCast();
  // ... or MODERATOR_CONTROL granted, DESCRIBE, SETUP, PLAY (status 3, control and live connected).
  void startReverse();

 private:
  FuzzSession();
};

// The receiver's usual replies (also what the seed corpora are made of).
namespace replies {
std::string ok(int cseq, const std::string& lines = {});
std::string options(int cseq);
std::string setup(int cseq, int rtpPort);
std::string moderatorControl(int cseq, int controltype);
}  // namespace replies

}  // namespace pivra::fuzz
