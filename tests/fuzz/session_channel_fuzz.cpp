// The session channel's read handler with the session manager behind it: every reply parser
// (OPTIONS, MODERATOR_CONTROL, ANNOUNCE, DESCRIBE, SETUP, FILE_SETUP and the status-only
// ones), the receiver's pushed MODERATOR_CONTROL, heartbeat replies, drops, reconnects and
// their replays. The manager's state is kept from one input to the next.
#include <cstddef>
#include <cstdint>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "fuzz_session.h"
#include "fuzz_support.h"

using namespace pivra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  fuzz::FuzzSession::shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = fuzz::FuzzSession::shared();
  auto& m = *s.manager;
  fuzz::Records records(data, size);
  fuzz::Record r;
  while (records.next(r)) {
    switch (r.op % 14) {
      case 0:
        s.sessionChunk(r.bytes());
        break;
      case 1:
        m.connectRTSPWithIpBlock("", nullptr);
        s.settle();
        s.sessionConnected();
        break;
      case 2:
        m.sendBeginCast();
        break;
      case 3:
        m.beginCastReady();
        break;
      case 4:
        m.sendBeginReverse(nullptr);
        break;
      case 5:
        m.requestSocketTypeModeratorControlFilePush([] {});
        break;
      case 6:
        // Any request through the dispatcher, so the next chunk meets that request's parser.
        TCPSocketRequest::requestSocketTypeInfoStatusType(r.byte(0) % 17, s.info, [](int64_t) {});
        break;
      case 7:
        m.sendEndAction();
        break;
      case 8:
        m.sendDisConnectRTSP();
        break;
      case 9:
        // A heartbeat tick: ACTIVE, and after three unanswered the loss and the reconnects.
        fuzz::advanceClock(RTSPSocketServeManager::kActiveInterval);
        break;
      case 10:
        switch (r.byte(0) % 5) {
          case 0: m.sendNeedModeratorControl(); break;
          case 1: m.sendAgreeModeratorControl(); break;
          case 2: m.sendRefuseModeratorControl(); break;
          case 3: m.sendTimeoutModeratorControl(); break;
          default: m.sendCancelModeratorControl(); break;
        }
        break;
      case 11:
        s.sessionDropped();
        break;
      case 12:
        s.sessionConnected();
        break;
      case 13:
        // A read the next one continues: no pause after it.
        s.sessionRead(r.bytes());
        break;
    }
    s.settle();
    // What the parsers promise to keep, whatever the receiver says.
    const int64_t port = s.info.PORT_TCP();
    PIVRA_FUZZ_CHECK(port == 0 || (port >= 1 && port <= 65535));
    PIVRA_FUZZ_CHECK(s.info.rtspStatusType() >= 0 && s.info.rtspStatusType() <= 4);
  }
  return 0;
}
