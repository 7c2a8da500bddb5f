#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "platform/x11/pointer/fake_pointer_injector.h"
#include "protocol/NetServiceInfo.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"

namespace pivra {
namespace {

using Action = x11::FakePointerInjector::Action;
using Event = x11::FakePointerInjector::Event;

std::vector<uint8_t> msg(std::initializer_list<int> bytes) {
  std::vector<uint8_t> m;
  for (int b : bytes) m.push_back(static_cast<uint8_t>(b));
  return m;
}

// One left-down at the middle of the display.
const std::vector<uint8_t> kDownMiddle = msg({0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00});
// One left-up at the same place: kind 1 is also the low byte of x (0x8001).
const std::vector<uint8_t> kUpMiddle = msg({0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x80, 0x00});

TEST(ControlEventMessageTest, DecodesTheEventsThatFitTheMessage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<ControlEvent> expected;
  };
  const std::vector<Case> cases = {
      {"one left-down", kDownMiddle, {{0, 0x8000, 0x8000}}},
      {"x and y little-endian, kind shares x's low byte", msg({0, 1, 0, 2, 0x10, 0x34, 0x12, 0}), {{2, 0x1002, 0x1234}}},
      {"second event starts one byte later", msg({0, 2, 0, 0, 1, 2, 3, 4}), {{0, 0x0100, 0x0302}, {1, 0x0201, 0x0403}}},
      {"count beyond two: only the two that fit", msg({0, 200, 0, 0, 1, 2, 3, 4}), {{0, 0x0100, 0x0302}, {1, 0x0201, 0x0403}}},
      {"class other than 0", msg({1, 1, 0, 0, 0x80, 0, 0x80, 0}), {}},
      {"count 0", msg({0, 0, 0, 0, 0x80, 0, 0x80, 0}), {}},
      {"short buffer holds no whole event", msg({0, 1, 0, 0, 0x80, 0}), {}},
      {"empty buffer", {}, {}},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so a read past its end is caught by the address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    EXPECT_EQ(decodeControlEventMessage(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size()), c.expected) << c.what;
  }
}

class ScreenCastPointerTest : public ::testing::Test {
 protected:
  ScreenCastPointerTest() {
    ScreenCastPointer::Dependencies deps;
    deps.injector = injector;
    deps.displayBounds = [this](uint32_t id) {
      auto it = bounds.find(id);
      return it == bounds.end() ? CastRect{} : it->second;
    };
    deps.now = [this] { return now; };
    deps.sessionStatus = [this] { return status; };
    pointer = std::make_unique<ScreenCastPointer>(deps);
    pointer->source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"Built-in", 1}),
                         std::make_shared<ScreenModel>(ScreenModel{"PivraCast-1", 7})});
    pointer->source()->setIsMainScreen(true);
    pointer->source()->setCastType(CastTypeDesktop);
    pointer->resetClickState();
    pointer->setPostedEventObserver([this](const PostedPointerEvent& e) { posted.push_back(e); });
  }

  // One message, injected before this returns.
  void handle(const std::vector<uint8_t>& message) {
    pointer->handlingControlEvents(message);
    pointer->waitUntilIdle();
  }

  std::vector<int64_t> clickStates() const {
    std::vector<int64_t> s;
    for (const auto& e : posted) s.push_back(e.clickState);
    return s;
  }

  std::shared_ptr<x11::FakePointerInjector> injector = std::make_shared<x11::FakePointerInjector>();
  std::map<uint32_t, CastRect> bounds{{1, {0, 0, 1440, 900}}, {7, {1440, 0, 1920, 1080}}};
  double now = 1.7e9;
  int64_t status = SessionStatusCasting;
  std::unique_ptr<ScreenCastPointer> pointer;
  std::vector<PostedPointerEvent> posted;
};

TEST_F(ScreenCastPointerTest, LeftDownInTheMiddleOfThe1440x900MainScreen) {
  handle(kDownMiddle);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, PointerEventType::LeftMouseDown);
  EXPECT_NEAR(posted[0].point.x, 720, 0.5);
  EXPECT_NEAR(posted[0].point.y, 450, 0.5);
  EXPECT_EQ(posted[0].clickState, 1);
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Press, {720, 450}}}));
}

