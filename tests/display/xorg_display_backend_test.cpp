// The display backend and the engine on Xorg with the dummy video driver, whose spare RandR
// outputs make a virtual display a real second screen: made, entered by the pointer and by
// windows, grabbed, removed without a trace, two of them side by side, and a crashed run's
// output swept and spare again.
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "display/DisplayManager.h"
#include "display/DummyManager.h"
#include "display/virDisplay.h"
#include "display/xorg_test_support.h"
#include "display_test_support.h"
#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/display_backend.h"
#include "platform/x11/pointer/pointer_injector.h"
#include "platform/x11/capture/x11_test_window.h"
#include "support/capture_sink.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

using namespace std::chrono_literals;
using namespace pivra;
using namespace pivra::display;
using test::XorgClient;

namespace {

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is never scanned.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Tests change the display through the backend and check the result through x, a separate
// connection, so an expectation on x tests what the server holds and not what the backend
// remembers.
class XorgDisplayTest : public ::testing::Test {
 protected:
  // The skip inside the macro leaves SetUp at once, and the test body then does not run. The
  // baseline for expectAsBefore is taken before any test has made a display.
  void SetUp() override {
    PIVRA_REQUIRE_XORG(display);
    x = std::make_unique<XorgClient>(display);
    ASSERT_TRUE(x->ok());
    backend = x11::createX11DisplayBackend(display.c_str());
    ASSERT_TRUE(backend);
    initialFb = x->framebuffer();
    initialMonitors = x->monitors();
    // The tests rely on this: with one screen at the start, front() is the real screen and back()
    // the newest virtual one.
    ASSERT_EQ(initialMonitors.size(), 1u) << "the peer starts with one output on";
  }
  // Runs after a failed assertion too, so the shared backend and the factories set by the engine
  // test do not reach the next test. The engine is reset and its queued blocks run while the
  // shared backend is still in place.
  void TearDown() override {
    virDisplay::resetForTesting();
    test::drainMainQueue();
    x11::DisplayBackend::setShared(nullptr);
    virDisplay::setEngineUiFactory(nullptr);
    virDisplay::setSleepWatcherFactory({});
  }

  // The table is rebuilt first because the modes come from its entry 10. Name, numbers and size
  // are odd on purpose of the checks: the EDID test reads the same values back from the output.
  x11::VirtualDisplayConfig config16x9() {
    DummyManager::rebuildDummyDefinitionTable();
    x11::VirtualDisplayConfig c;
    c.name = "Pivra Cast 16:9";
    c.serialNum = 4711;
    c.vendorID = 0xF0F0;
    c.productID = 3848;
    c.widthMillimeters = 531.3;
    c.heightMillimeters = 298.9;
    c.modes = DummyManager::dummyDefinitions().at(10).modes();
    return c;
  }
  // The output behind a display of the list.
  xcb_randr_output_t outputOf(uint32_t displayID) {
    // A display's id is the atom of its monitor's name, so the name is interned and compared. A
    // monitor spanning several outputs is passed over, and 0 means no match. Tests fetch the
    // output before they drop the display, since afterwards its id leads nowhere.
    for (const auto& m : x->monitors())
      if (x->atom(m.name) == displayID && m.outputs.size() == 1) return m.outputs.front();
    return 0;
  }
  // Compares the whole monitor list, with names, places, sizes and outputs. Modes are counted by
  // name prefix whatever process made them, so those a killed helper left behind would show up
  // here as well.
  void expectAsBefore() {
    EXPECT_EQ(x->framebuffer(), initialFb);
    EXPECT_EQ(x->monitors(), initialMonitors);
    EXPECT_EQ(x->ourModeCount(), 0) << "our modes are destroyed";
  }

  std::string display;
  std::unique_ptr<XorgClient> x;
  x11::DisplayBackendPtr backend;
  std::pair<uint32_t, uint32_t> initialFb;
  std::vector<XorgClient::MonitorInfo> initialMonitors;
};

TEST_F(XorgDisplayTest, ASpareOutputBecomesASecondScreenAndGoesWithoutATrace) {
  auto d = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind(), x11::DisplayKind::virtualOutput);
  // The real screen covers x 0 to 1919, so the new one starts at 1920 and the framebuffer grows to
  // 1920 + 1920 = 3840. Its height stays 1080.
  EXPECT_EQ(d->bounds(), (x11::DisplayRect{1920, 0, 1920, 1080})) << "right of the screen, the largest mode within 1080p";
  EXPECT_EQ(x->framebuffer(), std::make_pair(3840u, 1080u));

