// The X11 display backend and the engine on a real X server (Xvfb with RandR 1.5).
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <set>
#include <cstdlib>
#include <filesystem>

#include "display/DisplayManager.h"
#include "display/DummyManager.h"
#include "display/virDisplay.h"
#include "display_test_support.h"
#include "platform/x11/display_backend.h"
#include "support/capture_sink.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/test_main_loop.h"

using namespace std::chrono_literals;
using namespace pivra;
using namespace pivra::display;

namespace {

// A connection of the test's own, to look at the server as any other client would.
class XClient {
 public:
  // Checks the X11 backend and the engine against a live server by changing displays through them
  // and reading the result back over a separate xcb connection. The fixture records the
  // framebuffer size before each test, and tests that add displays compare against it once those
  // are gone. Two tests start a helper process, one to be killed and one to quit normally, because
  // what a process leaves on the server can only be seen from outside it. Engine, backend and
  // factories are process-wide, so teardown resets them between tests.
  XClient() {
    conn_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~XClient() { xcb_disconnect(conn_); }
  bool ok() const { return !xcb_connection_has_error(conn_); }
  std::pair<uint32_t, uint32_t> framebuffer() {
    // A missing reply yields 0x0 instead of a crash; xcb replies are malloc'ed, so the caller
    // frees them, and free accepts null.
    auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr);
    std::pair<uint32_t, uint32_t> s{g ? g->width : 0, g ? g->height : 0};
    std::free(g);
    return s;
  }
  std::vector<std::string> monitorNames() {
    std::vector<std::string> out;
    // The argument 1 asks for active monitors only.
    auto* r = xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr);
    if (!r) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
      auto* n = xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, it.data->name), nullptr);
      // The server sends atom names without a terminating zero, so the length has to be passed
      // along.
      out.emplace_back(xcb_get_atom_name_name(n), size_t(xcb_get_atom_name_name_length(n)));
      std::free(n);
    }
    std::free(r);
    return out;
  }
  // Paints a rectangle of the root window and reads it back.
  void fill(const x11::DisplayRect& r, uint32_t pixel) {
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    // The value list must follow the order of the mask bits: foreground is the lower bit, so the
    // pixel comes before the subwindow mode. Including inferiors lets the fill draw over child
    // windows instead of being clipped by them.
    xcb_create_gc(conn_, gc, root_, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE,
                  std::array<uint32_t, 2>{pixel, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS}.data());
    xcb_rectangle_t rect{int16_t(r.x), int16_t(r.y), uint16_t(r.width), uint16_t(r.height)};
    xcb_poly_fill_rectangle(conn_, root_, gc, 1, &rect);
    xcb_free_gc(conn_, gc);
    xcb_flush(conn_);
  }
  // Returns the pixels row by row, or an empty vector if the server refuses the request. The data
  // is taken as 32 bits per pixel: a 1920x1080 grab is 8294400 bytes, which gives 2073600 entries.
  // The plane mask of all ones asks for each bit plane.
  std::vector<uint32_t> grab(const x11::DisplayRect& r) {
    auto* img = xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(r.x), int16_t(r.y), uint16_t(r.width),
                             uint16_t(r.height), ~0u),
        nullptr);
    std::vector<uint32_t> px;
    if (!img) return px;
    auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(img));
    px.assign(data, data + xcb_get_image_data_length(img) / 4);
    std::free(img);
    return px;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
};

// Starting rfind at position 0 allows a match at index 0 only, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

class X11DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY unset)";
    ASSERT_TRUE(x.ok());
    backend = x11::createX11DisplayBackend();
    ASSERT_TRUE(backend) << "the X server lacks RandR 1.5";
    // Taken before the test body adds anything, as the size to which the framebuffer must return.
    initialFb = x.framebuffer();
  }
  void TearDown() override {
    // The engine goes first, then blocks still queued on the main queue are drained while the
    // shared backend is set, and only then is that backend dropped. The factories are cleared last
    // so that the next test does not inherit them.
    virDisplay::resetForTesting();
    test::drainMainQueue();
    x11::DisplayBackend::setShared(nullptr);
    virDisplay::setEngineUiFactory(nullptr);
    virDisplay::setSleepWatcherFactory({});
  }

  x11::VirtualDisplayConfig config16x9() {
    // The definition table is rebuilt before it is read, so the config does not depend on an
    // earlier test or the engine having filled it.
    DummyManager::rebuildDummyDefinitionTable();
    x11::VirtualDisplayConfig c;
    c.name = "Pivra Cast 16:9";
    c.serialNum = 4711;
    c.vendorID = 0xF0F0;
    c.productID = 3848;
    c.modes = DummyManager::dummyDefinitions().at(10).modes();
    return c;
  }

  XClient x;
  x11::DisplayBackendPtr backend;
  std::pair<uint32_t, uint32_t> initialFb;
};