// The injector is the process's and outlives the cast: a cast that ends between the receiver's
// down and up lets go of the button it pressed, and only of that.
TEST_F(ScreenCastPointerTest, ACastEndingWithItsPressHeldReleasesIt) {
  handle(kDownMiddle);
  pointer.reset();
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Press, {720, 450}}, {Action::Release, {720, 450}}}));

  injector->clear();
  ScreenCastPointer::Dependencies deps;
  deps.injector = injector;
  deps.displayBounds = [](uint32_t) { return CastRect{0, 0, 1440, 900}; };
  deps.sessionStatus = [] { return int64_t{SessionStatusCasting}; };
  auto clicked = std::make_unique<ScreenCastPointer>(deps);
  clicked->source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"Built-in", 1})});
  clicked->source()->setIsMainScreen(true);
  clicked->source()->setCastType(CastTypeDesktop);
  clicked->handlingControlEvents(kDownMiddle);
  clicked->handlingControlEvents(kUpMiddle);
  clicked.reset();
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Press, {720, 450}}, {Action::Release, {720, 450}}}))
      << "a released press is not released again";
}

// What waited while the injection queue was busy (the kernel's buffered messages of a few
// seconds of drags): of the moves only the latest is made, presses and releases keep their
// order and place, so the pointer stops with the receiver's last byte. The display (an X
// server's round trips) is asked on the injection queue, once for all that waited: a message
// handed in costs the channel's reader nothing of the X server's.
TEST_F(ScreenCastPointerTest, OfTheMovesWaitingOnlyTheLatestIsMade) {
  auto queue = dispatch::createSerialQueue("pointer.test");
  ScreenCastPointer::Dependencies deps;
  deps.injector = injector;
  std::atomic<int> asked{0};
  deps.displayBounds = [&](uint32_t) {
    ++asked;
    return CastRect{0, 0, 1440, 900};
  };
  deps.sessionStatus = [] { return int64_t{SessionStatusCasting}; };
  deps.queue = queue;
  ScreenCastPointer p(deps);
  p.source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"Built-in", 1})});
  p.source()->setIsMainScreen(true);
  p.source()->setCastType(CastTypeDesktop);
  const auto drag = [](int y) { return msg({0, 1, 0, 2, 0x80, 0, y, 0}); };  // y in 256ths of 65535

  std::promise<void> go;
  queue->async([f = go.get_future().share()] { f.wait(); });  // the queue is busy meanwhile
  p.handlingControlEvents(kDownMiddle);
  for (int y = 1; y <= 100; ++y) p.handlingControlEvents(drag(y));
  p.handlingControlEvents(kUpMiddle);
  for (int y = 101; y <= 150; ++y) p.handlingControlEvents(drag(y));
  EXPECT_EQ(asked.load(), 0) << "the display was asked for each message as it came";
  go.set_value();
  p.waitUntilIdle();
  EXPECT_EQ(asked.load(), 1);

  const auto at = [](int y) { return int32_t(std::floor(y * 256 * 900.0 / 65535)); };
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Press, {720, 450}},
                                                    {Action::Move, {720, at(100)}},
                                                    {Action::Release, {720, 450}},
                                                    {Action::Move, {720, at(150)}}}));

  // Nothing waits once it is done: a message now is made at once.
  injector->clear();
  p.handlingControlEvents(drag(7));
  p.waitUntilIdle();
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Move, {720, at(7)}}}));
}

