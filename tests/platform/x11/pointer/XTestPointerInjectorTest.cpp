// Injected moves and clicks arrive at an X client at the mapped root coordinates. Runs on an
// Xvfb of its own, so the pointer of the shared test display and other tests' windows are
// left alone and the framebuffer can be laid out as the test needs.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "platform/x11/pointer/pointer_injector.h"
#include "support/child_process.h"

namespace pivra {
namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

int run(std::vector<std::string> argv, const std::string& display) {
  test::ChildProcess p(std::move(argv), {"DISPLAY=" + display});
  while (p.readLine(std::chrono::seconds(10))) {
  }
  return p.stop();
}

// Records the pointer events that reach one window covering the whole root window.
class EventRecorder {
 public:
  struct Event {
    uint8_t type;  // XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY
    uint8_t detail;
    int16_t rootX, rootY;
    uint16_t state;
  };

  explicit EventRecorder(const std::string& display) {
    int screenNum = 0;
    conn_ = xcb_connect(display.c_str(), &screenNum);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    xcb_screen_t* screen = it.data;
    root_ = screen->root;
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                      XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    // Mapped once the first expose arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto* e = xcb_poll_for_event(conn_)) {
        const bool exposed = (e->response_type & 0x7f) == XCB_EXPOSE;
        free(e);
        if (exposed) break;
      } else {
        usleep(2000);
      }
    }
  }
  ~EventRecorder() { xcb_disconnect(conn_); }

  // Collects events until `done` holds or 20 s passed.
  std::vector<Event> collect(const std::function<bool(const std::vector<Event>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(events_) && std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(conn_);
      if (!e) {
        usleep(2000);
        continue;
      }
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        events_.push_back({type, b->detail, b->root_x, b->root_y, b->state});
      } else if (type == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        events_.push_back({type, 0, m->root_x, m->root_y, m->state});
      }
      free(e);
    }
    return events_;
  }

  static std::optional<Event> first(const std::vector<Event>& events, uint8_t type) {
    for (const auto& e : events)
      if (e.type == type) return e;
    return std::nullopt;
  }

  // Plain XTest motion, as a client that does not warp would send it.
  std::pair<int, int> fakeMotionAndQuery(int x, int y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
    free(r);
    return at;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
  xcb_window_t window_;
  std::vector<Event> events_;
};

class XTestPointerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!onPath("Xvfb")) return;
    // 3840 x 1080: room for a 1920 x 1080 output and a virtual monitor to its right.
    server_ = new test::ChildProcess(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "3840x1080x24", "-noreset", "-nolisten", "tcp"});
    if (auto n = server_->readLine(std::chrono::seconds(15))) display_ = ":" + *n;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    injector = x11::createXTestPointerInjector(display_.c_str());
    ASSERT_TRUE(injector) << "no XTest on " << display_;
  }

  // Maps and injects one message for a display with the given bounds.
  void inject(const std::vector<uint8_t>& message, CastRect display, CastType type = CastTypeDesktop) {
    display_bounds = display;
    ScreenCastPointer::Dependencies deps;
    deps.injector = injector;
    deps.displayBounds = [this](uint32_t) { return display_bounds; };
    deps.sessionStatus = [] { return int64_t{2}; };
    if (!pointer) {
      pointer = std::make_unique<ScreenCastPointer>(deps);
      pointer->source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"screen", 1})});
    }
    pointer->source()->setCastType(type);
    pointer->source()->setIsMainScreen(type == CastTypeDesktop);
    pointer->handlingControlEvents(message);
    pointer->waitUntilIdle();
  }

  static test::ChildProcess* server_;
  static std::string display_;
  x11::PointerInjectorPtr injector;
  CastRect display_bounds;
  std::unique_ptr<ScreenCastPointer> pointer;
};
test::ChildProcess* XTestPointerTest::server_ = nullptr;
std::string XTestPointerTest::display_;

using Ev = EventRecorder::Event;

