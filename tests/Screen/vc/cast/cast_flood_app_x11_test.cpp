// The program itself casting its desktop (on an X server of its own) to a hostile receiver on
// loopback, driven through XTEST as a user would. Under each flood of the receiver's:
//   - the window paints again within a second what a window laid over it and taken away hid;
//   - the program's memory stays within 50 MB of what it was before the flood;
//   - the cast ends from its own End button;
//   - SIGTERM quits it within 2 s.
// The floods: state packets toggling pause and resume, echoes asked for and never read, a press
// without its release, a burst of drags, and pointer messages in pieces that cut them.
//
// The floods are of a moderate size, enough to show a growth without bound. With
// PIVRA_FLOOD_BINARY the program run is that one (the Release build), with the limits above; the
// build's own (under the sanitizers, on a machine maybe loaded) is given more time and memory,
// still well below what a frozen program or a backlog played back takes (10 s and more).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QDir>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home/pivracast_app.h"
#include "home/x11_driver.h"
#include "platform/x11/capture/x11_test_window.h"
#include "support/loopback_peer/loopback_peer.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverOptions;
using receiver::ReceiverPeer;
using Clock = std::chrono::steady_clock;

constexpr int kHeight = PivracastApp::kHeight;
// The home window's address field, where the connected screen's grey shows instead, and the
// connected screen's desktop tile.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
constexpr int kDesktopTileX = 135, kTileY = 185;

const char* floodBinary() {
  const char* b = std::getenv("PIVRA_FLOOD_BINARY");
  return b && *b ? b : nullptr;
}

// The program's resident memory, in bytes (0 once it is gone).
size_t rssOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The largest resident memory seen while it runs, sampled every 100 ms.
class RssWatch {
 public:
  explicit RssWatch(int pid) : pid_(pid), thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rssOf(pid_));
        std::this_thread::sleep_for(100ms);
      }
    }) {}
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  size_t peak() const { return std::max(peak_.load(), rssOf(pid_)); }

 private:
  const int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

class CastFloodApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
  }
  void TearDown() override {
    if (app && app->running()) app->stop();
    if (floodThread.joinable()) floodThread.join();
  }
  ~CastFloodApp() override { xcb_disconnect(xc); }

  // The receiver; with `hostileRtcp` its RTCP port is a listener of the test's that reads
  // nothing once it took the greeting.
  void startReceiver(bool hostileRtcp = false) {
    ReceiverOptions o;
    o.keep[static_cast<size_t>(Channel::Media)] = false;
    if (hostileRtcp) o.listen[static_cast<size_t>(Channel::Rtcp)] = false;
    peer = std::make_unique<ReceiverPeer>(o);
    peer->setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer->setChannelHandler(Channel::Control, controlPeer);
    peer->updateState([](auto& s) { s.moderatorControl = false; });
    if (hostileRtcp) {
      ListenerOptions l;
      l.address = peer->address();
      l.port = o.rtcpPort;
      l.receiveBuffer = 16 * 1024;
      hostile = std::make_unique<LoopbackListener>(l);
    }
  }

  // Started, connected by the address typed in, and casting the desktop.
  void startCasting() {
    PivracastAppOptions o;
    if (floodBinary()) o.binary = floodBinary();
    // Under the sanitizers freed memory is held back for a while: a little of it only, so
    // that the memory seen is the program's.
    if (!floodBinary()) o.env.push_back("ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=0");
    app = std::make_unique<PivracastApp>(x, o);
    ASSERT_TRUE(app->started()) << "no home window";
    main = app->mainWindow();
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }));
    app->clickAt(kFieldX, kFieldY);
    x.type(peer->address());
    x.pressReturn();
    ASSERT_TRUE(peer->waitForRequests("OPTIONS", 1));
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }))
        << "no connected screen";
    if (hostile) {
      rtcp = hostile->accept(30s);
      ASSERT_NE(rtcp, nullptr) << "the RTCP channel never connected";
      ssrc = rtcp->readExactly(4, 20s);
      ASSERT_EQ(ssrc.size(), 4u);
    } else {
      ASSERT_TRUE(waitFor([&] { return rtcpPeer->greeting(1).size() == 4; })) << "the RTCP channel never spoke";
      ssrc = rtcpPeer->greeting(1);
    }
    for (int attempt = 0; attempt < 3 && peer->requests("PLAY").empty(); ++attempt) {
      app->clickAt(kDesktopTileX, kTileY);
      peer->waitForRequests("PLAY", 1, 10s);
    }
    ASSERT_TRUE(peer->waitForRequests("PLAY", 1)) << "no cast";
    ASSERT_TRUE(peer->waitForConnections(Channel::Media, 1));
    ASSERT_TRUE(peer->waitForConnections(Channel::Control, 1));
    // The casting screen is up once its End button shows.
    if (!waitFor([&] { return endButton().has_value(); }, 30s)) {
      saveShot(app->grab(), "flood_no_casting_screen");
      FAIL() << "no casting screen";
    }
    std::this_thread::sleep_for(2s);  // the cast settles
    saveShot(app->grab(), "flood_casting");
    baseline = rssOf(app->pid());
    watch = std::make_unique<RssWatch>(app->pid());
  }

  // The casting screen's End button (its red power sign), in window points.
  std::optional<QPoint> endButton() {
    const QImage shot = app->grab();
    if (shot.isNull()) return std::nullopt;
    int left = PivracastApp::kWidth, right = -1, top = kHeight, bottom = -1;
    for (int y = kHeight / 2; y < kHeight - 40; ++y)
      for (int px = PivracastApp::kWidth / 2; px < PivracastApp::kWidth; ++px) {
        const QColor c = shot.pixelColor(px, y);
        if (c.red() > 180 && c.green() < 130 && c.blue() < 130) {
          left = std::min(left, px), right = std::max(right, px), top = std::min(top, y), bottom = std::max(bottom, y);
        }
      }
    if (right < 0 || right - left < 6 || bottom - top < 6) return std::nullopt;
    return QPoint((left + right) / 2, (top + bottom) / 2);
  }

  // A state packet of the receiver's (the session's SSRC).
  Bytes state(uint8_t status, uint8_t replyRequest) const {
    return Bytes{ssrc[0], ssrc[1], ssrc[2], ssrc[3], replyRequest, status, 0, 0, 0, 0, 0, 0, 0, 0};
  }

  // A window laid over part of ours and taken away: the time ours takes to paint that part
  // again (nullopt: not within 10 s). Read from the screen, where the cover shows.
  std::optional<std::chrono::milliseconds> repaint() {
    const QPoint at(main.x + 70, main.y + 22);
    const auto onScreen = [&] {
      const QImage shot = x.grabScreen();
      return shot.isNull() ? QColor() : shot.pixelColor(at);
    };
    const QColor was = onScreen();
    X11TestWindow cover(int16_t(at.x() - 60), int16_t(at.y() - 12), 120, 24, 0xff00ff);
    if (!cover.ok()) return std::nullopt;
    if (!waitFor([&] { return near(onScreen(), 255, 0, 255, 2); }, 5s)) {
      ADD_FAILURE() << "the cover never showed";
      return std::nullopt;
    }
    cover.unmap();
    const auto from = Clock::now();
    const bool painted = waitFor([&] { return near(onScreen(), was.red(), was.green(), was.blue(), 4); }, 10s);
    if (!painted) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  }

  // While the flood runs (until `done`, `most` at most) and once after, the window repaints
  // within a second; then the memory, the End button and SIGTERM.
  void checkTheProgram(const char* flood, const std::function<bool()>& done, std::chrono::seconds most = 30s) {
    const bool release = floodBinary() != nullptr;
    const auto repaintLimit = release ? 1000ms : 5000ms;
    const size_t memoryLimit = (release ? 50u : 150u) << 20;

    std::chrono::milliseconds slowest{0};
    int probes = 0;
    const auto until = Clock::now() + most;
    for (bool last = false; !last;) {
      last = done() || Clock::now() > until;
      const auto painted = repaint();
      ++probes;
      if (!painted) {
        saveShot(x.grabScreen(), "flood_no_repaint");
        ADD_FAILURE() << flood << ": the window did not paint again within 10 s";
        slowest = 10000ms;
        break;
      }
      slowest = std::max(slowest, *painted);
      if (!last) std::this_thread::sleep_for(500ms);
    }
    std::printf("%s: %d repaints, the slowest in %lld ms; the flood %s\n", flood, probes,
                static_cast<long long>(slowest.count()), done() ? "was taken in" : "was still going on");
    EXPECT_LE(slowest, repaintLimit) << flood;
    EXPECT_TRUE(done()) << flood << ": the flood was not taken in within " << most.count() << " s";

    const size_t peak = watch->peak();
    std::printf("%s: RSS %.1f MB before, %.1f MB at most\n", flood, baseline / 1048576.0, peak / 1048576.0);
    EXPECT_LE(peak, baseline + memoryLimit) << flood << ": RSS " << baseline / 1048576 << " MB -> " << peak / 1048576 << " MB";

    // The cast ends from its own button: the receiver is told, the connected screen is back.
    const auto end = endButton();
    ASSERT_TRUE(end.has_value()) << flood << ": no End button";
    const size_t byes = peer->requests("BYE").size();
    const auto clicked = Clock::now();
    app->clickAt(end->x(), end->y());
    const bool told = waitFor([&] { return peer->requests("BYE").size() > byes; }, 10s);
    EXPECT_TRUE(told) << flood << ": the End button did nothing";
    EXPECT_TRUE(waitFor([&] { return !endButton().has_value(); }, 10s)) << flood << ": the casting screen stays";
    std::printf("%s: the cast %s %lld ms after the click\n", flood, told ? "ended" : "went on",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()));

    // SIGTERM quits it.
    const auto term = Clock::now();
    ::kill(app->pid(), SIGTERM);
    const bool quit = waitFor([&] { return !app->running(); }, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - term);
    std::printf("%s: SIGTERM %s it in %lld ms\n", flood, quit ? "quit" : "did not quit", static_cast<long long>(took.count()));
    EXPECT_TRUE(quit) << flood << ": SIGTERM did not end it";
    EXPECT_LE(took, release ? 2000ms : 8000ms) << flood;
    watch.reset();
  }

  // Where the pointer is, on the screen.
  QPoint pointer() {
    auto* r = xcb_query_pointer_reply(xc, xcb_query_pointer(xc, root()), nullptr);
    const QPoint p = r ? QPoint(r->root_x, r->root_y) : QPoint(-1, -1);
    std::free(r);
    return p;
  }
  // The user moves the pointer.
  void warpPointer(QPoint to) {
    xcb_warp_pointer(xc, XCB_NONE, root(), 0, 0, 0, 0, int16_t(to.x()), int16_t(to.y()));
    std::free(xcb_get_input_focus_reply(xc, xcb_get_input_focus(xc), nullptr));
  }
  xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(xc)).data->root; }
  // The screen point of a pointer message's 0..65535 units.
  QPoint screenPoint(uint16_t ux, uint16_t uy) {
    const auto* s = xcb_setup_roots_iterator(xcb_get_setup(xc)).data;
    return QPoint(int(ux * double(s->width_in_pixels) / 65535.0), int(uy * double(s->height_in_pixels) / 65535.0));
  }

  static void saveShot(const QImage& shot, const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    shot.save(QString("%1/%2.png").arg(ARTIFACT_DIR, name));
  }

  X11Driver x;
  xcb_connection_t* xc = xcb_connect(nullptr, nullptr);
  std::unique_ptr<ReceiverPeer> peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::shared_ptr<FramedChannelHandler> controlPeer = FramedChannelHandler::control();
  std::unique_ptr<LoopbackListener> hostile;
  std::unique_ptr<PeerConnection> rtcp;
  Bytes ssrc;
  std::unique_ptr<PivracastApp> app;
  TopWindow main;
  size_t baseline = 0;
  std::unique_ptr<RssWatch> watch;
  std::thread floodThread;
  std::atomic<bool> floodDone{false};
};