  auto monitors = x->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(startsWith(monitors.back().name, "DUMMY")) << "a monitor of the output itself: " << monitors.back().name;
  EXPECT_EQ(x->atom(monitors.back().name), d->displayID());
  const xcb_randr_output_t out = outputOf(d->displayID());
  ASSERT_NE(out, 0u);
  const auto crtc = x->crtcOf(out);
  ASSERT_NE(crtc, 0u) << "a CRTC of its own";
  auto mode = x->crtcMode(crtc);
  ASSERT_TRUE(mode);
  // The mode's name carries the pid of the process that made it: for pid 1234 it begins
  // "PivraCast-1234-".
  EXPECT_TRUE(startsWith(mode->second, "PivraCast-" + std::to_string(getpid()) + "-")) << mode->second;
  const auto cvt = x11::cvtReducedBlanking(1920, 1080);
  EXPECT_EQ(mode->first.dot_clock, cvt.dotClock);
  EXPECT_EQ(mode->first.htotal, cvt.htotal);
  EXPECT_EQ(mode->first.vtotal, cvt.vtotal);
  // The second value is not known here, so it is read back and compared with itself. What this
  // checks is that there are exactly two values and that the first is our pid; at(1) throws if the
  // second is absent.
  EXPECT_EQ(x->property32(out, "PIVRA_CAST_OWNER"), (std::vector<uint32_t>{uint32_t(getpid()), x->property32(out, "PIVRA_CAST_OWNER").at(1)}));
  // The property holds whole millimetres, so 531.3 is stored as 531.
  EXPECT_EQ(x->property32(out, "WIDTH_MM"), std::vector<uint32_t>{531});

  // Another program reads our name and product from the output's EDID, also after the server
  // probed its outputs (which drops the EDID of outputs it finds disconnected).
  x->probe();
  // A second backend in this process plays the other program. It shares our pid and must still
  // report isOwn as false, so isOwn is about the backend that made the display and not about the
  // process.
  auto other = x11::createX11DisplayBackend(display.c_str());
  auto seen = other->onlineDisplays();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 2u);
  const auto& v = seen->back();
  EXPECT_EQ(v.id, d->displayID());
  EXPECT_FALSE(v.isOwn);
  EXPECT_TRUE(v.isVirtual);
  EXPECT_EQ(v.kind, x11::DisplayKind::virtualOutput);
  EXPECT_EQ(v.name, "Pivra Cast 16:9");
  EXPECT_EQ(v.vendorNumber, 0xF0F0u);
  EXPECT_EQ(v.modelNumber, 3848u);
  EXPECT_EQ(v.serialNumber, 4711u);
  EXPECT_EQ(seen->front().kind, x11::DisplayKind::physical);
  auto mine = backend->onlineDisplays();
  EXPECT_TRUE(mine->back().isOwn);
  EXPECT_EQ(mine->back().kind, x11::DisplayKind::virtualOutput);

  // Dropping the handle is what removes the display. The checks follow at once, so the removal has
  // to be complete when reset returns.
  d.reset();
  expectAsBefore();
  EXPECT_EQ(x->crtcOf(out), 0u);
  EXPECT_FALSE(x->hasProperty(out, "PIVRA_CAST_OWNER"));
  EXPECT_FALSE(x->hasProperty(out, "EDID"));
  EXPECT_EQ(x->property32(out, "WIDTH_MM"), std::vector<uint32_t>{0}) << "its size as it was";
  // An output that was used once can be reported connected from then on. This mark is what lets a
  // later run tell it from a real monitor and take it again.
  EXPECT_EQ(x->property32(out, "PIVRA_CAST_OUTPUT"), std::vector<uint32_t>{1}) << "the lasting mark stays";
  EXPECT_EQ(backend->onlineDisplays()->size(), 1u);
}