// A press with nothing after it (the receiver's "left down" and silence) must not keep the
// user's button down: released after kHeldPressLimit without another event, where the
// pointer is then; a drag that goes on keeps it. A pause and the end release it at once.
TEST_F(ScreenCastPointerTest, APressHeldWithoutItsReleaseIsLetGoOf) {
  test::ManualClockScope clock;
  const auto releases = [&] {
    size_t n = 0;
    for (const auto& e : injector->events()) n += e.action == Action::Release;
    return n;
  };
  handle(kDownMiddle);
  clock.advance(ScreenCastPointer::kHeldPressLimit - std::chrono::milliseconds(100));
  EXPECT_EQ(releases(), 0u);
  handle(msg({0, 1, 0, 2, 0x80, 0, 0x90, 0}));  // a drag: the press goes on
  clock.advance(ScreenCastPointer::kHeldPressLimit - std::chrono::milliseconds(100));
  pointer->waitUntilIdle();
  EXPECT_EQ(releases(), 0u) << "a drag re-arms the limit";
  injector->moveTo({5, 6});  // the user takes the mouse meanwhile
  clock.advance(std::chrono::milliseconds(200));
  pointer->waitUntilIdle();
  ASSERT_EQ(releases(), 1u);
  EXPECT_EQ(injector->events().back(), (Event{Action::Release, {5, 6}})) << "released where the pointer is";
  clock.advance(std::chrono::seconds(10));
  pointer->waitUntilIdle();
  EXPECT_EQ(releases(), 1u) << "released once";

  // A pause lets go at once; messages after it (when casting again) are made as before.
  handle(kDownMiddle);
  pointer->releaseHeldPress();
  pointer->waitUntilIdle();
  EXPECT_EQ(releases(), 2u);
  handle(kUpMiddle);
  EXPECT_EQ(releases(), 3u) << "the receiver's own release still goes out";

  // The end: held press released, nothing made after it.
  handle(kDownMiddle);
  pointer->stop();
  pointer->waitUntilIdle();
  EXPECT_EQ(releases(), 4u);
  const size_t before = injector->events().size();
  handle(kDownMiddle);
  clock.advance(std::chrono::seconds(5));
  pointer->waitUntilIdle();
  EXPECT_EQ(injector->events().size(), before);
}

TEST_F(ScreenCastPointerTest, DoubleClickWithinHalfASecondAndThreePoints) {
  handle(kDownMiddle);
  handle(kUpMiddle);
  now += 0.4;
  // Second down 2 points lower: still the same place. (A down's x always has a low byte of
  // 0, its kind, so the distance is taken in y.)
  const uint16_t y = 0x8000 + 2 * 65535 / 900;
  handle(msg({0, 1, 0, 0, 0x80, y & 0xff, y >> 8, 0}));
  EXPECT_TRUE(pointer->ifDoubleClick());
  EXPECT_EQ(pointer->lastPoint(), (CastPoint{0, 0}));
  EXPECT_EQ(pointer->lastPointTime(), 0);
  handle(kUpMiddle);
  // A third down right after starts a new click; the up after it still says 2.
  now += 0.1;
  handle(kDownMiddle);
  handle(kUpMiddle);
  EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1, 2, 2, 1, 2}));
  EXPECT_EQ(posted[2].type, PointerEventType::LeftMouseDown);
}

TEST_F(ScreenCastPointerTest, TooLateOrTooFarIsANewClick) {
  struct Case {
    const char* what;
    double after;
    uint16_t secondY;
  };
  const uint16_t fourPointsLower = 0x8000 + 4 * 65535 / 900 + 1;
  for (const auto& c : {Case{"0.6 s later", 0.6, 0x8000}, Case{"4 points away", 0.1, fourPointsLower}}) {
    pointer->resetClickState();
    posted.clear();
    handle(kDownMiddle);
    now += c.after;
    handle(msg({0, 1, 0, 0, 0x80, c.secondY & 0xff, c.secondY >> 8, 0}));
    EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1})) << c.what;
    EXPECT_FALSE(pointer->ifDoubleClick()) << c.what;
    now += 10;
  }
}

TEST_F(ScreenCastPointerTest, ExtendedScreenAddsItsOriginAndPointsStayOnTheDisplay) {
  pointer->source()->setCastType(CastTypeExtendedScreen);
  pointer->source()->setIsMainScreen(false);
  handle(msg({0, 1, 0, 2, 0, 0, 0, 0}));          // drag at x = 2, y = 0
  handle(msg({0, 1, 0, 2, 0xff, 0xff, 0xff, 0}));  // drag, x = 0xff02, y = 0xffff
  handle(msg({0, 1, 0, 1, 0xff, 0xff, 0xff, 0}));  // up, x = 0xff01, y = 0xffff
  const auto events = injector->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Event{Action::Move, {1440, 0}}));
  EXPECT_EQ(posted[0].type, PointerEventType::LeftMouseDragged);
  EXPECT_EQ(posted[0].clickState, 1);
  for (const auto& e : events) {
    EXPECT_GE(e.point.x, 1440);
    EXPECT_LE(e.point.x, 1440 + 1919);
    EXPECT_LE(e.point.y, 1079);
  }
  // 65535 maps to the display's width, one past its last pixel; it is kept on the display.
  EXPECT_EQ(pointer->getDisplayPointWithOldPointWindowRectDisplayRect({65535, 65535}, {}, {1440, 0, 1920, 1080}),
            (CastPoint{1440 + 1919, 1079}));
}