TEST_F(X11DisplayTest, ListsTheScreenWithIdAndBounds) {
  auto list = backend->onlineDisplays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& s = list->front();
  EXPECT_NE(s.id, 0u);
  EXPECT_EQ(s.bounds, (x11::DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(s.connectorName, "screen");
  EXPECT_EQ(s.name, "screen") << "Xvfb's output has no EDID, so the connector names it";
  EXPECT_TRUE(s.edid.empty());
  EXPECT_FALSE(s.isVirtual);
  EXPECT_EQ(s.kind, x11::DisplayKind::physical);
  EXPECT_FALSE(s.isOwn);
  EXPECT_EQ(backend->boundsOfDisplay(s.id), s.bounds);
  // An id that no display has gives nullopt, not an empty rectangle.
  EXPECT_EQ(backend->boundsOfDisplay(s.id + 12345), std::nullopt);
}

TEST_F(X11DisplayTest, VirtualDisplaysGrowAndShrinkTheFramebuffer) {
  auto first = backend->createVirtualDisplay(config16x9());
  ASSERT_TRUE(first);
  EXPECT_EQ(backend->lastCreateFailure(), std::nullopt) << "made: nothing to tell";
  EXPECT_EQ(first->kind(), x11::DisplayKind::virtualMonitor) << "Xvfb has no spare output";
  EXPECT_EQ(first->bounds(), (x11::DisplayRect{1920, 0, 1920, 1080})) << "the largest mode within 1920x1080";
  // The new monitor starts at the right edge of the screen, so the width becomes 1920 + 1920 =
  // 3840 while the height stays the same.
  EXPECT_EQ(x.framebuffer(), std::make_pair(3840u, 1080u));
  auto list = *backend->onlineDisplays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.back().id, first->displayID());
  EXPECT_TRUE(list.back().isOwn);
  EXPECT_TRUE(list.back().isVirtual);
  EXPECT_EQ(list.back().kind, x11::DisplayKind::virtualMonitor);
  EXPECT_EQ(list.back().name, "Pivra Cast 16:9");
  EXPECT_EQ(list.back().serialNumber, 4711u);
  EXPECT_EQ(list.back().modelNumber, 3848u);
  EXPECT_EQ(list.front().connectorName, "screen");

  // Fill the framebuffer up to its maximum; the create that does not fit fails cleanly.
  std::vector<x11::VirtualDisplayPtr> more;
  // The screen and the first display cover x 0 to 3839, so i = 0 expects 3840 and i = 1 expects
  // 5760. How many fit depends on the server's limit; the cap of 8 ends the loop if no limit is
  // met, and the assertion after it then fails.
  for (int i = 0; i < 8; ++i) {
    auto d = backend->createVirtualDisplay(config16x9());
    if (!d) break;
    EXPECT_EQ(d->bounds().x, int32_t(1920 * (i + 2)));
    more.push_back(std::move(d));
  }
  ASSERT_LT(more.size(), 8u);
  const auto full = x.framebuffer();
  const auto names = x.monitorNames();
  // A refused create must leave no trace, neither a widened framebuffer nor a leftover monitor.
  EXPECT_EQ(backend->createVirtualDisplay(config16x9()), nullptr);
  EXPECT_EQ(x.framebuffer(), full);
  EXPECT_EQ(x.monitorNames(), names);
  // Why, as the failure alert tells it: the framebuffer's limit, and what a full-size extended
  // screen right of the others would need.
  const auto failure = backend->lastCreateFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, x11::VirtualDisplayFailure::Reason::noModeFits);
  // With a limit of 8192, for example, the screens would fill 7680, and one more would need 7680 +
  // 1920 = 9600, which is more than the maximum.
  EXPECT_GE(failure->maxWidth, full.first);
  EXPECT_GT(failure->neededWidth, failure->maxWidth);
  EXPECT_EQ(failure->neededWidth, full.first + 1920) << "the largest mode within 1920x1080, right of the screens";
  EXPECT_EQ(failure->neededHeight, 1080u);

  // A set drops duplicates, so a repeated id would make it smaller than the number of handles.
  std::set<uint32_t> ids{first->displayID()};
  for (auto& d : more) ids.insert(d->displayID());
  EXPECT_EQ(ids.size(), more.size() + 1) << "every display has its own id";

  // Removing the first moves the others left: no gap stays.
  ASSERT_FALSE(more.empty());
  const uint32_t secondId = more.front()->displayID();
  // Dropping the handle is what removes the monitor. The remaining width is the physical screen
  // plus the other handles: with two left, 1920 * 3 = 5760.
  first.reset();
  EXPECT_EQ(more.front()->bounds().x, 1920);
  EXPECT_EQ(backend->boundsOfDisplay(secondId)->x, 1920) << "the server has the monitor there too";
  EXPECT_EQ(x.framebuffer().first, uint32_t(1920 * (more.size() + 1)));
  more.clear();
  EXPECT_EQ(x.framebuffer(), initialFb);
  EXPECT_EQ(backend->onlineDisplays()->size(), 1u);
}

