// The X11 window list against Xvfb: a test client opens windows with the properties
// applications set; Xvfb has no window manager, so where a case needs the EWMH client list the
// test writes it on the root itself, as a window manager would.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/composite.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/x11/windows/window_list.h"
#include "platform/x11/capture/x11_test_window.h"
#include "platform/x11/windows/xcb_test_windows.h"

namespace pivra::x11 {
namespace {

using test::TestWindowSpec;
using test::XcbTestClient;

std::string ownComm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

const WindowRecord* find(const std::vector<WindowRecord>& list, uint32_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const WindowRecord& r) { return r.windowId == id; });
  return it == list.end() ? nullptr : &*it;
}

// Position of `id` in the list, -1 when absent.
long indexOf(const std::vector<WindowRecord>& list, uint32_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const WindowRecord& r) { return r.windowId == id; });
  return it == list.end() ? -1 : it - list.begin();
}

class XcbWindowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (run under scripts/test-peers.sh)";
    client_ = std::make_unique<XcbTestClient>();
    if (!client_->ok()) GTEST_SKIP() << "no X server at DISPLAY";
    list_ = createXcbWindowList();
    ASSERT_TRUE(list_);
  }
  std::unique_ptr<XcbTestClient> client_;
  WindowListPtr list_;
};

TEST_F(XcbWindowListTest, ClientListGivesViewableWindowsTopmostFirstWithOwnerTitleBoundsAndKind) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  TestWindowSpec a;
  a.x = 100, a.y = 120, a.width = 200, a.height = 150;
  a.wmClass = "Notes";
  a.netWmName = "Shopping list — 買い物";
  a.wmName = "ignored when _NET_WM_NAME is set";
  a.pid = pid;
  TestWindowSpec b;
  b.x = 400, b.y = 300, b.width = 320, b.height = 240;
  b.wmClass = "";  // no WM_CLASS: the owner is the process of _NET_WM_PID
  b.wmName = "Caf\xe9";  // Latin-1
  b.pid = pid;
  b.windowType = "_NET_WM_WINDOW_TYPE_DIALOG";
  TestWindowSpec dock;
  dock.y = 0, dock.width = 1920, dock.height = 30;
  dock.wmClass = "Panel";
  dock.windowType = "_NET_WM_WINDOW_TYPE_DOCK";
  TestWindowSpec hidden = a;
  hidden.map = false;

  const uint32_t wa = client_->createWindow(a), wb = client_->createWindow(b), wd = client_->createWindow(dock),
                 wh = client_->createWindow(hidden);
  client_->setClientListStacking({wa, wh, wb, wd});

  auto windows = list_->windows();
  ASSERT_EQ(windows.size(), 3u) << "the unmapped window is not listed";
  EXPECT_EQ(windows[0].windowId, wd);
  EXPECT_EQ(windows[1].windowId, wb);
  EXPECT_EQ(windows[2].windowId, wa);

  const WindowRecord& ra = windows[2];
  EXPECT_EQ(ra.ownerName, "Notes");
  EXPECT_EQ(ra.title, std::optional<std::string>("Shopping list — 買い物"));
  EXPECT_EQ(ra.x, 100);
  EXPECT_EQ(ra.y, 120);
  EXPECT_EQ(ra.width, 200u);
  EXPECT_EQ(ra.height, 150u);
  EXPECT_EQ(ra.pid, static_cast<pid_t>(pid));
  EXPECT_TRUE(ra.localProcess);
  EXPECT_EQ(ra.kind, WindowKind::Normal);

  const WindowRecord& rb = windows[1];
  EXPECT_EQ(rb.ownerName, ownComm());
  EXPECT_EQ(rb.title, std::optional<std::string>("Caf\xc3\xa9"));
  EXPECT_EQ(rb.x, 400);
  EXPECT_EQ(rb.y, 300);
  EXPECT_EQ(rb.width, 320u);
  EXPECT_EQ(rb.height, 240u);
  EXPECT_EQ(rb.kind, WindowKind::Dialog);

  EXPECT_EQ(windows[0].kind, WindowKind::Dock);
  EXPECT_EQ(windows[0].title, std::nullopt);
  EXPECT_EQ(windows[0].pid, 0);
  for (const auto& w : windows) EXPECT_TRUE(w.managed) << "listed by the window manager";
}