TEST_F(XTestPointerTest, DownDragAndUpArriveAtTheMappedRootCoordinates) {
  EventRecorder client(display_);
  const CastRect display{0, 0, 1440, 900};
  inject({0, 1, 0, 0, 0x80, 0x00, 0x80, 0}, display);     // down at (720, 450)
  inject({0, 1, 0, 2, 0x40, 0x00, 0x40, 0}, display);     // drag to x 0x4002, y 0x4000
  inject({0, 1, 0, 1, 0x40, 0x00, 0x40, 0}, display);     // up at x 0x4001
  auto events = client.collect([](const std::vector<Ev>& e) { return EventRecorder::first(e, XCB_BUTTON_RELEASE).has_value(); });

  auto press = EventRecorder::first(events, XCB_BUTTON_PRESS);
  auto release = EventRecorder::first(events, XCB_BUTTON_RELEASE);
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->detail, 1);
  EXPECT_EQ(press->rootX, 720);
  EXPECT_EQ(press->rootY, 450);
  EXPECT_EQ(release->detail, 1);
  EXPECT_EQ(release->rootX, 360);
  EXPECT_EQ(release->rootY, 225);
  // The drag is motion with the left button held.
  bool dragged = false;
  for (const auto& e : events)
    if (e.type == XCB_MOTION_NOTIFY && e.rootX == 360 && e.rootY == 225 && (e.state & XCB_BUTTON_MASK_1)) dragged = true;
  EXPECT_TRUE(dragged);
  EXPECT_EQ(injector->position(), (x11::RootPoint{360, 225}));
}

// One 1920 x 1080 output on a 3840 x 1080 framebuffer and a monitor without an output to its
// right, as the display engine lays out an extended screen. RandR keeps the pointer on the
// output's CRTC, for XTest motion and warps alike: a click meant for the monitor must then not
// be sent at all, rather than land on the output's edge.
TEST_F(XTestPointerTest, AVirtualMonitorWithoutOutputGetsNoStrayClicks) {
  run({"xrandr", "--newmode", "1920x1080", "148.50", "1920", "2008", "2052", "2200", "1080", "1084", "1089", "1125",
       "+hsync", "+vsync"},
      display_);
  ASSERT_EQ(run({"xrandr", "--addmode", "screen", "1920x1080"}, display_), 0);
  ASSERT_EQ(run({"xrandr", "--output", "screen", "--mode", "1920x1080"}, display_), 0);
  ASSERT_EQ(run({"xrandr", "--fb", "3840x1080"}, display_), 0);
  ASSERT_EQ(run({"xrandr", "--setmonitor", "PivraCast-1", "1920/508x1080/286+1920+0", "none"}, display_), 0);

  EventRecorder client(display_);
  client.fakeMotionAndQuery(100, 100);
  const auto plain = client.fakeMotionAndQuery(2880, 540);
  EXPECT_LT(plain.first, 1920) << "this server lets the pointer leave its outputs; the case below is not exercised";

  const CastRect monitor{1920, 0, 1920, 1080};
  EXPECT_FALSE(injector->pressLeft({2880, 540}));
  inject({0, 1, 0, 0, 0x80, 0x00, 0x80, 0}, monitor, CastTypeExtendedScreen);  // down in its middle
  inject({0, 1, 0, 1, 0x80, 0x00, 0x80, 0}, monitor, CastTypeExtendedScreen);  // up
  // On the output the same injector still clicks; the first button event to arrive is its press.
  const CastRect output{0, 0, 1920, 1080};
  inject({0, 1, 0, 0, 0x40, 0x00, 0x40, 0}, output);
  inject({0, 1, 0, 1, 0x40, 0x00, 0x40, 0}, output);
  auto events = client.collect([](const std::vector<Ev>& e) { return EventRecorder::first(e, XCB_BUTTON_RELEASE).has_value(); });
  auto press = EventRecorder::first(events, XCB_BUTTON_PRESS);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->rootX, 480);
  EXPECT_EQ(press->rootY, 270);
  int presses = 0;
  for (const auto& e : events) presses += e.type == XCB_BUTTON_PRESS;
  EXPECT_EQ(presses, 1);

  run({"xrandr", "--delmonitor", "PivraCast-1"}, display_);
  run({"xrandr", "--fb", "1920x1080"}, display_);
}

TEST_F(XTestPointerTest, ALostReleaseDoesNotLeaveTheButtonHeld) {
  EventRecorder client(display_);
  EXPECT_TRUE(injector->pressLeft({300, 300}));
  EXPECT_TRUE(injector->pressLeft({310, 300}));  // the receiver's up in between was lost
  EXPECT_TRUE(injector->releaseLeft({310, 300}));
  auto events = client.collect([](const std::vector<Ev>& e) {
    int releases = 0;
    for (const auto& x : e) releases += x.type == XCB_BUTTON_RELEASE;
    return releases >= 2;
  });
  std::vector<uint8_t> buttons;
  for (const auto& e : events)
    if (e.type != XCB_MOTION_NOTIFY) buttons.push_back(e.type);
  EXPECT_EQ(buttons, (std::vector<uint8_t>{XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}));
}

TEST_F(XTestPointerTest, PointsOffTheRootWindowGoToItsEdge) {
  EXPECT_TRUE(injector->moveTo({-50, 99999}));
  auto at = injector->position();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 0);
  EXPECT_EQ(at->y, 1079);
}

}  // namespace
}  // namespace pivra
