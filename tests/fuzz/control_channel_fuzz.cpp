// The control channel's read handler during a cast, through the session manager into the
// casting screen's pointer mapping, with a recording injector in place of XTest. Every event
// that reaches the injector must land on the captured display.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "fuzz_session.h"
#include "fuzz_support.h"
#include "platform/x11/pointer/fake_pointer_injector.h"

using namespace pivra;

namespace {

struct Rig {
  std::shared_ptr<x11::FakePointerInjector> injector = std::make_shared<x11::FakePointerInjector>();
  // What the window server reports: X11 positions are 16-bit signed, sizes 16-bit unsigned.
  CastRect bounds{0, 0, 1920, 1080};
  double now = 1000;
  std::unique_ptr<ScreenCastPointer> pointer;
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

void ensureCasting(fuzz::FuzzSession& s) {
  if (s.info.rtspStatusType() == SessionStatusNone) s.openSession();
  if (s.info.rtspStatusType() == SessionStatusConnected) s.startCast();
  // The rig itself: chunks reach the pointer only through a control channel that greeted.
  PIVRA_FUZZ_CHECK(s.info.rtspStatusType() >= SessionStatusCasting);
  PIVRA_FUZZ_CHECK(s.control->successBlock() != nullptr);
}

int16_t i16(const fuzz::Record& r, size_t at) { return static_cast<int16_t>((r.byte(at) << 8) | r.byte(at + 1)); }
uint16_t u16(const fuzz::Record& r, size_t at) { return static_cast<uint16_t>((r.byte(at) << 8) | r.byte(at + 1)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  auto& s = fuzz::FuzzSession::shared();
  auto& g = rig();
  ScreenCastPointer::Dependencies deps;
  deps.injector = g.injector;
  deps.displayBounds = [](uint32_t) { return rig().bounds; };
  deps.now = [] { return rig().now; };
  deps.sessionStatus = [&s] { return s.info.rtspStatusType(); };
  g.pointer = std::make_unique<ScreenCastPointer>(deps);
  auto source = std::make_shared<CastSourceRecord>();
  CastSource desktop;
  desktop.screens = {std::make_shared<ScreenModel>(ScreenModel{"Fuzz-1", 1}),
                     std::make_shared<ScreenModel>(ScreenModel{"Fuzz-2", 2})};
  source->set(desktop);
  g.pointer->useSource(source);
  // The casting screen's registration.
  s.manager->severChangeControl([](const std::vector<uint8_t>& message) { rig().pointer->handlingControlEvents(message); });
  ensureCasting(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = fuzz::FuzzSession::shared();
  auto& g = rig();
  ensureCasting(s);
  fuzz::Records records(data, size);
  fuzz::Record r;
  while (records.next(r)) {
    switch (r.op % 6) {
      case 0:
        s.sideChunk(*s.control, r.bytes());
        break;
      case 1:
        g.bounds = {double(i16(r, 0)), double(i16(r, 2)), double(u16(r, 4)), double(u16(r, 6))};
        break;
      case 2:
        // Time passes between messages (double clicks are a matter of 0.5 s).
        g.now += u16(r, 0) / 1000.0;
        break;
      case 3: {
        CastSource src = g.pointer->source()->snapshot();
        src.castType = r.byte(0) % 3;
        src.isMainScreen = !(r.byte(1) & 1);
        g.pointer->source()->set(src);
        break;
      }
      case 4:
        if (r.byte(0) & 1) s.manager->sendPauseCast();
        else s.manager->sendResumeCast();
        break;
      case 5:
        g.pointer->resetClickState();
        break;
    }
    s.settle();
    g.pointer->waitUntilIdle();
    for (const auto& e : g.injector->events()) {
      const CastRect& d = g.bounds;
      PIVRA_FUZZ_CHECK(e.point.x >= std::floor(d.x) && e.point.x <= d.x + std::max(0.0, d.width - 1));
      PIVRA_FUZZ_CHECK(e.point.y >= std::floor(d.y) && e.point.y <= d.y + std::max(0.0, d.height - 1));
    }
    g.injector->clear();
  }
  return 0;
}