// 2,000,000 state packets of the receiver's in writes of 280 KB, status 4, 2, 4, 2 …: only the
// latest counts. The last one asks for a reply: its echo says the flood was taken in.
TEST_F(CastFloodApp, StatePacketsTogglingPauseAndResume) {
  startReceiver();
  ASSERT_NO_FATAL_FAILURE(startCasting());
  constexpr int kWrites = 100, kPerWrite = 20'000;
  Bytes write;
  for (int k = 0; k < kPerWrite; ++k) {
    const Bytes p = state(k % 2 ? 2 : 4, 0);
    write.insert(write.end(), p.begin(), p.end());
  }
  for (int w = 0; w < kWrites; ++w) ASSERT_TRUE(peer->push(Channel::Rtcp, write));
  Bytes last = state(2, 1);
  last[13] = 0x5a;
  ASSERT_TRUE(peer->push(Channel::Rtcp, last));
  Bytes echo = last;
  echo[4] = 0;
  checkTheProgram("pause and resume", [&] { return rtcpPeer->hasFrame(1, echo); });
}

// 2,000,000 state packets asking for a reply, to a receiver that reads nothing: the echoes wait
// in a bounded queue.
TEST_F(CastFloodApp, EchoesAskedForAndNeverRead) {
  startReceiver(/*hostileRtcp=*/true);
  ASSERT_NO_FATAL_FAILURE(startCasting());
  floodThread = std::thread([&] {
    constexpr int kWrites = 100, kPerWrite = 20'000;
    Bytes write;
    for (int k = 0; k < kPerWrite; ++k) {
      Bytes p = state(2, 1);
      p[12] = uint8_t(k >> 8), p[13] = uint8_t(k);
      write.insert(write.end(), p.begin(), p.end());
    }
    for (int w = 0; w < kWrites; ++w)
      if (!rtcp->sendAll(write, 60s)) break;
    floodDone = true;
  });
  checkTheProgram("unread echoes", [&] { return floodDone.load(); });
}

