// A window cast from the program itself under a window manager (openbox on an X server of the
// test's own), driven as a user would against the receiver peer: the window picked lies partly
// beyond the screen's right edge, and once the cast runs another window is laid over part of it
// (as a chat would be), and then the program's own window. Every picture the receiver decodes shows the
// window's own drawing, whole, and never the covering window; at the cast's end the window goes
// back to being drawn to the screen alone (nobody redirects it any more). The same for a window
// whose application draws only when asked, and late, covered when its cast begins: what covered
// it never reaches the receiver, and its drawing does once drawn. A window minimised during its
// cast keeps the cast; one whose application quits ends it with a message. The received
// pictures go to the build's artifacts.
#include <gtest/gtest.h>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QImage>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Screen/vc/capture/capture_test_support.h"
#include "home/pivracast_app.h"
#include "platform/codec/h264_decoder.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

// Window points of the home window: the address field, a point the connected screen covers,
// the window tile, and the picker's first row.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
constexpr int kWindowTileX = 545, kTileY = 185;
constexpr int kFirstRowX = 345, kFirstRowY = 186;
// The cast window: about 145 of its 964 columns beyond the right edge of the 1920-wide screen.
constexpr int kCastX = 1101, kCastY = 150, kCastWidth = 964, kCastHeight = 600;
// The covering window, over part of the cast window's on-screen part, in its coordinates.
constexpr int kCoverX = 150, kCoverY = 120, kCoverWidth = 300, kCoverHeight = 200;
constexpr uint32_t kMagenta = 0xFF00FF;

// The cast window's drawing: blocks of dark teal and light sand, with a gentle slope of red.
uint32_t drawing(int x, int y) {
  const bool light = ((x / 120) + (y / 100)) % 2 == 1;
  const int r = (light ? 200 : 20) + x * 40 / kCastWidth;
  return light ? (uint32_t(r) << 16 | 200u << 8 | 150u) : (uint32_t(r) << 16 | 90u << 8 | 110u);
}

uint8_t lumaOf(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return uint8_t(std::lround(16.0 + (65.738 * r + 129.057 * g + 25.064 * b) / 256.0));
}

