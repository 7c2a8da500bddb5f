// The X11 grabber against the real server (Xvfb): root rectangles, one window, the pointer.

#include <gtest/gtest.h>

#include <xcb/composite.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
  void TearDown() override {
    if (probe_) xcb_disconnect(probe_);
  }
  // A connection of the test's own, to ask the server about its extensions.
  xcb_connection_t* grabberProbe() {
    if (!probe_) probe_ = xcb_connect(nullptr, nullptr);
    return probe_;
  }
  bool composite() {
    auto* v = xcb_composite_query_version_reply(grabberProbe(), xcb_composite_query_version(grabberProbe(), 0, 4), nullptr);
    const bool present = v != nullptr;
    std::free(v);
    return present;
  }
  // The server has ended the window (its client's leaving is handled when the server gets to it).
  bool waitUntilGone(uint32_t window) {
    for (int i = 0; i < 4000; ++i) {
      xcb_connection_t* c = grabberProbe();
      auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
      std::free(a);
      if (!a) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ScreenGrabberPtr grabber;
  xcb_connection_t* probe_ = nullptr;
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

// What a window that gives no picture has become: hidden while unmapped (also while held),
// gone once its client destroyed it or left.
TEST_F(X11GrabberTest, AWindowsPresenceTellsHiddenFromGone) {
  test::X11TestWindow w(300, 200, 80, 60, 0x208040);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(grabber->windowPresence(w.id()), WindowPresence::Shown);
  w.unmap();
  EXPECT_EQ(grabber->windowPresence(w.id()), WindowPresence::Hidden);
  w.map();
  EXPECT_EQ(grabber->windowPresence(w.id()), WindowPresence::Shown);
  grabber->holdWindow(w.id());
  w.unmap();
  EXPECT_EQ(grabber->windowPresence(w.id()), WindowPresence::Hidden);
  w.destroy();
  EXPECT_EQ(grabber->windowPresence(w.id()), WindowPresence::Gone) << "destroyed, its client still there";
  grabber->holdWindow(0);

  auto other = std::make_unique<test::X11TestWindow>(300, 200, 80, 60, 0x804020);
  ASSERT_TRUE(other->ok());
  const uint32_t id = other->id();
  EXPECT_EQ(grabber->windowPresence(id), WindowPresence::Shown);
  other.reset();  // its client leaves
  ASSERT_TRUE(waitUntilGone(id));
  EXPECT_EQ(grabber->windowPresence(id), WindowPresence::Gone);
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

// Whether some client redirected `window` (only then does the server name its pixmap).
bool redirected(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_pixmap_t p = xcb_generate_id(c);
  xcb_generic_error_t* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, p));
  const bool named = err == nullptr;
  std::free(err);
  xcb_disconnect(c);
  return named;
}

// Every pixel of the picture is `rgb`.
bool allOf(const GrabbedImage& img, uint32_t rgb) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (pixel(img, x, y) != rgb) return false;
  return true;
}