TEST_F(ScreenCastPointerTest, FirstScreenAwayFromTheOriginKeepsItsOffset) {
  bounds[1] = {1920, 0, 1440, 900};
  handle(kDownMiddle);
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Press, {1920 + 720, 450}}}));
}

TEST_F(ScreenCastPointerTest, UnknownKindsAreSkippedAndTheNextEventStillRuns) {
  // Event 0 has kind 5; event 1 (kind in byte 4) is a left-up.
  handle(msg({0, 2, 0, 5, 1, 0x80, 0x00, 0x80}));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, PointerEventType::LeftMouseUp);
  EXPECT_EQ(injector->events().size(), 1u);
  EXPECT_EQ(injector->events()[0].action, Action::Release);
}

TEST_F(ScreenCastPointerTest, NothingIsInjectedOutsideADisplayCast) {
  struct Case {
    const char* what;
    int64_t status;
    CastType type;
    std::vector<uint8_t> message;
    bool injects;
  };
  const std::vector<Case> cases = {
      {"desktop while casting", SessionStatusCasting, CastTypeDesktop, kDownMiddle, true},
      {"extended screen while casting", SessionStatusCasting, CastTypeExtendedScreen, kDownMiddle, true},
      {"application window", SessionStatusCasting, CastTypeAppWindow, kDownMiddle, false},
      {"any higher cast type", SessionStatusCasting, 7, kDownMiddle, false},
      {"paused", SessionStatusPaused, CastTypeDesktop, kDownMiddle, false},
      {"connected, not casting", SessionStatusConnected, CastTypeDesktop, kDownMiddle, false},
      {"reverse casting", SessionStatusReverse, CastTypeDesktop, kDownMiddle, false},
      {"no session", SessionStatusNone, CastTypeDesktop, kDownMiddle, false},
      {"class 1", SessionStatusCasting, CastTypeDesktop, msg({1, 1, 0, 0, 0x80, 0, 0x80, 0}), false},
      {"count 0", SessionStatusCasting, CastTypeDesktop, msg({0, 0, 0, 0, 0x80, 0, 0x80, 0}), false},
  };
  for (const auto& c : cases) {
    injector->clear();
    posted.clear();
    status = c.status;
    pointer->source()->setCastType(c.type);
    handle(c.message);
    EXPECT_EQ(!injector->events().empty(), c.injects) << c.what;
    EXPECT_EQ(!posted.empty(), c.injects) << c.what;
  }
}

TEST_F(ScreenCastPointerTest, ADisplayThatIsGoneGetsNoEvents) {
  bounds.erase(1);
  handle(kDownMiddle);
  pointer->source()->setScreens({});
  bounds[1] = {0, 0, 1440, 900};
  handle(kDownMiddle);
  EXPECT_TRUE(injector->events().empty());
}

TEST_F(ScreenCastPointerTest, ClicksAreLoggedWithTheirClickState) {
  test::CaptureSink logs;
  handle(kDownMiddle);
  now += 0.2;
  handle(kDownMiddle);
  EXPECT_TRUE(logs.contains("left-mouse-down at (720, 450) click state 1")) << logs.all();
  EXPECT_TRUE(logs.contains("left-mouse-down at (720, 450) click state 2")) << logs.all();
}

// A receiver's flood of presses never released, at places all over the screen, as fast as the
// control channel reads them: made as they come (the latest 64 waiting), logged in a few lines.
TEST_F(ScreenCastPointerTest, AFloodOfPressesIsLoggedInAFewLines) {
  test::CaptureSink logs;
  uint32_t seed = 12345;
  constexpr int kPresses = 300'000;
  for (int i = 0; i < kPresses; ++i) {
    seed = seed * 1664525u + 1013904223u;
    pointer->handlingControlEvents(msg({0, 1, 0, 0, int(seed >> 8 & 0xFF), int(seed >> 16 & 0xFF), int(seed >> 24), 0}));
    now += 0.00001;
  }
  pointer->waitUntilIdle();
  size_t lines = 0;
  for (const auto& l : logs.lines()) lines += l.find("left-mouse-down") != std::string::npos;
  EXPECT_GE(lines, 1u) << "the burst shows in the log";
  EXPECT_LE(lines, 4u) << logs.folded();
  EXPECT_LT(logs.lines().size(), 12u) << logs.folded();
}

}  // namespace
}  // namespace pivra