// An application's top-level window showing a picture. `ByServer`: the picture is its
// background, which the server paints wherever the window is exposed. `WhenAskedLate`: it has
// no background (as most applications' windows) and its client copies the picture in only
// `kLateDraw` after each exposure, as an application that draws when asked, and not at once.
// `Unmanaged`: a window the window manager leaves alone, over all others (as a prompt).
constexpr auto kLateDraw = std::chrono::milliseconds(1500);
class PictureWindow {
 public:
  enum Painting { ByServer, WhenAskedLate };
  PictureWindow(const char* name, int x, int y, int w, int h, const std::function<uint32_t(int, int)>& rgb,
                Painting painting = ByServer, bool unmanaged = false) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    pixmap_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, s->root_depth, pixmap_, s->root, uint16_t(w), uint16_t(h));
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, pixmap_, 0, nullptr);
    // In strips, each well inside the request size limit.
    std::vector<uint32_t> row(size_t(w) * 32);
    for (int y0 = 0; y0 < h; y0 += 32) {
      const int rows = std::min(32, h - y0);
      for (int yy = 0; yy < rows; ++yy)
        for (int xx = 0; xx < w; ++xx) row[size_t(yy) * w + xx] = rgb(xx, y0 + yy);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, uint16_t(w), uint16_t(rows), 0, int16_t(y0), 0,
                    s->root_depth, uint32_t(rows) * w * 4, reinterpret_cast<const uint8_t*>(row.data()));
    }
    id_ = xcb_generate_id(c_);
    uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    std::vector<uint32_t> values{uint32_t(unmanaged), painting == WhenAskedLate ? uint32_t(XCB_EVENT_MASK_EXPOSURE) : 0u};
    if (painting == ByServer) {
      mask |= XCB_CW_BACK_PIXMAP;
      values.insert(values.begin(), pixmap_);
    }
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, s->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, mask, values.data());
    if (painting == ByServer) {
      xcb_free_pixmap(c_, pixmap_);  // the window keeps it
      pixmap_ = 0;
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(std::strlen(name)),
                        name);
    const std::string cls = std::string(name) + '\0' + name + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(cls.size()),
                        cls.data());
    // Placed where the user said (USPosition, USSize).
    uint32_t hints[18] = {1u | 2u, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (painting == WhenAskedLate) thread_ = std::thread([this, w, h] { drawWhenExposed(w, h); });
    xcb_map_window(c_, id_);
    xcb_flush(c_);
  }
  ~PictureWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;
  bool ok() const { return c_ && !xcb_connection_has_error(c_) && id_; }
  xcb_window_t id() const { return id_; }
  // Where the window lies on the root now, when it is shown.
  std::optional<std::pair<int, int>> place() {
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id_), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (!viewable) return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, id_, root, 0, 0), nullptr);
    if (!t) return std::nullopt;
    std::pair<int, int> p{t->dst_x, t->dst_y};
    std::free(t);
    return p;
  }
  // Exposures drawn so far (WhenAskedLate).
  int paints() const { return paints_; }
  // Asks the window manager, as the application would, to put it at (x, y).
  void moveTo(int x, int y) {
    const uint32_t v[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
    xcb_flush(c_);
  }

 private:
  void drawWhenExposed(int w, int h) {
    std::optional<std::chrono::steady_clock::time_point> exposed;
    while (!stop_ && !xcb_connection_has_error(c_)) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        if ((ev->response_type & 0x7F) == XCB_EXPOSE) exposed = std::chrono::steady_clock::now();
        std::free(ev);
      }
      if (exposed && std::chrono::steady_clock::now() - *exposed >= kLateDraw) {
        exposed.reset();
        xcb_copy_area(c_, pixmap_, id_, gc_, 0, 0, 0, 0, uint16_t(w), uint16_t(h));
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        ++paints_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t id_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> paints_{0};
  std::thread thread_;
};

// Whether some client redirects `window` (the server names the pixmap of such a window only).
bool redirected(xcb_window_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool named = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_pixmap_t p = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, p));
    named = err == nullptr;
    std::free(err);
  }
  xcb_disconnect(c);
  return named;
}

// Every picture of the media stream, decoded in order.
std::vector<codec::I420BufferPtr> decodePictures(const Bytes& stream) {
  std::vector<codec::I420BufferPtr> out;
  decodeMediaPictures(stream, [&](const codec::I420BufferPtr& p) { out.push_back(p); });
  return out;
}

// How the received picture shows the cast window, which the cast centres on its canvas.
struct Match {
  double whole = 0;     // PSNR (dB) of the luma over the whole window against its drawing
  double covered = 0;   // over the part the other window covers on the screen
  double beyond = 0;    // over the part beyond the screen's edge
  int coverPixels = 0;  // chroma samples of the covering window's magenta anywhere
  int foreign = 0;      // pixels of the window's place that are neither its drawing nor blank
};

// A rectangle in the cast window's coordinates.
struct Area {
  int x, y, w, h;
};