TEST_F(XorgDisplayTest, ThePointerEntersItAndIsKeptOffOnceItIsGone) {
  auto d = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind(), x11::DisplayKind::virtualOutput);
  // x 2500 lies between 1920 and 3839, which only the virtual screen covers. The relative step
  // then starts from there: 2500 + 40 = 2540 and 300 + 25 = 325, so the order of these two lines
  // matters.
  EXPECT_EQ(x->xtestMotion(2500, 300), std::make_pair(2500, 300)) << "XTest absolute motion";
  EXPECT_EQ(x->xtestMotion(40, 25, true), std::make_pair(2540, 325)) << "XTest relative motion";
  EXPECT_EQ(x->warp(3000, 600), std::make_pair(3000, 600)) << "a warp";
  auto injector = x11::createXTestPointerInjector(display.c_str());
  ASSERT_TRUE(injector);
  // The middle of the new screen: 1920 + 960 = 2880 across, 540 down.
  EXPECT_TRUE(injector->moveTo({2880, 540}));
  EXPECT_EQ(injector->position(), (x11::RootPoint{2880, 540}));

  d.reset();
  EXPECT_LT(x->pointer().first, 1920) << "the server took the pointer back onto the screen";
  // The same motion that reached 2500 before is now held back at the edge of the remaining screen.
  EXPECT_LT(x->xtestMotion(2500, 300).first, 1920);
  expectAsBefore();
}

// The buttons the server has down (the core pointer's state).
uint16_t buttonsHeld(XorgClient& x) {
  auto* q = xcb_query_pointer_reply(x.connection(), xcb_query_pointer(x.connection(), x.root()), nullptr);
  // A failed query gives 0xFFFF, which equals neither 0 nor a single button's mask, so the
  // caller's check fails instead of passing by accident.
  const uint16_t mask = q ? (q->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3)) : 0xFFFF;
  std::free(q);
  return mask;
}

// Records the button presses that reach one test window.
std::vector<xcb_button_press_event_t> pressesOn(test::X11TestWindow& w, size_t atLeast) {
  // Returns as soon as atLeast presses are in, or with what it has after 20 seconds. It polls
  // because a blocking wait would hang the test when no event comes. Events of other kinds are
  // dropped.
  std::vector<xcb_button_press_event_t> out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (out.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
    if (auto* e = xcb_poll_for_event(w.connection())) {
      // The top bit of response_type marks events sent by another client; it is masked off to
      // leave the plain event type.
      if ((e->response_type & 0x7F) == XCB_BUTTON_PRESS) out.push_back(*reinterpret_cast<xcb_button_press_event_t*>(e));
      std::free(e);
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return out;
}

TEST_F(XorgDisplayTest, AWindowMovedThereIsShownGrabbedAndClicked) {
  auto d = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(d);
  const auto r = d->bounds();
  test::X11TestWindow w(100, 100, 400, 300, 0x00CC3311);
  ASSERT_TRUE(w.ok());
  const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
  // Event masks belong to a client, so the presses are selected on the window's own connection,
  // the one pressesOn reads.
  xcb_change_window_attributes(w.connection(), w.id(), XCB_CW_EVENT_MASK, &mask);
  // The window now covers x 2520 to 2919 and y 400 to 699 of the root, wholly on the virtual
  // screen.
  w.move(int16_t(r.x + 600), 400);

  // The display's picture holds the window where it was moved.
  auto grabber = x11::createX11ScreenGrabber(display.c_str());
  ASSERT_TRUE(grabber);
  auto img = grabber->grabRootRect({r.x, r.y, r.width, r.height});
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 1920);
  // Coordinates count from the display's corner, not the root's. Pixels are four bytes with blue
  // first, and the result is put together as 0xRRGGBB to compare with the window's colour. (800,
  // 550) is root (2720, 550), the window's middle.
  auto bgr = [&](int px, int py) {
    const uint8_t* p = img->data + py * img->stride + px * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  EXPECT_EQ(bgr(800, 550), 0xCC3311u) << "the window's middle";
  EXPECT_NE(bgr(100, 100), 0xCC3311u) << "outside it";

  // The receiver's click in the window's middle, as the casting screen maps it on the display.
  ScreenCastPointer::Dependencies deps;
  deps.injector = x11::createXTestPointerInjector(display.c_str());
  // A display the backend no longer knows gives an empty rectangle.
  deps.displayBounds = [this](uint32_t id) {
    auto b = backend->boundsOfDisplay(id);
    return b ? CastRect{double(b->x), double(b->y), double(b->width), double(b->height)} : CastRect{};
  };
  deps.sessionStatus = [] { return int64_t{2}; };
  ScreenCastPointer pointer(deps);
  auto list = *backend->onlineDisplays();
  // The real screen goes first and the virtual one second. As the cast is an extended screen and
  // not the main one, the click is expected on the second.
  pointer.source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{list.front().name, list.front().id}),
                      std::make_shared<ScreenModel>(ScreenModel{list.back().name, list.back().id})});
  pointer.source()->setCastType(CastTypeExtendedScreen);
  pointer.source()->setIsMainScreen(false);
  // The server drops a press of a button it has down already.
  ASSERT_EQ(buttonsHeld(*x), 0) << "a button is held from an earlier run";
  // x's low byte is the event's kind byte, so x lands within 256 units (8 pixels) of the aim.
  const uint16_t ux = uint16_t(800 * 65535 / 1919), uy = uint16_t(550 * 65535 / 1079);
  pointer.handlingControlEvents({0, 1, 0, kControlEventLeftDown, uint8_t(ux >> 8), uint8_t(uy), uint8_t(uy >> 8), 0});
  pointer.handlingControlEvents({0, 1, 0, kControlEventLeftUp, uint8_t(ux >> 8), uint8_t(uy), uint8_t(uy >> 8), 0});
  pointer.waitUntilIdle();
  auto presses = pressesOn(w, 1);
  ASSERT_EQ(presses.size(), 1u) << "the click reached the window on the virtual display";
  // Hence 8 pixels of tolerance across but only 1 down. Within the window the same point is 2720 -
  // 2520 = 200 and 550 - 400 = 150.
  EXPECT_NEAR(presses[0].root_x, r.x + 800, 8);
  EXPECT_NEAR(presses[0].root_y, 550, 1);
  EXPECT_NEAR(presses[0].event_x, 200, 8);
  EXPECT_NEAR(presses[0].event_y, 150, 1);

  w.unmap();
  d.reset();
  expectAsBefore();
}

