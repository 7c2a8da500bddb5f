#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "platform/x11/pointer/fake_pointer_injector.h"
#include "protocol/NetServiceInfo.h"
#include "support/capture_sink.h"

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
  pointer->handlingControlEvents(kDownMiddle);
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
  pointer->handlingControlEvents(kDownMiddle);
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

TEST_F(ScreenCastPointerTest, DoubleClickWithinHalfASecondAndThreePoints) {
  pointer->handlingControlEvents(kDownMiddle);
  pointer->handlingControlEvents(kUpMiddle);
  now += 0.4;
  // Second down 2 points lower: still the same place. (A down's x always has a low byte of
  // 0, its kind, so the distance is taken in y.)
  const uint16_t y = 0x8000 + 2 * 65535 / 900;
  pointer->handlingControlEvents(msg({0, 1, 0, 0, 0x80, y & 0xff, y >> 8, 0}));
  EXPECT_TRUE(pointer->ifDoubleClick());
  EXPECT_EQ(pointer->lastPoint(), (CastPoint{0, 0}));
  EXPECT_EQ(pointer->lastPointTime(), 0);
  pointer->handlingControlEvents(kUpMiddle);
  // A third down right after starts a new click; the up after it still says 2.
  now += 0.1;
  pointer->handlingControlEvents(kDownMiddle);
  pointer->handlingControlEvents(kUpMiddle);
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
    pointer->handlingControlEvents(kDownMiddle);
    now += c.after;
    pointer->handlingControlEvents(msg({0, 1, 0, 0, 0x80, c.secondY & 0xff, c.secondY >> 8, 0}));
    EXPECT_EQ(clickStates(), (std::vector<int64_t>{1, 1})) << c.what;
    EXPECT_FALSE(pointer->ifDoubleClick()) << c.what;
    now += 10;
  }
}

TEST_F(ScreenCastPointerTest, ExtendedScreenAddsItsOriginAndPointsStayOnTheDisplay) {
  pointer->source()->setCastType(CastTypeExtendedScreen);
  pointer->source()->setIsMainScreen(false);
  pointer->handlingControlEvents(msg({0, 1, 0, 2, 0, 0, 0, 0}));          // drag at x = 2, y = 0
  pointer->handlingControlEvents(msg({0, 1, 0, 2, 0xff, 0xff, 0xff, 0}));  // drag, x = 0xff02, y = 0xffff
  pointer->handlingControlEvents(msg({0, 1, 0, 1, 0xff, 0xff, 0xff, 0}));  // up, x = 0xff01, y = 0xffff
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
  pointer->handlingControlEvents(kDownMiddle);
  EXPECT_EQ(injector->events(), (std::vector<Event>{{Action::Press, {1920 + 720, 450}}}));
}

TEST_F(ScreenCastPointerTest, UnknownKindsAreSkippedAndTheNextEventStillRuns) {
  // Event 0 has kind 5; event 1 (kind in byte 4) is a left-up.
  pointer->handlingControlEvents(msg({0, 2, 0, 5, 1, 0x80, 0x00, 0x80}));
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
    pointer->handlingControlEvents(c.message);
    EXPECT_EQ(!injector->events().empty(), c.injects) << c.what;
    EXPECT_EQ(!posted.empty(), c.injects) << c.what;
  }
}

TEST_F(ScreenCastPointerTest, ADisplayThatIsGoneGetsNoEvents) {
  bounds.erase(1);
  pointer->handlingControlEvents(kDownMiddle);
  pointer->source()->setScreens({});
  bounds[1] = {0, 0, 1440, 900};
  pointer->handlingControlEvents(kDownMiddle);
  EXPECT_TRUE(injector->events().empty());
}

TEST_F(ScreenCastPointerTest, ClicksAreLoggedWithTheirClickState) {
  test::CaptureSink logs;
  pointer->handlingControlEvents(kDownMiddle);
  now += 0.2;
  pointer->handlingControlEvents(kDownMiddle);
  EXPECT_TRUE(logs.contains("left-mouse-down at (720, 450) click state 1")) << logs.all();
  EXPECT_TRUE(logs.contains("left-mouse-down at (720, 450) click state 2")) << logs.all();
}

}  // namespace
}  // namespace pivra