// Of the luma of the window's place `a` in the picture, whose top left lies at (ox, oy).
double psnrOver(const codec::I420Buffer& p, int ox, int oy, const Area& a) {
  double se = 0;
  for (int y = a.y; y < a.y + a.h; ++y)
    for (int x = a.x; x < a.x + a.w; ++x) {
      const double d = double(p.dataY()[size_t(oy + y) * p.strideY() + (ox + x)]) - lumaOf(drawing(x, y));
      se += d * d;
    }
  const double mse = se / (double(a.w) * a.h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::optional<Match> match(const codec::I420Buffer& p, const Area& covered, const Area& beyond) {
  const int ox = (p.width() - kCastWidth) / 2, oy = (p.height() - kCastHeight) / 2;
  if (ox < 0 || oy < 0) return std::nullopt;
  Match m;
  m.whole = psnrOver(p, ox, oy, {0, 0, kCastWidth, kCastHeight});
  m.covered = psnrOver(p, ox, oy, covered);
  m.beyond = psnrOver(p, ox, oy, beyond);
  // Blank is black: luma 16.
  for (int y = 0; y < kCastHeight; ++y)
    for (int x = 0; x < kCastWidth; ++x) {
      const int luma = p.dataY()[size_t(oy + y) * p.strideY() + (ox + x)];
      if (std::abs(luma - lumaOf(drawing(x, y))) > 40 && std::abs(luma - 16) > 40) ++m.foreign;
    }
  for (int y = 0; y < p.chromaHeight(); ++y)
    for (int x = 0; x < (p.width() + 1) / 2; ++x)
      if (p.dataU()[size_t(y) * p.strideUV() + x] > 175 && p.dataV()[size_t(y) * p.strideUV() + x] > 175) ++m.coverPixels;
  return m;
}

void save(const codec::I420Buffer& p, const char* name) {
  QImage img(p.width(), p.height(), QImage::Format_Grayscale8);
  for (int y = 0; y < p.height(); ++y) std::memcpy(img.scanLine(y), p.dataY() + size_t(y) * p.strideY(), size_t(p.width()));
  QDir().mkpath(ARTIFACT_DIR);
  img.save(QString("%1/%2.png").arg(ARTIFACT_DIR, name));
}

class WindowCastUnderWm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
  }
  void TearDown() override {
    if (app && app->running()) {
      EXPECT_EQ(app->stop(), 0);
    }
  }
  // The receiver's state packet: its SSRC (from its greeting's answer) and a status.
  bool receiverEndsCast() {
    const int n = peer.connectionCount(Channel::Rtcp);
    const Bytes g = rtcpPeer->greeting(n);
    if (g.size() != 4) return false;
    return peer.push(Channel::Rtcp, Bytes{g[0], g[1], g[2], g[3], 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  }

  // Where the window manager put the cast window (its frame where the window asked to be),
  // partly beyond the screen's edge.
  void placed(PictureWindow& cast) {
    std::optional<std::pair<int, int>> p;
    ASSERT_TRUE(waitFor([&] { return (p = cast.place()).has_value(); }, 30s)) << "the window manager never showed it";
    at = *p;
    onScreen = 1920 - at.first;
    ASSERT_GT(onScreen, 600) << "the window lies at " << at.first;
    ASSERT_LT(onScreen, kCastWidth - 100) << "the window lies at " << at.first;
  }

  // The program started, connected by typing the receiver's address, and casting the first
  // window of the picker (the cast window, the only one). `over`: its window lies over the cast
  // window's left part meanwhile.
  void castThePickedWindow(bool over = false) {
    app = std::make_unique<PivracastApp>(x);
    ASSERT_TRUE(app->started()) << "no home window";
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }));
    app->clickAt(kFieldX, kFieldY);
    x.type(peer.address());
    x.pressReturn();
    ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1, 10s));
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); })) << "no connected screen";
    // The window tile opens the picker; its one row is the cast window.
    app->clickAt(kWindowTileX, kTileY);
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFirstRowX, 130), 255, 255, 255, 2); })) << "no picker";
    QDir().mkpath(ARTIFACT_DIR);
    app->grab().save(QString("%1/window_cast_picker.png").arg(ARTIFACT_DIR));
    if (over) {
      const TopWindow home = homeOverTheCastWindow();
      ASSERT_NE(home.id, 0u);
      x.click(home.x + kFirstRowX, home.y + kFirstRowY);
    } else {
      app->clickAt(kFirstRowX, kFirstRowY);
    }
    ASSERT_TRUE(peer.waitForRequests("PLAY", 1, 30s)) << "the pick started no cast";
  }

  // The program's window moved over the cast window's left part, as a user may have it; where
  // it is then (none on failure).
  TopWindow homeOverTheCastWindow() {
    TopWindow none{};
    homeOverTheCastWindow(none);
    return none;
  }
  void homeOverTheCastWindow(TopWindow& placed) {
    const xcb_window_t home = app->mainWindow().id;
    x.activate(home);
    ASSERT_TRUE(waitFor([&] { return x.shownNormally(home); }, 20s)) << x.describeWmState(home);
    x.moveWindow(home, at.first - 300, at.second + 250);
    std::optional<TopWindow> homeAt;
    ASSERT_TRUE(waitFor([&] {
      homeAt = x.find(app->pid(), [&](const TopWindow& t) { return t.id == home; });
      return homeAt && homeAt->x + homeAt->width > at.first + 100 && homeAt->y + 100 < at.second + kCastHeight;
    }, 20s)) << "the home window does not lie over the cast window";
    // Drawn on the screen, over the cast window.
    const int homeX = at.first + 50, homeY = at.second + 400;
    ASSERT_TRUE(waitFor([&] {
      const QImage s = x.grabScreen();
      const uint32_t px = s.pixel(homeX, homeY) & 0xFFFFFF;
      return px != 0 && px != drawing(50, 400);
    }, 20s)) << "the home window does not show over the cast window";
    placed = *homeAt;
  }

  // Waits for `more` pictures beyond those the receiver has now.
  bool morePictures(size_t more) {
    const size_t before = decodePictures(peer.bytes(Channel::Media)).size();
    return waitFor([&] { return decodePictures(peer.bytes(Channel::Media)).size() >= before + more; }, 60s);
  }

  // The worst match of the received pictures from the `from`th on, and the magenta seen in all.
  Match worstOf(const std::vector<codec::I420BufferPtr>& pictures, size_t from, const Area& covered) {
    Match worst{99, 99, 99, 0, 0};
    for (size_t i = 0; i < pictures.size(); ++i) {
      auto m = match(*pictures[i], covered, {onScreen, 0, kCastWidth - onScreen, kCastHeight});
      EXPECT_TRUE(m) << "picture " << i << " is " << pictures[i]->width() << "x" << pictures[i]->height();
      if (!m) continue;
      worst.coverPixels += m->coverPixels;
      if (m->coverPixels) save(*pictures[i], "window_cast_magenta");
      if (m->foreign > worst.foreign) {
        worst.foreign = m->foreign;
        save(*pictures[i], "window_cast_foreign");
      }
      if (i < from) continue;
      worst.whole = std::min(worst.whole, m->whole);
      worst.covered = std::min(worst.covered, m->covered);
      worst.beyond = std::min(worst.beyond, m->beyond);
    }
    std::printf("%zu pictures; magenta samples %d; at most %d pixels neither drawn nor blank; from picture %zu worst "
                "PSNR: whole %.1f dB, covered part %.1f dB, part beyond the edge %.1f dB\n",
                pictures.size(), worst.coverPixels, worst.foreign, from, worst.whole, worst.covered, worst.beyond);
    return worst;
  }

  X11Driver x;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
  std::pair<int, int> at;  // the cast window's place on the root
  int onScreen = 0;        // its columns on the screen
};

