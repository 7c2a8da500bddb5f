// The casting pipeline's view of the displays: kept between grabs, read again when the layout
// changes or an unknown display is asked for (the extended screen of a switch mid-cast).
#include <gtest/gtest.h>

#include "Screen/vc/capture/X11CastDisplays.h"
#include "platform/x11/fake_display_backend.h"
#include "support/test_main_loop.h"

namespace pivra {

void PrintTo(const VideoRect& r, std::ostream* os) { *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

namespace {

x11::VirtualDisplayConfig config1080() {
  x11::VirtualDisplayConfig c;
  c.name = "Pivra Cast 16:9";
  c.modes = {{1920, 1080, 60.0}};
  return c;
}

class X11CastDisplaysTest : public ::testing::Test {
 protected:
  void TearDown() override { test::drainMainQueue(); }
  std::shared_ptr<x11::FakeDisplayBackend> backend = std::make_shared<x11::FakeDisplayBackend>();
  X11CastDisplays displays{backend, nullptr};
};

TEST_F(X11CastDisplaysTest, ADisplayAddedSinceTheLastReadIsFoundAtOnce) {
  EXPECT_EQ(displays.mainScreenFrame(), (VideoRect{0, 0, 1920, 1080}));
  auto made = backend->createVirtualDisplay(config1080());
  ASSERT_TRUE(made);
  // Within the half second the list is kept: the new display's bounds, not zeros.
  EXPECT_EQ(displays.displayBounds(made->displayID()), (VideoRect{1920, 0, 1920, 1080}));
}

TEST_F(X11CastDisplaysTest, AnotherClientsChangeIsReadOnceReported) {
  x11::OnlineDisplay side;
  side.id = 7;
  side.bounds = {1920, 0, 1280, 1024};
  side.name = "HDMI-1";
  backend->addScreen(side);
  EXPECT_EQ(displays.displayBounds(7), (VideoRect{1920, 0, 1280, 1024}));
  backend->moveScreen(7, {0, 1080, 1280, 1024});
  EXPECT_EQ(displays.displayBounds(7), (VideoRect{0, 1080, 1280, 1024}));
}

TEST_F(X11CastDisplaysTest, RemovingTheFirstVirtualDisplayMovesTheSecondInTheList) {
  auto first = backend->createVirtualDisplay(config1080());
  auto second = backend->createVirtualDisplay(config1080());
  ASSERT_TRUE(first && second);
  const uint32_t firstId = first->displayID();
  EXPECT_EQ(displays.displayBounds(second->displayID()), (VideoRect{3840, 0, 1920, 1080}));
  first.reset();
  EXPECT_EQ(displays.displayBounds(second->displayID()), (VideoRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(displays.displayBounds(firstId), VideoRect{}) << "the removed one is unknown now";
}

TEST_F(X11CastDisplaysTest, GrabsOfAnUnchangedLayoutDoNotAskTheServer) {
  displays.mainScreenFrame();
  const int reads = backend->listReads();
  for (int i = 0; i < 30; ++i) {
    displays.mainScreenFrame();
    displays.displayBounds(1);
    displays.displayBounds(4242);  // gone: asked for again and again by a stale screen list
  }
  EXPECT_LE(backend->listReads(), reads + 1) << "one read for the unknown display, not one per grab";
}

}  // namespace
}  // namespace pivra