TEST_F(X11DisplayTest, EngineCreatesExtendedScreenAndRemovesIt) {
  test::ManualClockScope clock;
  test::ScratchDefaults scratch;
  test::CaptureSink log;
  auto ui = std::make_shared<test::RecordingUiState>();
  x11::DisplayBackend::setShared(backend);
  virDisplay::setEngineUiFactory([ui] { return std::make_unique<test::RecordingUi>(ui); });
  virDisplay::setSleepWatcherFactory(nullptr);

  auto& engine = virDisplay::sharedInstance();
  int created = 0;
  ScreenList screens;
  engine.createXXWithSize(1920, 1080, [&](const ScreenList& s) {
    ++created;
    screens = s;
  });
  // The alert is already up when createXXWithSize returns, but the callback has to wait for the
  // dismissal and the next 100ms poll tick.
  ASSERT_EQ(ui->alerts.size(), 1u);
  // The user learns with it, once, that on this server the pointer cannot enter it.
  EXPECT_NE(ui->infos[0].find("cannot be worked on"), std::string::npos) << ui->infos[0];
  EXPECT_TRUE(engine.monitorOnlyNoticeGiven());
  ui->dismiss();
  clock.advance(100ms);
  ASSERT_EQ(created, 1);
  EXPECT_EQ(ui->alerts.size(), 1u);
  EXPECT_EQ(DummyManager::dummyByNumber(1)->displayKind(), x11::DisplayKind::virtualMonitor);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens.back()->name, "Pivra Cast 16:9");
  auto bounds = backend->boundsOfDisplay(screens.back()->displayID);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (x11::DisplayRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(backend->boundsOfDisplay(screens.front()->displayID), (x11::DisplayRect{0, 0, 1920, 1080}));

  // The new rectangle is real framebuffer: what is drawn there is read back.
  x.fill(*bounds, 0x00FF8000);
  auto pixels = x.grab(*bounds);
  ASSERT_EQ(pixels.size(), size_t(1920) * 1080);
  // The mask drops the top byte, which is not part of the 24-bit colour. First and last pixel are
  // opposite corners of the rectangle, (1920, 0) and (3839, 1079), so a fill cut short at either
  // end is noticed.
  EXPECT_EQ(pixels.front() & 0xFFFFFF, 0xFF8000u);
  EXPECT_EQ(pixels.back() & 0xFFFFFF, 0xFF8000u);

  // The server reports the change on the engine's own connection; one pass follows.
  ASSERT_TRUE(test::runUntil([&] { return log.contains("Bumping reconfigureID"); }, 20s));
  // The server's event cannot be produced by moving the manual clock, so the loop is run until the
  // log shows it; the advance then lets the delayed pass run.
  clock.advance(250ms);
  ASSERT_EQ(DisplayManager::displays().size(), 2u);
  // The 2 is a display's key, not a zero-based position, which would end at 1 with two entries.
  auto virt = DisplayManager::displays().at(2);
  EXPECT_TRUE(virt->isVirtual);
  // The id is the name without its spaces, then vendor and product in decimal, then the serial
  // after the @. 0xF0F0 is 61680, so it begins "(PivraCast16:9616803848@".
  EXPECT_EQ(virt->prefsId, "(PivraCast16:9" + std::to_string(0xF0F0) + "3848@" +
                               std::to_string(DummyManager::dummyByNumber(1)->serialNum()) + ")");

  int removed = 0;
  engine.deleteDisplayWithBlock([&](const ScreenList& s) {
    ++removed;
    screens = s;
  });
  // Checked without running the loop or the clock: the block has been called by the time
  // deleteDisplayWithBlock returns.
  EXPECT_EQ(removed, 1);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(x.framebuffer(), initialFb);
  for (const auto& n : x.monitorNames()) EXPECT_FALSE(startsWith(n, "PivraCast-")) << n;
}