TEST_F(WindowCastUnderWm, TheReceiverSeesTheWindowItselfWholeAndNeverWhatCoversIt) {
  PictureWindow cast("PivraPattern", kCastX, kCastY, kCastWidth, kCastHeight, drawing);
  ASSERT_TRUE(cast.ok());
  ASSERT_NO_FATAL_FAILURE(placed(cast));
  ASSERT_NO_FATAL_FAILURE(castThePickedWindow());
  ASSERT_TRUE(waitFor([&] { return decodePictures(peer.bytes(Channel::Media)).size() >= 5; }, 30s))
      << "the receiver got no pictures";
  EXPECT_TRUE(redirected(cast.id())) << "the cast window is drawn to the screen only";

  // Another window comes over part of it, on top.
  PictureWindow cover("PivraCover", at.first + kCoverX, at.second + kCoverY, kCoverWidth, kCoverHeight,
                      [](int, int) { return kMagenta; });
  ASSERT_TRUE(cover.ok());
  std::optional<std::pair<int, int>> coverAt;
  ASSERT_TRUE(waitFor([&] { return (coverAt = cover.place()).has_value(); }, 30s));
  const Area covered{coverAt->first - at.first, coverAt->second - at.second, kCoverWidth, kCoverHeight};
  ASSERT_TRUE(covered.x >= 0 && covered.y >= 0 && covered.x + covered.w <= onScreen && covered.y + covered.h <= kCastHeight)
      << "the cover lies at " << coverAt->first << "," << coverAt->second;
  // And the program's own window, brought back over the window's left part as a user does to
  // reach the casting controls.
  ASSERT_NE(homeOverTheCastWindow().id, 0u);
  const QImage screen = x.grabScreen();
  screen.save(QString("%1/window_cast_covered_screen.png").arg(ARTIFACT_DIR));
  ASSERT_EQ(screen.pixel(coverAt->first + 10, coverAt->second + 10) & 0xFFFFFF, kMagenta) << "nothing covers it";
  ASSERT_TRUE(morePictures(30)) << "no pictures after the window was covered";

  const auto pictures = decodePictures(peer.bytes(Channel::Media));
  ASSERT_FALSE(pictures.empty());
  save(*pictures.back(), "window_cast_received");
  const Match worst = worstOf(pictures, 0, covered);
  EXPECT_EQ(worst.coverPixels, 0) << "the covering window reached the receiver";
  EXPECT_GE(worst.whole, 30.0) << "the window's drawing is not what the receiver saw";
  EXPECT_GE(worst.covered, 30.0) << "the part under the other window is not the window's own";
  EXPECT_GE(worst.beyond, 30.0) << "the part beyond the screen's edge is missing";

  // The cast's end lets the window go.
  ASSERT_TRUE(receiverEndsCast());
  ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }, 20s))
      << "the connected screen did not come back";
  EXPECT_TRUE(waitFor([&] { return !redirected(cast.id()); }, 10s)) << "the window is still redirected after the cast";
}

