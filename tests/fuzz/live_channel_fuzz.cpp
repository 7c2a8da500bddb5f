// The live channel's read handler during reverse casting, through the session manager into the
// reverse screen's reassembly (16-byte header, payload) and the H.264 decoder. The screen, its
// buffer and the decoder's parameter sets are kept from one input to the next.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "Screen/vc/reverse/ReverseSessionPort.h"
#include "fuzz_session.h"
#include "fuzz_support.h"
#include "protocol/TCPProtocolManagerReversePort.h"

using namespace pivra;

namespace {

std::shared_ptr<reverse::ReverseScreenCore>& screen() {
  static auto* s = new std::shared_ptr<reverse::ReverseScreenCore>;
  return *s;
}

void ensureReverse(fuzz::FuzzSession& s) {
  if (s.info.rtspStatusType() == SessionStatusNone) s.openSession();
  if (s.info.rtspStatusType() == SessionStatusConnected) s.startReverse();
  // The rig itself: chunks reach the reverse screen only through a live channel that greeted.
  PIVRA_FUZZ_CHECK(s.info.rtspStatusType() == SessionStatusReverse);
  PIVRA_FUZZ_CHECK(s.live->successBlock() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  auto& s = fuzz::FuzzSession::shared();
  installReverseSessionPort(s.manager);
  ensureReverse(s);
  // The receiver granted reverse casting: the reverse screen opens.
  screen() = reverse::ReverseScreenCore::create(s.info, reverse::reverseSessionPort());
  screen()->viewDidLoad({});
  screen()->viewWillAppear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = fuzz::FuzzSession::shared();
  ensureReverse(s);
  fuzz::Records records(data, size);
  fuzz::Record r;
  while (records.next(r)) {
    if (r.op % 4 == 3) {
      // The window's size changes (the letterbox follows).
      screen()->setViewSize(1 + r.byte(0) * 8, 1 + r.byte(1) * 8);
      screen()->sizeChange();
    } else {
      s.sideChunk(*s.live, r.bytes());
    }
    s.settle();
    PIVRA_FUZZ_CHECK(screen()->waitingUnits() <= reverse::ReverseScreenCore::kMaxWaitingUnits);
    PIVRA_FUZZ_CHECK(screen()->bufferedBytes() <= reverse::ReverseStreamAssembler::kHeaderSize +
                                                      reverse::ReverseStreamAssembler::kMaxPayload);
  }
  return 0;
}