// One press at the middle of the screen and nothing after it: let go of by us, so the user's
// click on End is a click.
TEST_F(CastFloodApp, APressWithoutItsRelease) {
  startReceiver();
  ASSERT_NO_FATAL_FAILURE(startCasting());
  ASSERT_TRUE(peer->push(Channel::Control, Bytes{0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00}));
  const auto from = Clock::now();
  checkTheProgram("a held press", [&] { return Clock::now() - from > 3s; });
}

// 40,000 drags in writes of 2,000: only the latest position of what waits is made, and once the
// receiver's last one is made the pointer is the user's again.
TEST_F(CastFloodApp, ABurstOfDrags) {
  startReceiver();
  ASSERT_NO_FATAL_FAILURE(startCasting());
  constexpr int kWrites = 20, kPerWrite = 2'000;
  // The x of a drag message is 2 + 256 * high byte.
  const auto drag = [](uint8_t xHigh, uint16_t y) {
    return Bytes{0x00, 0x01, 0x00, 0x02, xHigh, uint8_t(y & 0xFF), uint8_t(y >> 8), 0x00};
  };
  for (int w = 0; w < kWrites; ++w) {
    Bytes write;
    for (int k = 0; k < kPerWrite; ++k) {
      const Bytes m = drag(uint8_t(0x20 + (k % 64)), uint16_t(0x2000 + (k % 97) * 64));
      write.insert(write.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(peer->push(Channel::Control, write));
  }
  const Bytes lastDrag = drag(0x40, 0x4000);
  ASSERT_TRUE(peer->push(Channel::Control, lastDrag));
  const auto pushed = Clock::now();
  const QPoint last = screenPoint(2 + 0x40 * 256, 0x4000);
  // The receiver's last move is made at once (the writes take half a second), not after a
  // backlog played back; then the user takes the pointer: it stays where the user put it.
  std::optional<std::chrono::milliseconds> made;
  bool kept = true;
  checkTheProgram("a burst of drags", [&] {
    if (made) return true;
    if ((pointer() - last).manhattanLength() > 2) return false;
    made = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pushed);
    const QPoint user(main.x + 20, main.y + kHeight - 20);
    warpPointer(user);
    std::this_thread::sleep_for(1s);
    kept = (pointer() - user).manhattanLength() <= 2;
    return true;
  });
  ASSERT_TRUE(made.has_value());
  std::printf("a burst of drags: the receiver's last move made %lld ms after the writes began\n",
              static_cast<long long>(made->count()));
  EXPECT_LE(*made, floodBinary() ? 5000ms : 15000ms) << "the receiver's moves were played back from a backlog";
  EXPECT_TRUE(kept) << "the pointer was moved away from the user's place after the receiver's last move";
}

// The receiver pauses, resumes and ends the cast in state packets that its writes cut: the
// first two at byte 5, the end's last 5 bytes one by one. The end is taken whole: answered, and
// the cast ends.
TEST_F(CastFloodApp, StatePacketsCutByTheReads) {
  startReceiver();
  ASSERT_NO_FATAL_FAILURE(startCasting());
  // Status 4 paused, 2 casting, 1 connected (the cast ended); the end asks for a reply.
  const Bytes pause = state(4, 0), resume = state(2, 0), end = state(1, 1);
  const auto cut = [](const Bytes& a, size_t at, const Bytes& b, size_t upTo) {
    Bytes out(a.begin() + long(at), a.end());
    out.insert(out.end(), b.begin(), b.begin() + long(upTo));
    return out;
  };
  ASSERT_TRUE(peer->push(Channel::Rtcp, Bytes(pause.begin(), pause.begin() + 5)));
  ASSERT_TRUE(peer->push(Channel::Rtcp, cut(pause, 5, resume, 5)));
  ASSERT_TRUE(peer->push(Channel::Rtcp, cut(resume, 5, end, 9)));
  for (size_t i = 9; i < 14; ++i) ASSERT_TRUE(peer->push(Channel::Rtcp, Bytes{end[i]}));
  Bytes echo = end;
  echo[4] = 0;
  EXPECT_TRUE(waitFor([&] { return rtcpPeer->hasFrame(1, echo); })) << "the end was not taken whole";
  EXPECT_TRUE(peer->waitForRequests("BYE", 1)) << "the cast did not end";
  EXPECT_TRUE(waitFor([&] { return !endButton().has_value(); }, 10s)) << "the casting screen stays";
}

// The receiver's pointer messages, a press, 5,000 drags and a release, written in pieces that are
// no multiple of 8 bytes, so that reads end inside messages: the program presses and releases
// exactly where the receiver did, and makes up no press from the bytes of two messages (read
// 2 or 5 bytes off, each of these drags would be a press at the screen's top edge).
TEST_F(CastFloodApp, PointerMessagesCutByTheReads) {
  startReceiver();
  ASSERT_NO_FATAL_FAILURE(startCasting());
  // Over the whole screen, above the program: every press the program makes lands here.
  const QPoint probe(main.x + 70, main.y + 22);
  const QColor shown = x.grabScreen().pixelColor(probe);
  const auto* s = xcb_setup_roots_iterator(xcb_get_setup(xc)).data;
  X11TestWindow catcher(0, 0, s->width_in_pixels, s->height_in_pixels, 0x203040);
  ASSERT_TRUE(catcher.ok());
  const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
  xcb_change_window_attributes(catcher.connection(), catcher.id(), XCB_CW_EVENT_MASK, &mask);
  catcher.sync();

  // One event of kind 0 (down), 1 (up) or 2 (drag); x's low byte is the kind byte.
  const auto message = [](uint8_t kind, uint8_t xHigh, uint16_t y) {
    return Bytes{0x00, 0x01, 0x00, kind, xHigh, uint8_t(y & 0xFF), uint8_t(y >> 8), 0x00};
  };
  Bytes stream = message(0, 0x30, 0x3000);
  for (int i = 0; i < 5'000; ++i) {
    const Bytes m = message(2, uint8_t(0x30 + i % 80), uint16_t(0x3000 + (i % 79) * 0x100));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  const Bytes up = message(1, 0x7F, 0x7F00);
  stream.insert(stream.end(), up.begin(), up.end());
  const size_t sizes[] = {4'093, 1, 7, 13, 9'001, 2, 3};
  for (size_t at = 0, i = 0; at < stream.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], stream.size() - at);
    ASSERT_TRUE(peer->push(Channel::Control, Bytes(stream.begin() + long(at), stream.begin() + long(at + n))));
    at += n;
  }

  struct Click {
    bool press;
    QPoint at;
  };
  std::vector<Click> clicks;
  const auto released = [&] {
    while (auto* e = xcb_poll_for_event(catcher.connection())) {
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        clicks.push_back({type == XCB_BUTTON_PRESS, QPoint(b->root_x, b->root_y)});
      }
      std::free(e);
    }
    return !clicks.empty() && !clicks.back().press;
  };
  EXPECT_TRUE(waitFor(released, 20s)) << "the receiver's release never came";
  std::this_thread::sleep_for(500ms);  // anything made up after it
  released();
  const QPoint down = screenPoint(0x3000, 0x3000), last = screenPoint(0x7F01, 0x7F00);
  std::string seen;  // the first few, for a failure's reader
  for (size_t i = 0; i < std::min<size_t>(clicks.size(), 8); ++i) {
    seen += std::string(clicks[i].press ? " press" : " release") + " at " + std::to_string(clicks[i].at.x()) + "," +
            std::to_string(clicks[i].at.y());
  }
  ASSERT_EQ(clicks.size(), 2u) << "presses and releases made:" << seen;
  EXPECT_TRUE(clicks[0].press && (clicks[0].at - down).manhattanLength() <= 2) << seen;
  EXPECT_TRUE(!clicks[1].press && (clicks[1].at - last).manhattanLength() <= 2) << seen;
  EXPECT_LE((pointer() - last).manhattanLength(), 2);
  catcher.unmap();
  EXPECT_TRUE(waitFor([&] { return near(x.grabScreen().pixelColor(probe), shown.red(), shown.green(), shown.blue(), 4); }, 10s))
      << "the program did not paint again once the window over it went";
  checkTheProgram("pointer messages cut by the reads", [] { return true; });
}

}  // namespace
}  // namespace pivra::test