TEST_F(X11GrabberTest, AHeldWindowIsItsOwnWholePictureUntilLetGo) {
  if (!composite()) GTEST_SKIP() << "no Composite extension";
  auto root = grabber->rootSize();
  ASSERT_TRUE(root);
  // 100 of its 161 columns beyond the right edge, and a window over part of the rest.
  const auto left = static_cast<int16_t>(root->width - 61);
  test::X11TestWindow w(left, 200, 161, 91, 0xC03030);
  ASSERT_TRUE(w.ok());
  test::X11TestWindow cover(static_cast<int16_t>(left + 10), 220, 30, 30, 0x101080);
  ASSERT_TRUE(cover.ok());
  // Not held: the screen's pixels, the covering window's among them, cut at the edge.
  auto shown = grabber->grabWindow(w.id());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 61);
  EXPECT_EQ(pixel(*shown, 20, 30), 0x101080u);
  EXPECT_FALSE(redirected(w.id()));

  grabber->holdWindow(w.id());
  EXPECT_TRUE(redirected(w.id()));
  EXPECT_EQ(grabber->windowImageSize(w.id()), (GrabSize{161, 91}));
  auto own = grabber->grabWindow(w.id());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->width, 161);
  EXPECT_EQ(own->height, 91);
  EXPECT_TRUE(allOf(*own, 0xC03030)) << "the covering window or the screen's edge shows";
  // The screen is as it was: the cover over it.
  auto screen = grabber->grabRootRect({left, 200, 61, 91});
  ASSERT_TRUE(screen);
  EXPECT_EQ(pixel(*screen, 20, 30), 0x101080u);
  // Drawing goes on reaching the grab; a new size and a new mapping each give the window a new
  // pixmap, which the grab follows.
  w.setColour(0x20A040);
  own = grabber->grabWindow(w.id());
  ASSERT_TRUE(own);
  EXPECT_TRUE(allOf(*own, 0x20A040));
  w.resize(203, 77);
  own = grabber->grabWindow(w.id());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->width, 203);
  EXPECT_EQ(own->height, 77);
  EXPECT_TRUE(allOf(*own, 0x20A040));
  w.unmap();
  EXPECT_FALSE(grabber->grabWindow(w.id())) << "an unmapped window has no picture";
  w.setColour(0x8040C0);  // drawn by the server once it is mapped again
  w.map();
  own = grabber->grabWindow(w.id());
  ASSERT_TRUE(own);
  EXPECT_TRUE(allOf(*own, 0x8040C0)) << "the pixmap of the window's last mapping";

  // Another window held lets the first go; 0 lets go of the second.
  test::X11TestWindow other(100, 100, 40, 40, 0x404040);
  ASSERT_TRUE(other.ok());
  grabber->holdWindow(other.id());
  EXPECT_FALSE(redirected(w.id()));
  EXPECT_TRUE(redirected(other.id()));
  shown = grabber->grabWindow(w.id());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 61) << "let go: the screen's pixels again";
  grabber->holdWindow(0);
  EXPECT_FALSE(redirected(other.id()));
}

TEST_F(X11GrabberTest, AHeldWindowThatIsDestroyedIsLetGo) {
  if (!composite()) GTEST_SKIP() << "no Composite extension";
  auto w = std::make_unique<test::X11TestWindow>(300, 300, 50, 40, 0x123456);
  ASSERT_TRUE(w->ok());
  const uint32_t id = w->id();
  grabber->holdWindow(id);
  ASSERT_TRUE(grabber->grabWindow(id));
  w.reset();  // its client leaves: the window is destroyed
  ASSERT_TRUE(waitUntilGone(id));
  EXPECT_FALSE(grabber->grabWindow(id));
  EXPECT_FALSE(grabber->windowImageSize(id));
  // A new window is held and grabbed whole, and letting go of nothing held is harmless.
  test::X11TestWindow next(300, 300, 60, 30, 0x654321);
  ASSERT_TRUE(next.ok());
  grabber->holdWindow(next.id());
  // (The server may give the new window the gone one's id.)
  EXPECT_TRUE(redirected(next.id()));
  auto img = grabber->grabWindow(next.id());
  ASSERT_TRUE(img);
  EXPECT_TRUE(allOf(*img, 0x654321));
  grabber->holdWindow(0);
  grabber->holdWindow(0);
  EXPECT_FALSE(redirected(next.id()));
}

// Whether some pixel of the picture is `rgb`.
bool anyOf(const GrabbedImage& img, uint32_t rgb) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (pixel(img, x, y) == rgb) return true;
  return false;
}

// Grabs the held window until a picture of `size` is all `rgb`; every picture before it, if
// any comes, must show no magenta. Returns the magenta pictures (none expected).
int magentaUntilWhole(ScreenGrabber& grabber, uint32_t window, GrabSize size, uint32_t rgb, bool* whole) {
  constexpr uint32_t kMagenta = 0xFF00FF;
  int magenta = 0;
  *whole = false;
  *whole = test::waitUntil([&] {
    auto img = grabber.grabWindow(window);
    if (!img) return false;
    if (anyOf(*img, kMagenta)) ++magenta;
    return GrabSize{uint32_t(img->width), uint32_t(img->height)} == size && allOf(*img, rgb);
  });
  return magenta;
}