TEST_F(X11DisplayTest, StaleMonitorOfKilledRunIsSwept) {
  test::ChildProcess child({PIVRA_X11_DISPLAY_HELPER});
  auto line = child.readLine(30s);
  ASSERT_TRUE(line) << "helper did not start";
  ASSERT_TRUE(startsWith(*line, "ready ")) << *line;
  ::kill(child.pid(), SIGKILL);
  // SIGKILL cannot be caught, so none of the helper's own cleanup runs and its monitor stays on
  // the server.
  child.stop();

  // Monitor names carry the pid of the process that made them. The closing dash matters: without
  // it, pid 12 would also match the monitors of pid 123.
  const std::string prefix = "PivraCast-" + std::to_string(child.pid()) + "-";
  auto names = x.monitorNames();
  ASSERT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return startsWith(n, prefix); }))
      << "the killed run's monitor outlives it";
  EXPECT_EQ(x.framebuffer(), std::make_pair(3840u, 1080u));
  auto list = *backend->onlineDisplays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.back().isVirtual);
  EXPECT_FALSE(list.back().isOwn);

  // A monitor that a live handle of this process holds is not stale.
  // (needs room for a second virtual display: the test peers' framebuffer, not a 3840 one)
  auto mine = backend->createVirtualDisplay(config16x9());
  auto other = x11::createX11DisplayBackend();
  // The sweep runs on a second backend object, which did not create `mine`. A count of 1 means
  // that just the killed helper's monitor went, though both have names of the same pattern.
  EXPECT_EQ(other->sweepStaleVirtualDisplays(), 1);
  names = x.monitorNames();
  EXPECT_FALSE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return startsWith(n, prefix); }));
  // `mine` is null where the framebuffer had no room for a third screen, so the checks allow for
  // both cases.
  EXPECT_EQ(backend->onlineDisplays()->size(), mine ? 2u : 1u);
  if (mine) {
    EXPECT_EQ(backend->onlineDisplays()->back().id, mine->displayID());
    EXPECT_EQ(x.framebuffer(), std::make_pair(5760u, 1080u)) << "mine stays at +3840; the stale gap is kept";
    mine.reset();
  }
  EXPECT_EQ(x.framebuffer(), initialFb);
  // A second sweep finds nothing left to remove, so repeating it does no harm.
  EXPECT_EQ(other->sweepStaleVirtualDisplays(), 0);
}

TEST_F(X11DisplayTest, NormalQuitTakesTheVirtualDisplayAlong) {
  test::ScratchDefaults scratch;
  char tmpl[] = "/tmp/pivra-display-helper.XXXXXX";
  const std::string config = mkdtemp(tmpl);
  // The helper gets a config folder of its own, so its settings stay apart from this process's
  // scratch defaults and can be read after it has ended.
  test::ChildProcess child({PIVRA_X11_DISPLAY_HELPER, "engine"}, {"XDG_CONFIG_HOME=" + config});
  auto line = child.readLine(30s);
  ASSERT_TRUE(line) << "helper did not start";
  ASSERT_TRUE(startsWith(*line, "ready ")) << *line;
  // The wait is bounded at 600 * 50ms = 30s, so a helper that hangs cannot hang the test.
  for (int i = 0; i < 600 && child.running(); ++i) test::runFor(50ms);  // a real process, real time
  EXPECT_EQ(child.stop(), 0) << "returned from main";
  for (const auto& n : x.monitorNames()) EXPECT_FALSE(startsWith(n, "PivraCast-")) << n;
  EXPECT_EQ(x.framebuffer(), initialFb);

  // It is still recorded as connected, so the next start brings it back.
  defaults::Defaults stored(std::filesystem::path(config) / "pivracast" / "defaults.json");
  EXPECT_EQ(stored.integerForKey("numOfDummyDisplays"), 1);
  EXPECT_TRUE(stored.boolForKey("isConnected1"));
  std::filesystem::remove_all(config);
}

}  // namespace