// The server keeps an XTest button down after its client went; a cast that ends between the
// receiver's press and release must not leave the user's button held.
TEST_F(XorgDisplayTest, AnInjectorDroppedWhileItsPressIsHeldLetsGo) {
  ASSERT_EQ(buttonsHeld(*x), 0);
  auto injector = x11::createXTestPointerInjector(display.c_str());
  ASSERT_TRUE(injector);
  ASSERT_TRUE(injector->pressLeft({900, 500}));
  ASSERT_EQ(buttonsHeld(*x), XCB_BUTTON_MASK_1);
  // The button state is read right after this, with no wait, so the release must have taken effect
  // at the server by the time the injector is gone.
  injector.reset();
  EXPECT_EQ(buttonsHeld(*x), 0) << "the button stays held";

  // A later click is seen whole.
  test::X11TestWindow w(800, 400, 200, 200, 0x00336699);
  ASSERT_TRUE(w.ok());
  const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS;
  xcb_change_window_attributes(w.connection(), w.id(), XCB_CW_EVENT_MASK, &mask);
  // The window and the injector use separate connections, and the server keeps no order between
  // them. Without this round trip the press could arrive before the window is there and listening.
  w.sync();
  auto again = x11::createXTestPointerInjector(display.c_str());
  ASSERT_TRUE(again->pressLeft({900, 500}));
  ASSERT_TRUE(again->releaseLeft({900, 500}));
  // Had the first press still been held, the server would have dropped this one and the count
  // would be 0.
  EXPECT_EQ(pressesOn(w, 1).size(), 1u);
}

