// The RTCP channel's read handler and the session manager's handling of the receiver's state
// packets (echoes, status changes, full screen, sound), in every session status the dialogue
// reaches. The state is kept from one input to the next.
#include <cstddef>
#include <cstdint>

#include "fuzz_session.h"
#include "fuzz_support.h"

using namespace pivra;

namespace {

void ensureSession(fuzz::FuzzSession& s) {
  if (s.info.rtspStatusType() == SessionStatusNone) s.openSession();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  auto& s = fuzz::FuzzSession::shared();
  s.openSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = fuzz::FuzzSession::shared();
  auto& m = *s.manager;
  fuzz::Records records(data, size);
  fuzz::Record r;
  while (records.next(r)) {
    switch (r.op % 9) {
      case 0:
        s.sideChunk(*s.rtcp, r.bytes());
        break;
      case 1:
        // The receiver's reply on the session channel (to a BYE, TEARDOWN or reverse request
        // a state packet caused).
        s.sessionChunk(r.bytes());
        break;
      case 2:
        ensureSession(s);
        if (s.info.rtspStatusType() == SessionStatusConnected) s.startCast();
        break;
      case 3:
        ensureSession(s);
        if (s.info.rtspStatusType() == SessionStatusConnected) s.startReverse();
        break;
      case 4:
        if (r.byte(0) & 1) m.sendPauseCast();
        else m.sendResumeCast();
        break;
      case 5:
        m.sendFullScreenType(r.byte(0) & 1);
        m.sendVoiceType(r.byte(0) & 2);
        m.sendAspectRatio(r.byte(0) & 4);
        break;
      case 6:
        s.sideDropped(*s.rtcp);
        break;
      case 7:
        s.sideConnected(*s.rtcp);
        break;
      case 8:
        ensureSession(s);
        break;
    }
    s.settle();
  }
  return 0;
}