TEST_F(XcbWindowListTest, PidOfAnotherMachineIsNotLocalAndGivesNoOwner) {
  TestWindowSpec s;
  s.wmClass = "";
  s.pid = static_cast<uint32_t>(getpid());
  s.clientMachine = "some-other-host.invalid";
  TestWindowSpec here = s;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  here.clientMachine = host;
  const uint32_t w = client_->createWindow(s), h = client_->createWindow(here);
  client_->setClientListStacking({w, h});
  auto windows = list_->windows();
  ASSERT_NE(find(windows, w), nullptr);
  EXPECT_FALSE(find(windows, w)->localProcess);
  EXPECT_EQ(find(windows, w)->ownerName, "");
  ASSERT_NE(find(windows, h), nullptr);
  EXPECT_TRUE(find(windows, h)->localProcess);
  EXPECT_EQ(find(windows, h)->ownerName, ownComm());
}

TEST_F(XcbWindowListTest, WithoutClientListTheRootsMappedChildrenAreListedTopmostFirst) {
  client_->removeClientListStacking();
  TestWindowSpec a;
  a.x = 50, a.y = 60, a.width = 180, a.height = 130;
  a.wmClass = "First";
  TestWindowSpec b = a;
  b.x = 260, b.wmClass = "Second";
  TestWindowSpec menu = a;
  menu.wmClass = "Menu";
  menu.overrideRedirect = true;
  TestWindowSpec unmapped = a;
  unmapped.map = false;
  const uint32_t wa = client_->createWindow(a), wb = client_->createWindow(b), wm = client_->createWindow(menu),
                 wu = client_->createWindow(unmapped);

  auto windows = list_->windows();
  const long ia = indexOf(windows, wa), ib = indexOf(windows, wb);
  ASSERT_GE(ia, 0);
  ASSERT_GE(ib, 0);
  EXPECT_LT(ib, ia) << "created later, so above";
  EXPECT_EQ(indexOf(windows, wm), -1) << "override-redirect windows are not application windows";
  EXPECT_EQ(indexOf(windows, wu), -1);
  EXPECT_EQ(windows[ia].ownerName, "First");
  EXPECT_EQ(windows[ia].x, 50);
  EXPECT_EQ(windows[ia].width, 180u);
  EXPECT_FALSE(windows[ia].managed) << "no window manager lists it";
}

TEST_F(XcbWindowListTest, WindowImageHasTheWindowsSizeAndPixels) {
  TestWindowSpec s;
  s.x = 700, s.y = 500, s.width = 240, s.height = 170;
  s.fill = 0x3366cc;
  const uint32_t w = client_->createWindow(s);
  auto image = list_->windowImage(w);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 240);
  EXPECT_EQ(image->height, 170);
  ASSERT_EQ(image->bgrx.size(), static_cast<size_t>(image->stride) * 170);
  // Top-left corner: the fill (the bars start lower).
  EXPECT_EQ(image->bgrx[0], 0xcc);
  EXPECT_EQ(image->bgrx[1], 0x66);
  EXPECT_EQ(image->bgrx[2], 0x33);
  // The first bar (white) is at one sixth of the height, one eighth of the width in.
  const size_t bar = static_cast<size_t>(170 / 6 + 2) * image->stride + (240 / 8 + 2) * 4;
  EXPECT_EQ(image->bgrx[bar], 0xff);
  EXPECT_EQ(image->bgrx[bar + 2], 0xff);

  EXPECT_FALSE(list_->windowImage(0x7ffffff0u)) << "no such window";
}