size_t occurrences(const std::string& text, const std::string& of) {
  size_t n = 0;
  for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + of.size())) ++n;
  return n;
}

// The cast window is minimised (the cast goes on, the receiver keeping the last picture, and
// the program says so once), shown again (pictures again), then its application quits: the
// cast ends as when the desktop stops its share: BYE, the home window back with a message.
TEST_F(WindowCastUnderWm, AMinimisedCastWindowKeepsTheCastAndAClosedOneEndsIt) {
  auto cast = std::make_unique<PictureWindow>("PivraPattern", kCastX, kCastY, kCastWidth, kCastHeight, drawing);
  ASSERT_TRUE(cast->ok());
  ASSERT_NO_FATAL_FAILURE(placed(*cast));
  ASSERT_NO_FATAL_FAILURE(castThePickedWindow());
  ASSERT_TRUE(waitFor([&] { return decodePictures(peer.bytes(Channel::Media)).size() >= 5; }, 30s))
      << "the receiver got no pictures";
  const xcb_window_t home = app->mainWindow().id;
  EXPECT_TRUE(waitFor([&] { return x.minimised(home); }, 10s)) << "the home window stays while casting";

  x.iconify(cast->id());
  ASSERT_TRUE(waitFor([&] { return x.minimised(cast->id()); }, 20s)) << x.describeWmState(cast->id());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(peer.requests("BYE").empty()) << "a minimised window ended the cast";
  x.activate(cast->id());
  ASSERT_TRUE(waitFor([&] { return x.shownNormally(cast->id()); }, 20s)) << x.describeWmState(cast->id());
  ASSERT_TRUE(morePictures(10)) << "no pictures once the window was shown again";
  EXPECT_TRUE(peer.requests("BYE").empty());

  cast.reset();  // its application quits: the window is destroyed
  ASSERT_TRUE(peer.waitForRequests("BYE", 1, 20s)) << "the cast of a closed window goes on";
  ASSERT_TRUE(waitFor([&] { return x.shownNormally(home); }, 20s)) << "the home window did not come back";
  ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }, 20s))
      << "the connected screen did not come back";
  ASSERT_TRUE(waitFor([&] { return showsToast(app->grab()); }, 10s)) << "no message";
  app->screenshot("window_cast_closed_message");
  EXPECT_TRUE(peer.requests("TEARDOWN").empty()) << "the session stays";

  ASSERT_EQ(app->stop(), 0);
  const std::string log = app->log();
  EXPECT_EQ(occurrences(log, "is minimised or unmapped"), 1u) << "once, not once a tick";
  // (A held window gives nothing until it has drawn: at the cast's start, once shown again.)
  EXPECT_LE(occurrences(log, "window image is null"), 2u) << "once a wait, not once a tick";
  EXPECT_EQ(occurrences(log, "the window cast was closed: the cast ends"), 1u);
}

