// The X11 grabber against the real server (Xvfb): root rectangles, one window, the pointer.

#include <gtest/gtest.h>

#include <xcb/composite.h>

#include <cstdlib>

#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/capture/x11_test_window.h"

namespace pivra::x11 {
namespace {

uint32_t pixel(const GrabbedImage& img, int x, int y) {
  const uint8_t* p = img.data + static_cast<size_t>(y) * img.stride + static_cast<size_t>(x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

TEST(ClipToRootTest, Cases) {
  const GrabSize root{100, 50};
  EXPECT_EQ(clipToRoot({10, 10, 20, 20}, root), (GrabRect{10, 10, 20, 20}));
  EXPECT_EQ(clipToRoot({-5, -5, 20, 20}, root), (GrabRect{0, 0, 15, 15}));
  EXPECT_EQ(clipToRoot({90, 40, 20, 20}, root), (GrabRect{90, 40, 10, 10}));
  EXPECT_EQ(clipToRoot({100, 0, 20, 20}, root), std::nullopt);
  EXPECT_EQ(clipToRoot({0, 0, 0, 5}, root), std::nullopt);
}

class X11GrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no DISPLAY (Xvfb is started by scripts/test-peers.sh)";
    grabber = createX11ScreenGrabber();
    ASSERT_NE(grabber, nullptr);
  }
  ScreenGrabberPtr grabber;
};

TEST_F(X11GrabberTest, RootRectangleShowsTheWindowThere) {
  test::X11TestWindow w(200, 100, 120, 80, 0x3366CC);
  ASSERT_TRUE(w.ok());
  auto root = grabber->rootSize();
  ASSERT_TRUE(root);
  EXPECT_GE(root->width, 320u);
  auto img = grabber->grabRootRect({180, 90, 200, 120});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 200);
  EXPECT_EQ(img->height, 120);
  EXPECT_GE(img->stride, 200 * 4);
  EXPECT_EQ(pixel(*img, 20, 10), 0x3366CCu);      // the window's top-left corner
  EXPECT_EQ(pixel(*img, 139, 89), 0x3366CCu);     // its bottom-right corner
  EXPECT_NE(pixel(*img, 19, 9), 0x3366CCu);       // just outside
  // A new grab sees a change (the buffer is reused, the pixels are new).
  w.setColour(0x11AA22);
  auto again = grabber->grabRootRect({180, 90, 200, 120});
  ASSERT_TRUE(again);
  EXPECT_EQ(pixel(*again, 60, 40), 0x11AA22u);
  // Outside the root: clipped, or nothing.
  auto edge = grabber->grabRootRect({static_cast<int32_t>(root->width) - 10, 0, 50, 20});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->width, 10);
  EXPECT_FALSE(grabber->grabRootRect({static_cast<int32_t>(root->width), 0, 50, 20}));
}

TEST_F(X11GrabberTest, WindowByIdAndItsSize) {
  test::X11TestWindow w(300, 200, 161, 91, 0xC03030);
  ASSERT_TRUE(w.ok());
  auto size = grabber->windowImageSize(w.id());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (GrabSize{161, 91}));
  auto img = grabber->grabWindow(w.id());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 161);
  EXPECT_EQ(img->height, 91);
  EXPECT_EQ(pixel(*img, 0, 0), 0xC03030u);
  EXPECT_EQ(pixel(*img, 160, 90), 0xC03030u);
  // Partly off the root: the part on it.
  auto root = grabber->rootSize();
  ASSERT_TRUE(root);
  w.move(static_cast<int16_t>(root->width - 61), 10);
  auto cut = grabber->grabWindow(w.id());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 61);
  // Unmapped or gone: nothing.
  w.unmap();
  EXPECT_FALSE(grabber->grabWindow(w.id()));
  EXPECT_FALSE(grabber->windowImageSize(w.id()));
  EXPECT_FALSE(grabber->grabWindow(0x7FFFFFF0));
}

TEST_F(X11GrabberTest, RedirectedWindowGivesItsOwnPixelsEvenWhenCovered) {
  test::X11TestWindow below(400, 300, 200, 120, 0x30C060);
  ASSERT_TRUE(below.ok());
  // What a compositing manager does: the window gets a pixmap of its own.
  xcb_connection_t* c = below.connection();
  auto* v = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
  if (!v) GTEST_SKIP() << "no Composite extension";
  std::free(v);
  xcb_composite_redirect_window(c, below.id(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  below.setColour(0x30C060);
  test::X11TestWindow cover(450, 320, 100, 60, 0x101080);  // on top of part of it
  ASSERT_TRUE(cover.ok());
  auto img = grabber->grabWindow(below.id());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 200);
  EXPECT_EQ(img->height, 120);
  EXPECT_EQ(pixel(*img, 70, 40), 0x30C060u) << "the covering window must not show";
  // The root still shows what covers it.
  auto root = grabber->grabRootRect({400, 300, 200, 120});
  ASSERT_TRUE(root);
  EXPECT_EQ(pixel(*root, 70, 40), 0x101080u);
}

TEST_F(X11GrabberTest, PointerPositionAndPicture) {
  test::X11TestWindow w(0, 0, 10, 10, 0);
  ASSERT_TRUE(w.ok());
  w.warpPointer(123, 45);
  auto c = grabber->cursorImage();
  ASSERT_TRUE(c) << "XFIXES missing";
  EXPECT_EQ(c->x, 123);
  EXPECT_EQ(c->y, 45);
  EXPECT_GT(c->width, 0);
  EXPECT_EQ(c->argb.size(), size_t{c->width} * c->height);
  EXPECT_LE(c->xhot, c->width);
  w.warpPointer(600, 300);
  auto d = grabber->cursorImage();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->x, 600);
  EXPECT_EQ(d->y, 300);
}

}  // namespace
}  // namespace pivra::x11