TEST_F(XorgDisplayTest, RemovingTheFirstOfTwoLeavesNoGap) {
  auto a = backend->createVirtualDisplay(config16x9());
  auto b = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->kind(), x11::DisplayKind::virtualOutput);
  ASSERT_EQ(b->kind(), x11::DisplayKind::virtualOutput);
  // Displays line up to the right in the order they are made: 1920, then 3840, with the
  // framebuffer ending at 5760.
  EXPECT_EQ(a->bounds().x, 1920);
  EXPECT_EQ(b->bounds().x, 3840);
  EXPECT_NE(outputOf(a->displayID()), outputOf(b->displayID()));
  EXPECT_EQ(x->framebuffer(), std::make_pair(5760u, 1080u));

  a.reset();
  // The remaining display moves left into the freed place, and its live handle has to report the
  // new bounds. Code that keeps bounds across the removal of another display holds old values.
  EXPECT_EQ(b->bounds(), (x11::DisplayRect{1920, 0, 1920, 1080}));
  auto monitors = x->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors.back().x, 1920) << "the server has it there too";
  EXPECT_EQ(x->framebuffer(), std::make_pair(3840u, 1080u));
  EXPECT_EQ(backend->boundsOfDisplay(b->displayID()), b->bounds());
  EXPECT_EQ(x->xtestMotion(2880, 540), std::make_pair(2880, 540)) << "still a screen the pointer enters";

  b.reset();
  expectAsBefore();
}

TEST_F(XorgDisplayTest, ACrashedRunsDisplayIsSweptAndItsOutputIsSpareAgain) {
  // The helper finds the same server because SetUp put it in $DISPLAY, which the child inherits.
  // Without an argument it waits after its "ready" line, so it is still running when the display
  // is looked at.
  test::ChildProcess child({PIVRA_X11_DISPLAY_HELPER});
  auto line = child.readLine(10s);
  ASSERT_TRUE(line) << "helper did not start";
  ASSERT_TRUE(startsWith(*line, "ready ")) << *line;
  // Six characters are the length of "ready ", so "ready 312" gives 312.
  const uint32_t id = uint32_t(std::stoul(line->substr(6)));
  const xcb_randr_output_t out = outputOf(id);
  ASSERT_NE(out, 0u) << "the helper's display is on an output";
  ASSERT_EQ(x->property32(out, "PIVRA_CAST_OWNER").at(0), uint32_t(child.pid()));

  // The sweep returns how many displays it removed. The pid in the owner property is that of a
  // live process, so nothing may be touched.
  EXPECT_EQ(backend->sweepStaleVirtualDisplays(), 0) << "a running owner keeps it";
  EXPECT_EQ(x->monitors().size(), 2u);

  ::kill(child.pid(), SIGKILL);
  child.stop();
  auto list = *backend->onlineDisplays();
  // Outputs, CRTCs and modes are state of the server, not of the client that set them, so they
  // stay after the process is killed.
  ASSERT_EQ(list.size(), 2u) << "the killed run's display outlives it";
  EXPECT_EQ(list.back().kind, x11::DisplayKind::virtualOutput);
  EXPECT_FALSE(list.back().isOwn);

  EXPECT_EQ(backend->sweepStaleVirtualDisplays(), 1);
  expectAsBefore();
  EXPECT_EQ(x->crtcOf(out), 0u);
  EXPECT_FALSE(x->hasProperty(out, "PIVRA_CAST_OWNER"));
  // A second sweep finds nothing left, so sweeping again does no harm.
  EXPECT_EQ(backend->sweepStaleVirtualDisplays(), 0);

  // The dummy driver reports it connected for good now; our mark makes it spare all the same.
  auto again = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), x11::DisplayKind::virtualOutput);
  again.reset();
  expectAsBefore();
}

// The helper never deletes its display: it returns from main with the screen still up. What is
// tested is therefore the removal that happens while the process exits.
TEST_F(XorgDisplayTest, ANormalQuitTakesItsOutputDisplayAlong) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array. The engine in
  // the child then keeps its settings apart from the user's.
  char tmpl[] = "/tmp/pivra-display-helper.XXXXXX";
  const std::string config = mkdtemp(tmpl);
  test::ChildProcess child({PIVRA_X11_DISPLAY_HELPER, "engine"}, {"XDG_CONFIG_HOME=" + config});
  auto line = child.readLine(10s);
  ASSERT_TRUE(line) << "helper did not start";
  ASSERT_TRUE(startsWith(*line, "ready ")) << *line;
  // At most 200 rounds of 50 ms, about 10 seconds, ending early once the child has gone.
  for (int i = 0; i < 200 && child.running(); ++i) test::runFor(50ms);  // a real process, real time
  // The helper returns 3 if it saw fewer than two displays, so 0 also says that the engine did
  // make one.
  EXPECT_EQ(child.stop(), 0) << "returned from main";
  expectAsBefore();
  std::filesystem::remove_all(config);
}

