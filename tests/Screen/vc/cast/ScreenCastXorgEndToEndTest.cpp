// An extended-screen cast on Xorg with the dummy video driver (scripts/test-peers.sh), against
// the scripted receiver: the real engine puts the extended screen on a spare RandR output, the
// stream carries that output's area, a window moved onto it shows in the decoded pictures, the
// receiver's click on the control channel lands in that window, and after the cast the screen
// is as it was.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include "Screen/vc/cast/cast_end_to_end_fixture.h"
#include "display/DummyManager.h"
#include "display/xorg_test_support.h"
#include "platform/x11/capture/x11_test_window.h"
#include "platform/x11/display_backend.h"

namespace pivra::test {
namespace {

constexpr uint32_t kBackground = 0x2050C0;  // the extended screen's root, painted
constexpr uint32_t kWindow = 0xE03020;

class CastXorgEndToEndTest : public CastEndToEndFixture {
 protected:
  void SetUp() override {
    PIVRA_REQUIRE_XORG(display);  // before anything opens "the" display
    startSession();
  }
  std::string display;
};

// A ControlEventMessage of one event: x's low byte is the kind byte.
Bytes pointerMessage(uint8_t kind, uint16_t x, uint16_t y) {
  return {0, 1, 0, kind, uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), 0};
}

TEST_F(CastXorgEndToEndTest, ExtendedScreenOnASpareOutputIsCastEnteredAndClicked) {
  XorgClient x(display);
  ASSERT_TRUE(x.ok());
  const auto fbBefore = x.framebuffer();
  const auto monitorsBefore = x.monitors();

  home->connectSocketIpInput(peer->address());
  ASSERT_TRUE(wait([&] { return !home->results().empty(); }));
  ASSERT_EQ(home->results(), std::vector<int64_t>{0});

  // The connected screen's extended-screen start: the engine makes the display first.
  auto bridge = makeVirDisplaySwitch();
  ScreenList screens;
  bridge->createXXWithSize(1920, 1080, [&](const ScreenList& s) { screens = s; });
  ASSERT_TRUE(wait([&] { return screens.size() == 2; })) << "no extended screen";
  auto online = *x11::DisplayBackend::shared()->onlineDisplays();
  ASSERT_EQ(online.back().id, screens.back()->displayID);
  EXPECT_EQ(online.back().kind, x11::DisplayKind::virtualOutput) << "a spare output, not a monitor";
  const auto vb = online.back().bounds;
  ASSERT_EQ(vb, (x11::DisplayRect{1920, 0, 1920, 1080}));
  EXPECT_FALSE(display::virDisplay::sharedInstance().monitorOnlyNoticeGiven());
  fillRoot(vb.x, vb.y, int(vb.width), int(vb.height), kBackground);

  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeExtendedScreen);
  ASSERT_TRUE(wait([&] { return screen->effects().contains("push:1"); })) << "the media channel never came up";
  handOver(CastTypeExtendedScreen, screens, false, bridge);

  // The stream is the output's area.
  ASSERT_TRUE(wait([&] {
    auto d = decodeMediaStream(peer->bytes(Channel::Media));
    return d.last && near(rgbAt(*d.last, 960, 540), kBackground);
  })) << "the receiver does not see the extended screen";

  // A window moved there from the main screen shows up in the pictures.
  X11TestWindow w(100, 100, 400, 300, kWindow);
  ASSERT_TRUE(w.ok());
  const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
  xcb_change_window_attributes(w.connection(), w.id(), XCB_CW_EVENT_MASK, &mask);
  w.move(int16_t(vb.x + 600), 400);
  ASSERT_TRUE(wait([&] {
    auto d = decodeMediaStream(peer->bytes(Channel::Media));
    return d.last && near(rgbAt(*d.last, 800, 550), kWindow) && near(rgbAt(*d.last, 300, 300), kBackground);
  })) << "the moved window is not in the decoded pictures";
  auto shown = decodeMediaStream(peer->bytes(Channel::Media));
  EXPECT_EQ(shown.width, 1920);
  EXPECT_EQ(shown.height, 1080);
  EXPECT_TRUE(savePng(*shown.last, "cast_xorg_extended_screen_window"));

  // The receiver clicks the window's middle on the control channel.
  const uint16_t ux = uint16_t(800 * 65535 / 1919), uy = uint16_t(550 * 65535 / 1079);
  ASSERT_TRUE(peer->push(Channel::Control, pointerMessage(kControlEventLeftDown, ux, uy)));
  ASSERT_TRUE(peer->push(Channel::Control, pointerMessage(kControlEventLeftUp, ux, uy)));
  // The release too: a cast ended before it would leave the button held for what runs next.
  std::optional<xcb_button_press_event_t> press;
  bool released = false;
  ASSERT_TRUE(wait([&] {
    while (auto* e = xcb_poll_for_event(w.connection())) {
      if ((e->response_type & 0x7F) == XCB_BUTTON_PRESS) press = *reinterpret_cast<xcb_button_press_event_t*>(e);
      if ((e->response_type & 0x7F) == XCB_BUTTON_RELEASE && press) released = true;
      std::free(e);
    }
    return released;
  })) << "the receiver's click did not reach the window" << (press ? " (no release)" : "");
  EXPECT_NEAR(press->root_x, vb.x + 800, 8);
  EXPECT_NEAR(press->root_y, 550, 1);
  EXPECT_NEAR(press->event_x, 200, 8);
  EXPECT_NEAR(press->event_y, 150, 1);
  w.unmap();

  // The user ends the cast: the display goes, and the screen is as before.
  controller->clickEndBtn();
  ASSERT_TRUE(wait([&] { return log.count("stopScreen") == 1; }));
  ASSERT_TRUE(wait([&] { return x.monitors() == monitorsBefore; })) << "the extended screen stays";
  EXPECT_EQ(x.framebuffer(), fbBefore);
  EXPECT_EQ(x.ourModeCount(), 0);
  EXPECT_LT(x.xtestMotion(2880, 540).first, 1920) << "the pointer is kept on the screen again";
  m->sendDisConnectRTSP();
  ASSERT_TRUE(wait([&] { return !peer->requests("TEARDOWN").empty(); }));
}

}  // namespace
}  // namespace pivra::test