// Most applications' windows have no background: at the redirection the window's new pixmap
// is a copy of what the screen shows there, until the application draws. Here a prompt lies
// over it, and the program's own window over its left part until the cast begins (then it
// hides, and what it left on the screen stays there until the application redraws); beyond
// the screen's edge there is nothing to copy. The receiver gets the window's drawing, or
// blank, never any of those.
TEST_F(WindowCastUnderWm, AWindowThatDrawsOnlyWhenAskedNeverShowsWhatCoveredItWhenItsCastBegan) {
  PictureWindow cast("PivraPattern", kCastX, kCastY, kCastWidth, kCastHeight, drawing, PictureWindow::WhenAskedLate);
  ASSERT_TRUE(cast.ok());
  ASSERT_NO_FATAL_FAILURE(placed(cast));
  // Drawn on the screen once (its first exposure), then covered by a prompt.
  ASSERT_TRUE(waitFor([&] { return (x.grabScreen().pixel(at.first + 10, at.second + 10) & 0xFFFFFF) == drawing(10, 10); }, 20s))
      << "the window never drew itself";
  PictureWindow cover("PivraPrompt", at.first + kCoverX, at.second + kCoverY, kCoverWidth, kCoverHeight,
                      [](int, int) { return kMagenta; }, PictureWindow::ByServer, true);
  ASSERT_TRUE(cover.ok());
  const Area covered{kCoverX, kCoverY, kCoverWidth, kCoverHeight};
  ASSERT_TRUE(waitFor([&] {
    return (x.grabScreen().pixel(at.first + kCoverX + 10, at.second + kCoverY + 10) & 0xFFFFFF) == kMagenta;
  }, 20s)) << "the prompt does not show";
  const int paintsBefore = cast.paints();

  ASSERT_NO_FATAL_FAILURE(castThePickedWindow(true));
  // Still under the prompt once its cast runs.
  ASSERT_TRUE(waitFor([&] { return decodePictures(peer.bytes(Channel::Media)).size() >= 1; }, 30s))
      << "the receiver got no pictures";
  const QImage screen = x.grabScreen();
  screen.save(QString("%1/window_cast_late_screen.png").arg(ARTIFACT_DIR));
  EXPECT_EQ(screen.pixel(at.first + kCoverX + 10, at.second + kCoverY + 10) & 0xFFFFFF, kMagenta)
      << "the prompt no longer covers the window";
  // The application drew what the redirection exposed; pictures after that show it.
  ASSERT_TRUE(waitFor([&] { return cast.paints() > paintsBefore; }, 30s)) << "the window was never asked to draw";
  // (Pictures grabbed before the drawing may still be on their way.)
  ASSERT_TRUE(morePictures(10)) << "no pictures after the window drew itself";
  const size_t drawnFrom = decodePictures(peer.bytes(Channel::Media)).size();
  ASSERT_TRUE(morePictures(30)) << "no pictures after the window drew itself";

  const auto pictures = decodePictures(peer.bytes(Channel::Media));
  save(*pictures.front(), "window_cast_late_first");
  save(*pictures.back(), "window_cast_late_received");
  const Match worst = worstOf(pictures, drawnFrom, covered);
  EXPECT_EQ(worst.coverPixels, 0) << "what covered the window when its cast began reached the receiver";
  EXPECT_LT(worst.foreign, kCastWidth * kCastHeight / 100) << "what lay over the window before its cast reached the receiver";
  EXPECT_GE(worst.whole, 30.0) << "the window's drawing is not what the receiver saw";
  EXPECT_GE(worst.covered, 30.0) << "the part under the prompt is not the window's own";
  EXPECT_GE(worst.beyond, 30.0) << "the part beyond the screen's edge is missing";
}

}  // namespace
}  // namespace pivra::test