// The picture's pixel (x, y) as 0xRRGGBB.
uint32_t rgbAt(const WindowImage& image, int x, int y) {
  const uint8_t* p = image.bgrx.data() + static_cast<size_t>(y) * image.stride + static_cast<size_t>(x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Pixels of the picture that are `rgb`.
int countOf(const WindowImage& image, uint32_t rgb) {
  int n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) n += rgbAt(image, x, y) == rgb;
  return n;
}

uint16_t rootWidth(XcbTestClient& client) {
  auto* g = xcb_get_geometry_reply(client.connection(), xcb_get_geometry(client.connection(), client.root()), nullptr);
  const uint16_t w = g ? g->width : 0;
  std::free(g);
  return w;
}

// A thumbnail is the window as its application draws it, as a cast reads it: not the screen
// where it lies, which shows the window over it, nor nothing beyond the screen's edge.
TEST_F(XcbWindowListTest, AThumbnailIsTheWindowsOwnDrawingWhereAnotherWindowCoversItOrTheScreenEnds) {
  using namespace std::chrono_literals;
  constexpr uint32_t kOwn = 0x2080C0, kMagenta = 0xFF00FF;
  const uint16_t width = rootWidth(*client_);
  ASSERT_GT(width, 400);
  // 60 of its 200 columns beyond the right edge, and a window over part of it.
  const auto left = static_cast<int16_t>(width - 140);
  test::X11LateWindow w(left, 300, 200, 120, kOwn, 20ms);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(test::waitUntil([&] { return w.paints() > 0; })) << "the window never drew itself";
  test::X11TestWindow over(static_cast<int16_t>(left + 20), 320, 60, 50, kMagenta);
  ASSERT_TRUE(over.ok());

  auto image = list_->windowImage(w.id());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 200);
  EXPECT_EQ(image->height, 120);
  EXPECT_EQ(countOf(*image, kMagenta), 0) << "the covering window is in the thumbnail";
  EXPECT_EQ(rgbAt(*image, 40, 40), kOwn) << "under the covering window";
  EXPECT_EQ(rgbAt(*image, 190, 60), kOwn) << "beyond the screen's edge";
  EXPECT_EQ(countOf(*image, kOwn), 200 * 120);
  // The window is as it was: drawn straight to the screen, not redirected by us.
  auto* c = client_->connection();
  const xcb_pixmap_t p = xcb_generate_id(c);
  xcb_generic_error_t* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, w.id(), p));
  EXPECT_NE(err, nullptr) << "the window is left redirected";
  std::free(err);
}

// An application that does not draw when asked: its thumbnail comes all the same, soon, with
// the covered parts black rather than the window over them.
TEST_F(XcbWindowListTest, AThumbnailOfAWindowThatDoesNotDrawHasItsCoveredPartsBlack) {
  using namespace std::chrono_literals;
  constexpr uint32_t kOwn = 0x2080C0, kMagenta = 0xFF00FF;
  test::X11LateWindow w(500, 500, 120, 90, kOwn, -1ms);
  ASSERT_TRUE(w.ok());
  test::X11TestWindow over(540, 520, 40, 30, kMagenta);
  ASSERT_TRUE(over.ok());
  const auto started = std::chrono::steady_clock::now();
  auto image = list_->windowImage(w.id());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(image);
  EXPECT_EQ(countOf(*image, kMagenta), 0) << "the covering window is in the thumbnail";
  EXPECT_EQ(rgbAt(*image, 60, 35), 0u);
  EXPECT_LT(took, 3s) << "the thumbnail waits for a window that never draws";
}

TEST(FakeWindowList, ListsAsGivenAndPaintsPicturesOfTheWindowsSize) {
  FakeWindowList fake;
  auto window = [](uint32_t id, uint32_t w, uint32_t h) {
    WindowRecord r;
    r.windowId = id;
    r.ownerName = "Editor";
    r.width = w;
    r.height = h;
    return r;
  };
  fake.addWindow(window(7, 130, 125));
  fake.addWindow(window(8, 300, 200), false);
  ASSERT_EQ(fake.windows().size(), 2u);
  auto image = fake.windowImage(7);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 130);
  EXPECT_EQ(image->height, 125);
  EXPECT_EQ(image->bgrx[2], (FakeWindowList::colourOf(7) >> 16) & 0xff);
  EXPECT_FALSE(fake.windowImage(8));
  EXPECT_FALSE(fake.windowImage(9));
  EXPECT_EQ(fake.imageReads(), 3);
}

}  // namespace
}  // namespace pivra::x11