TEST_F(XorgDisplayTest, OutputsThatAreNotSpareAreLeftAlone) {
  // The output we would take first, made "connected" by a first use.
  auto first = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(first);
  const xcb_randr_output_t taken = outputOf(first->displayID());
  first.reset();

  // Without our mark it looks like someone's monitor, switched off: not ours to use.
  x->deleteProperty(taken, "PIVRA_CAST_OUTPUT");
  x->probe();  // the server now reports it connected
  auto d = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(d);
  EXPECT_NE(outputOf(d->displayID()), taken);
  // Remembered as the second choice: the later part expects the same output whenever the first is
  // ruled out.
  const xcb_randr_output_t next = outputOf(d->displayID());
  d.reset();
  // The mark is put back so that in the next part the non-desktop flag is the only thing that
  // speaks against this output.
  x->setProperty32(taken, "PIVRA_CAST_OUTPUT", XCB_ATOM_CARDINAL, {1});

  // A non-desktop output (a headset) is not a screen.
  const auto nonDesktop = x->property32(taken, "non-desktop");
  // Makes sure the property exists and is 0, the value written back at the end. The server
  // outlives the test, so a changed flag would reach later ones.
  ASSERT_EQ(nonDesktop, std::vector<uint32_t>{0});
  x->setProperty32(taken, "non-desktop", XCB_ATOM_INTEGER, {1});
  d = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(d);
  EXPECT_NE(outputOf(d->displayID()), taken);
  EXPECT_EQ(outputOf(d->displayID()), next);
  d.reset();
  x->setProperty32(taken, "non-desktop", XCB_ATOM_INTEGER, {0});
  expectAsBefore();
}

TEST_F(XorgDisplayTest, TheEngineMakesAnExtendedScreenThePointerCanEnter) {
  // Delayed work of the engine runs only when the test moves this clock, which makes the 100 ms
  // step below exact and free of real waiting.
  test::ManualClockScope clock;
  test::ScratchDefaults scratch;
  auto ui = std::make_shared<test::RecordingUiState>();
  // Set before the engine is first asked for, so that the engine and the fixture work on one
  // backend.
  x11::DisplayBackend::setShared(backend);
  virDisplay::setEngineUiFactory([ui] { return std::make_unique<test::RecordingUi>(ui); });
  virDisplay::setSleepWatcherFactory(nullptr);

  auto& engine = virDisplay::sharedInstance();
  ScreenList screens;
  engine.createXXWithSize(1920, 1080, [&](const ScreenList& s) { screens = s; });
  // The screen list is not there yet: it is checked only after the alert is dismissed and the
  // clock has moved on.
  ASSERT_EQ(ui->alerts.size(), 1u);
  EXPECT_EQ(ui->infos[0].find("cannot"), std::string::npos) << "no limitation to tell: " << ui->infos[0];
  ui->dismiss();
  clock.advance(100ms);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens.back()->name, "Pivra Cast 16:9");
  EXPECT_EQ(DummyManager::dummyByNumber(1)->displayKind(), x11::DisplayKind::virtualOutput);
  EXPECT_FALSE(engine.monitorOnlyNoticeGiven());
  engine.displayReconfigurationWithDispatchedReconfigureID(0, true);
  ASSERT_EQ(DisplayManager::displays().size(), 2u);
  // With just two entries, at(2) works because displays are keyed by a number that starts at 1.
  EXPECT_EQ(DisplayManager::displays().at(2)->kind, x11::DisplayKind::virtualOutput);
  EXPECT_EQ(x->xtestMotion(2880, 540), std::make_pair(2880, 540));

  engine.deleteDisplayWithBlock([&](const ScreenList& s) { screens = s; });
  // Checked without moving the clock, so the block must have run before deleteDisplayWithBlock
  // returned. It writes to the local list by reference.
  EXPECT_EQ(screens.size(), 1u);
  expectAsBefore();
}

}  // namespace