// A held window whose application draws only when asked: its new pixmap holds what the screen
// showed where it lies (here a magenta window over it, or under it at a new mapping) until the
// application has drawn; none of that reaches a grab.
TEST_F(X11GrabberTest, AHeldWindowGivesOnlyWhatItsApplicationDrew) {
  if (!composite()) GTEST_SKIP() << "no Composite extension";
  auto root = grabber->rootSize();
  ASSERT_TRUE(root);
  constexpr uint32_t kMagenta = 0xFF00FF, kOwn = 0x2080C0;
  using namespace std::chrono_literals;
  // 60 of its 200 columns beyond the right edge; a magenta window under all of it and another
  // over part of it.
  const auto left = static_cast<int16_t>(root->width - 140);
  test::X11TestWindow under(static_cast<int16_t>(left - 20), 280, 240, 160, kMagenta);
  ASSERT_TRUE(under.ok());
  test::X11LateWindow w(left, 300, 200, 120, kOwn, 200ms);
  ASSERT_TRUE(w.ok());
  test::X11TestWindow over(static_cast<int16_t>(left + 20), 320, 60, 50, kMagenta);
  ASSERT_TRUE(over.ok());
  // Its part on the screen drawn once, as the screen shows.
  ASSERT_TRUE(test::waitUntil([&] {
    auto s = grabber->grabRootRect({left + 100, 400, 1, 1});
    return s && pixel(*s, 0, 0) == kOwn;
  })) << "the window never drew itself";

  grabber->holdWindow(w.id());
  bool whole = false;
  EXPECT_EQ(magentaUntilWhole(*grabber, w.id(), {200, 120}, kOwn, &whole), 0) << "the covering window reached a grab";
  EXPECT_TRUE(whole) << "the window's own drawing never came whole " << w.paints();

  // A new size: the new pixmap holds nothing of its own until the application draws it all.
  w.resize(180, 150);
  EXPECT_EQ(magentaUntilWhole(*grabber, w.id(), {180, 150}, kOwn, &whole), 0);
  EXPECT_TRUE(whole) << "the window's drawing at its new size never came";
  // Mapped again, the new pixmap is a copy of the window under it.
  w.unmap();
  w.map();
  EXPECT_EQ(magentaUntilWhole(*grabber, w.id(), {180, 150}, kOwn, &whole), 0) << "the window under it reached a grab";
  EXPECT_TRUE(whole) << "the window's drawing after its new mapping never came";
  grabber->holdWindow(0);
}

// An application that never draws: after a short wait its window is grabbed all the same,
// the parts it never drew black, never what covered them. The covering window going away
// meanwhile uncovers those parts on the screen, which the server reports as damage although
// nothing was drawn there.
TEST_F(X11GrabberTest, AHeldWindowThatNeverDrawsIsGrabbedWithItsUndrawnPartsBlank) {
  if (!composite()) GTEST_SKIP() << "no Composite extension";
  using namespace std::chrono_literals;
  constexpr uint32_t kMagenta = 0xFF00FF;
  test::X11LateWindow w(500, 500, 120, 90, 0x2080C0, -1ms);
  ASSERT_TRUE(w.ok());
  test::X11TestWindow over(540, 520, 40, 30, kMagenta);
  ASSERT_TRUE(over.ok());
  grabber->holdWindow(w.id());
  over.unmap();
  std::optional<GrabbedImage> img;
  ASSERT_TRUE(test::waitUntil([&] { return (img = grabber->grabWindow(w.id())).has_value(); }))
      << "a window that does not draw is never grabbed";
  EXPECT_EQ(img->width, 120);
  EXPECT_FALSE(anyOf(*img, kMagenta)) << "the covering window reached a grab";
  for (int y = 20; y < 50; ++y)
    for (int x = 40; x < 80; ++x) ASSERT_EQ(pixel(*img, x, y), 0u) << "at " << x << "," << y;
  EXPECT_EQ(w.paints(), 0);
  grabber->holdWindow(0);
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
