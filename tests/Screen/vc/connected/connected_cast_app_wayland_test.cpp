// The program itself in the run's headless GNOME session (its windows through Xwayland, as on
// Debian's GNOME), driven through the compositor's own pointer and keyboard, against the
// receiver peer on loopback; our test client fills the screen with a known picture behind it.
//   - the first desktop cast asks in the system's dialog, and the receiver hears nothing of the
//     cast (no ANNOUNCE) until it is answered; the first picture follows PLAY within a second;
//     a second cast on the kept choice asks nothing and is as quick;
//   - the dialog's Cancel ends the attempt with a toast and leaves nothing open at the receiver;
//   - a share whose stream is gone (the compositor's node removed) while the portal's session
//     stays open ends the cast as a closed share does: its toast, BYE, the window back;
//   - without the portal the permission window says what the desktop lacks (and stays closed
//     at the next start, which no restart would change), and the desktop and window tiles look
//     faded, say why under the pointer and on a click, and ask the receiver nothing;
//   - the remote-desktop dialog's answer puts the window back in the task bar during a cast;
//   - closing the window while the share dialog is up ends the request: the dialog goes;
//   - SIGTERM with the receiver gone ends the process cleanly, with no wait on the receiver.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <QColor>
#include <QDir>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "home/pivracast_app.h"
#include "home/x11_driver.h"
#include "support/child_process.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/wayland/cast_stream.h"
#include "support/wayland/wayland_session.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
namespace fs = std::filesystem;
namespace wl = pivra::test::wayland;

constexpr int kWidth = 691, kHeight = 520;
// The home window's address field, and where the connected screen's grey shows instead.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
// The connected screen's desktop and window tiles.
constexpr int kDesktopTileX = 135, kWindowTileX = 545, kTileY = 185;
constexpr uint32_t kKeyControl = 0xffe3;

std::string artifact(const std::string& name) { return std::string(ARTIFACT_DIR) + "/" + name; }

class CastAppWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wl::enterWaylandSession()) GTEST_SKIP() << "no Wayland session (scripts/test-peers.sh start_wayland)";
    const char* x11 = std::getenv("PIVRA_WAYLAND_X11_DISPLAY");
    if (!x11 || !*x11) GTEST_SKIP() << "the session runs no Xwayland";
    // This test and the program it starts get a network of their own with nothing but
    // loopback: an address typed wrong reaches no one. The session's sockets are files.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace needs root";
    ChildProcess lo({"ip", "link", "set", "lo", "up"});
    while (lo.readLine(10s)) {
    }
    ASSERT_EQ(lo.stop(10s), 0);
    ::setenv("DISPLAY", x11, 1);
    if (const char* auth = std::getenv("PIVRA_WAYLAND_XAUTHORITY")) ::setenv("XAUTHORITY", auth, 1);
    QDir().mkpath(ARTIFACT_DIR);
    x = std::make_unique<X11Driver>();
    ASSERT_TRUE(x->connected()) << "Xwayland does not answer";
    input = wl::CompositorInput::open();
    ASSERT_TRUE(input);
    client = wl::TestPictureClient::start();
    ASSERT_TRUE(client);
    peer = std::make_unique<ReceiverPeer>();
    peer->setChannelHandler(Channel::Rtcp, rtcpPeer);
    static int runs = 0;
    dir = fs::temp_directory_path() / ("pivra-wlapp-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "state");
  }
  void TearDown() override {
    if (app) app->stop(10s);
    app.reset();
    // What the program did, for a failure's reader (complete once it stopped).
    if (HasFailure()) {
      std::printf("---- the program's log ----\n%s\n", appLog().c_str());
      std::printf("%s", wl::sessionReport(input.get()).c_str());
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Starts the program with settings and logs of its own; its home window found, the permission
  // window (the microphone is missing: no sound server) kept as `permission` and closed.
  void startApp(std::vector<std::string> env = {}) {
    std::vector<std::string> all{"QT_QPA_PLATFORM=", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_STATE_HOME=" + (dir / "state").string(),
                                 "PULSE_SERVER=unix:/nonexistent/pivra-pulse"};
    all.insert(all.end(), env.begin(), env.end());
    app = std::make_unique<ChildProcess>(std::vector<std::string>{PIVRACAST_BINARY}, all);
    std::optional<TopWindow> found;
    ASSERT_TRUE(waitFor([&] {
      found = x->find(app->pid(), [](auto& w) { return w.name == "Pivra Cast" && w.width == kWidth && w.height == kHeight; });
      return found.has_value();
    }, 30s)) << "no home window";
    // Out of the middle, where the system's dialogs come: its dimmed white would pass for one.
    const xcb_window_t home = found->id;
    x->moveWindow(home, 0, 0);
    ASSERT_TRUE(waitFor([&] {
      found = x->find(app->pid(), [&](auto& w) { return w.id == home && w.x < 100 && w.y < 100; });
      return found.has_value();
    }, 10s)) << "the home window was not moved";
    main = *found;
    input->setIgnoredArea(wl::DialogBox{0, 0, main.x + kWidth + 10, main.y + kHeight + 10});
    auto permissionWindow = [&] { return x->find(app->pid(), [](auto& w) { return w.width == 632 && w.height == 477; }); };
    if (waitFor([&] { return permissionWindow().has_value(); }, 5s)) {
      permission = *permissionWindow();
      // Drawn once it is shown: the picture of its rows is what the user reads.
      ASSERT_TRUE(waitFor([&] { return !x->grab(*permission).isNull() && x->grab(*permission).pixelColor(60, 150) != QColor(0, 0, 0); }));
      permissionShot = x->grab(*permission);
      x->closeWindow(permission->id);
      ASSERT_TRUE(waitFor([&] { return !permissionWindow().has_value(); }));
    }
    ASSERT_TRUE(waitFor([&] { return near(pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); })) << "the home window is not drawn";
  }
  QImage grab() { return x->grab(main); }
  QColor pixel(int px, int py) {
    const QImage shot = grab();
    return shot.isNull() ? QColor() : shot.pixelColor(px, py);
  }
  void clickAt(int px, int py) { ASSERT_TRUE(input->click(main.x + px, main.y + py)); }
  void screenshot(const std::string& name) { EXPECT_TRUE(grab().save(QString::fromStdString(artifact(name + ".png")))); }
  // The address typed into the home window's field, as a user does.
  void connect() {
    // A key that comes before the window has the focus is lost: typed again when no OPTIONS
    // came (a mistyped address reaches nothing outside this test's own network namespace).
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
      // An address the compositor's key repeat mangled under load is refused with an alert, which
      // holds the focus: closed as a user would before typing again.
      for (const auto& w : x->viewableTopWindows())
        if (w.pid == main.pid && w.id != main.id) x->closeWindow(w.id);
      // The window manager gives the focus on the click; a click it took for something else goes again.
      bool focused = false;
      for (int click = 0; click < 10 && !focused; ++click) {
        // After a few clicks the window is brought front as Alt+Tab would: under load another
        // window has been seen keeping the focus through every click.
        if (click >= 3) x->activate(main.id);
        clickAt(kFieldX, kFieldY);
        focused = waitFor([&] { return x->focusWithin(main.id); }, 3s);
      }
      if (!focused) {
        std::string shown;
        for (const auto& t : x->viewableTopWindows())
          shown += " " + std::to_string(t.id) + " \"" + t.name + "\" " + std::to_string(t.width) + "x" +
                   std::to_string(t.height) + " pid " + std::to_string(t.pid) + ";";
        FAIL() << "the home window " << main.id << " takes no keys: the focus is on " << x->focusedWindow()
               << "; shown:" << shown;
      }
      ASSERT_TRUE(input->chord({kKeyControl, 'a'}));
      ASSERT_TRUE(input->type(peer->address(), true));
      connected = peer->waitForRequests("OPTIONS", 1, 10s);
    }
    ASSERT_TRUE(connected) << "the typed address did not connect";
    ASSERT_TRUE(waitFor([&] { return near(pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2) && !dimmed(); }))
        << "no connected screen";
  }
  bool dimmed() { return pixel(8, kHeight - 8).lightness() < 225; }
  // The darkest lightness in a tile of the connected screen (its icon and name), the tile given
  // by its centre's x.
  static int darkestInTile(const QImage& shot, int tileX) {
    int darkest = 255;
    for (int py = kTileY - 60; py < kTileY + 55; ++py)
      for (int px = tileX - 80; px < tileX + 80; ++px)
        if (shot.valid(px, py)) darkest = std::min(darkest, shot.pixelColor(px, py).lightness());
    return darkest;
  }
  // Shown at the window manager, not only drawn: a window back from the task bar draws before
  // the compositor shows it, and a click there goes to what is under it.
  bool shownAtWindowManager() { return x->shownNormally(main.id); }
  std::string windowManagerState() { return x->describeWmState(main.id) + " (home " + std::to_string(main.id) + ")"; }
  // A tile's click, again if the program showed nothing of it (no overlay, no request, still on
  // screen): under load a click has been lost on a window just back from the task bar. A click
  // the program took shows its overlay at once, so a second one never lands on the first's.
  void clickTileUntilTaken(int tileX) {
    auto asked = [&] { return peer->requests("ANNOUNCE").size() + peer->requests("MODERATOR_CONTROL").size(); };
    const size_t before = asked();
    auto taken = [&] { return asked() > before || dimmed() || !shownAtWindowManager(); };
    for (int attempt = 0; attempt < 3; ++attempt) {
      clickAt(tileX, kTileY);
      if (waitFor(taken, 8s)) return;
      std::printf("the tile's click showed nothing (%s): clicked again\n", windowManagerState().c_str());
    }
    FAIL() << "three clicks on the tile showed nothing: " << windowManagerState();
  }
  bool toastShown() { return showsToast(grab()); }
  // The toast lasts two seconds, which a loaded machine can spend on answering the dialog alone.
  std::unique_ptr<WindowWatch> watchForToast() {
    return std::make_unique<WindowWatch>(main, [](const QImage& shot) { return showsToast(shot); });
  }
  // When the first picture reached the receiver.
  std::optional<std::chrono::steady_clock::time_point> firstPictureAt(size_t fromChunk = 0) {
    Bytes stream;
    const auto chunks = peer->chunks(Channel::Media);
    for (size_t i = fromChunk; i < chunks.size(); ++i) {
      stream.insert(stream.end(), chunks[i].bytes.begin(), chunks[i].bytes.end());
      if (wl::picturesIn(stream) > 0) return chunks[i].at;
    }
    return std::nullopt;
  }
  std::string appLog() const { return logFilesUnder(dir / "state"); }
  // When the program logged lines containing `text` (its log's clock is the system's, in UTC),
  // on the receiver peer's clock. Complete once the program has stopped.
  std::vector<std::chrono::steady_clock::time_point> loggedAt(const std::string& text) const {
    const auto offset = std::chrono::system_clock::now().time_since_epoch() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::steady_clock::now().time_since_epoch());
    std::vector<std::chrono::steady_clock::time_point> out;
    std::istringstream in(appLog());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) == std::string::npos) continue;
      std::tm t{};
      int ms = 0;
      if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                      &t.tm_sec, &ms) != 7)
        continue;
      t.tm_year -= 1900;
      t.tm_mon -= 1;
      const auto wall = std::chrono::system_clock::from_time_t(::timegm(&t)) + std::chrono::milliseconds(ms);
      out.push_back(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall.time_since_epoch() - offset)));
    }
    return out;
  }
  // The receiver ends the cast with its state packet (status 1), as its own end control does.
  bool receiverEndsCast() {
    const int n = peer->connectionCount(Channel::Rtcp);
    const Bytes g = rtcpPeer->greeting(n);
    if (g.size() != 4) return false;
    return peer->push(Channel::Rtcp, Bytes{g[0], g[1], g[2], g[3], 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  }

  std::unique_ptr<X11Driver> x;
  std::unique_ptr<wl::CompositorInput> input;
  std::unique_ptr<wl::TestPictureClient> client;
  std::unique_ptr<ReceiverPeer> peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  fs::path dir;
  std::unique_ptr<ChildProcess> app;
  TopWindow main;
  std::optional<TopWindow> permission;
  QImage permissionShot;
};

TEST_F(CastAppWayland, TheShareIsAskedBeforeTheReceiverPlaysAndThePictureFollowsPlayAtOnce) {
  // Its quit is timed: without the sanitizer's leak scan at exit, which the program has not.
  // What quitting costs this build on this machine now, with nothing to end: the measure of
  // the quit with a cast and the receiver gone below (a loaded machine slows both).
  startApp({"ASAN_OPTIONS=detect_leaks=0"});
  auto term = std::chrono::steady_clock::now();
  ASSERT_EQ(app->stop(10s), 0);
  const auto idleQuit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - term);
  app.reset();
  startApp({"ASAN_OPTIONS=detect_leaks=0"});
  connect();
  screenshot("wayland-app-connected");
  // With the portal both tiles look usable (the measure the portal-less test holds them to).
  EXPECT_LT(darkestInTile(grab(), kDesktopTileX), 120);
  EXPECT_LT(darkestInTile(grab(), kWindowTileX), 120);
  clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer->waitForRequests("MODERATOR_CONTROL", 1, 20s)) << "the moderator is asked first";

  // The system's dialog, and nothing of the cast at the receiver while it is open.
  ASSERT_TRUE(wl::dialogShows(*input, 20s)) << "the share dialog did not come";
  EXPECT_TRUE(peer->requests("ANNOUNCE").empty()) << "the receiver was told of the cast before the user shared";
  EXPECT_EQ(peer->connectionCount(Channel::Media), 0);
  ASSERT_TRUE(wl::answerShareDialog(*input, artifact("wayland-app-share")));
  ASSERT_TRUE(peer->waitForRequests("PLAY", 1, 20s));
  EXPECT_EQ(peer->requests("ANNOUNCE").size(), 1u);

  ASSERT_TRUE(waitFor([&] { return firstPictureAt().has_value(); }, 20s)) << "no picture reached the receiver";
  const auto play = peer->requests("PLAY").front().at;
  const auto firstAt = *firstPictureAt();
  std::printf("first picture %lld ms after PLAY (the dialog's choice)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(firstAt - play).count()));
  // The encoder's set-up alone takes most of a second here (sanitizers), several on a loaded
  // machine; what the share could add is checked below from the program's log.
  EXPECT_LE(firstAt - play, 10s);

  // What the receiver shows is the desktop: our client's picture (the home window has gone to
  // the task bar).
  ASSERT_TRUE(waitFor([&] { return wl::picturesIn(peer->bytes(Channel::Media)) >= 10; }, 20s));
  const wl::Decoded d = wl::decodeMediaStream(peer->bytes(Channel::Media));
  wl::writePng(artifact("wayland-app-decoded.png"), d.last.bgrx.data(), d.last.width, d.last.height, d.last.stride);
  EXPECT_EQ(d.last.width, 1920);
  EXPECT_EQ(d.last.height, 1080);
  EXPECT_GE(wl::matchingTiles(d.last, 24), 14) << "the receiver's picture is not the desktop";

  // The receiver ends the cast; the next one starts on the kept choice: no dialog.
  ASSERT_TRUE(receiverEndsCast());
  ASSERT_TRUE(waitFor([&] {
    return near(pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2) && !dimmed() && shownAtWindowManager();
  }, 20s)) << "the connected screen did not come back: " << windowManagerState();
  const size_t chunksBefore = peer->chunks(Channel::Media).size();
  clickTileUntilTaken(kDesktopTileX);
  ASSERT_TRUE(peer->waitForRequests("PLAY", 2, 20s));
  EXPECT_FALSE(wl::dialogShows(*input, 1s)) << "the kept choice asked again";
  ASSERT_TRUE(waitFor([&] { return firstPictureAt(chunksBefore).has_value(); }, 20s));
  const auto play2 = peer->requests("PLAY").back().at;
  std::printf("first picture %lld ms after PLAY (the kept choice)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*firstPictureAt(chunksBefore) - play2).count()));
  EXPECT_LE(*firstPictureAt(chunksBefore) - play2, 10s);

  // The receiver goes away during the cast; the session's end still quits at once.
  const auto plays = peer->requests("PLAY");
  peer.reset();
  term = std::chrono::steady_clock::now();
  EXPECT_EQ(app->stop(10s), 0);
  const auto quit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - term);
  std::printf("quit %lld ms after SIGTERM (%lld ms with nothing to end)\n", static_cast<long long>(quit.count()),
              static_cast<long long>(idleQuit.count()));
  // The quit waits on nothing of the gone receiver but the TEARDOWN's 300 ms: a wait on it (a
  // connect's 5-s time-out, a reconnect) would show as seconds beyond what any quit takes here.
  // The bound is generous because a loaded machine slows this quit more than the idle one.
  EXPECT_LE(quit, 2 * std::max(idleQuit, 300ms) + 3000ms) << "the program took long to quit";
  app.reset();

  // Each share was open before its PLAY left, and no portal question came after one: the
  // first grab found the picture waiting.
  const auto opened = loggedAt("the desktop's share is open");
  const auto asked = loggedAt("asking the desktop portal");
  ASSERT_EQ(opened.size(), 2u) << "each cast opens its share before the set-up";
  ASSERT_EQ(plays.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_LT(opened[i], plays[i].at) << "cast " << i << ": the share opened after PLAY";
  // One question per cast, each before its own share opened (a grab that asked again would add one).
  ASSERT_EQ(asked.size(), 2u) << "the portal was asked more than once a cast";
  EXPECT_LT(asked[0], opened[0]);
  EXPECT_GT(asked[1], plays[0].at);
  EXPECT_LT(asked[1], opened[1]);
}

TEST_F(CastAppWayland, TheDialogsCancelEndsTheAttemptWithAToastAndNothingOpenAtTheReceiver) {
  startApp();
  connect();
  clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer->waitForRequests("MODERATOR_CONTROL", 1, 20s));
  const auto toast = watchForToast();
  ASSERT_TRUE(wl::refuseShareDialog(*input, artifact("wayland-app-refuse"), 20s)) << "no dialog to refuse";
  ASSERT_TRUE(toast->seenWithin(10s)) << "no toast";
  EXPECT_TRUE(toast->shot().save(QString::fromStdString(artifact("wayland-app-refused-toast.png"))));
  EXPECT_NE(appLog().find("the desktop did not share the screen"), std::string::npos);
  // The dialog was asked for on behalf of the home window (its X11 id through Xwayland), so the
  // portal attaches it there.
  char parent[32];
  std::snprintf(parent, sizeof parent, "\"x11:%x\"", unsigned(main.id));
  EXPECT_NE(appLog().find(std::string("the desktop's share dialog belongs to window ") + parent), std::string::npos)
      << "not asked for the home window " << parent;
  // The grant is given back; nothing of a cast was asked or opened.
  ASSERT_TRUE(peer->waitForRequests("BYE", 1, 10s)) << "the receiver still holds the grant";
  EXPECT_TRUE(peer->requests("ANNOUNCE").empty());
  EXPECT_TRUE(peer->requests("PLAY").empty());
  EXPECT_EQ(peer->connectionCount(Channel::Media), 0);
  EXPECT_EQ(peer->openConnectionCount(Channel::Control), 0);
  // The screen stays usable: the session is open and the dialog comes again.
  ASSERT_TRUE(waitFor([&] { return !toastShown() && !dimmed(); }, 20s));
  clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer->waitForRequests("MODERATOR_CONTROL", 2, 20s));
  EXPECT_TRUE(wl::refuseShareDialog(*input, "", 20s)) << "a second attempt asks again";
  EXPECT_TRUE(peer->waitForRequests("BYE", 2, 10s));
  EXPECT_TRUE(peer->requests("TEARDOWN").empty()) << "the session stays open";
}

TEST_F(CastAppWayland, AShareWhoseStreamIsGoneEndsTheCastWithItsToastAndTheWindowBack) {
  // Its quit is timed: without the sanitizer's leak scan at exit, which the program has not.
  startApp({"ASAN_OPTIONS=detect_leaks=0"});
  connect();
  clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer->waitForRequests("MODERATOR_CONTROL", 1, 20s));
  ASSERT_TRUE(wl::answerShareDialog(*input, artifact("wayland-app-gone-share")));
  ASSERT_TRUE(peer->waitForRequests("PLAY", 1, 20s));
  ASSERT_TRUE(waitFor([&] { return wl::picturesIn(peer->bytes(Channel::Media)) >= 3; }, 20s)) << "no picture";
  ASSERT_TRUE(waitFor([&] { return !shownAtWindowManager(); }, 20s)) << "the cast leaves the window up";

  // The compositor's node of the share goes; the portal's session stays open.
  std::optional<uint32_t> source;
  ASSERT_TRUE(waitFor([&] { return (source = wl::screenCastSourceOf(app->pid())).has_value(); }, 10s))
      << "no screen-cast node feeds the program";
  const auto toast = watchForToast();
  ASSERT_TRUE(wl::destroyPipewireObject(*source));
  ASSERT_TRUE(peer->waitForRequests("BYE", 1, 20s)) << "the cast goes on with a frozen picture";
  EXPECT_TRUE(toast->seenWithin(15s)) << "no toast";
  if (!toast->shot().isNull()) toast->shot().save(QString::fromStdString(artifact("wayland-app-gone-toast.png")));
  EXPECT_TRUE(waitFor([&] { return shownAtWindowManager() && near(pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }, 20s))
      << "the window stays in the task bar: " << windowManagerState();
  EXPECT_TRUE(peer->requests("TEARDOWN").empty()) << "the session stays open";
  // After the cast, Ctrl+Q in the window in front ends the program within half a second.
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(input->chord({0xffe3 /* Control_L */, 'q'}));
  ASSERT_TRUE(waitFor([&] { return !app->running(); }, 20s)) << "Ctrl+Q did not quit";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  std::printf("quit %lld ms after Ctrl+Q, after a cast\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 500ms) << "the quit after a cast took " << took.count() << " ms";
  EXPECT_EQ(app->stop(10s), 0);
  EXPECT_TRUE(peer->waitForRequests("TEARDOWN", 1, 5s));
  EXPECT_NE(appLog().find("the share's stream is gone"), std::string::npos);
}

TEST_F(CastAppWayland, WithoutThePortalThePermissionWindowAndTheTilesSayWhy) {
  // A session bus of its own that starts no services: no portal answers there.
  {
    std::ofstream conf(dir / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
         << (dir / "bus").string()
         << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  ChildProcess bus({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile",
                    "--print-address=1"});
  ASSERT_TRUE(bus.readLine(10s).has_value());
  // With the run's sound server: all that is missing is what no restart can bring.
  std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "bus").string()};
  if (const char* pulse = std::getenv("PULSE_SERVER")) env.push_back(std::string("PULSE_SERVER=") + pulse);
  startApp(env);
  ASSERT_TRUE(permission.has_value()) << "the permission window must show: the screen cannot be cast";
  EXPECT_TRUE(permissionShot.save(QString::fromStdString(artifact("wayland-app-no-portal-permissions.png"))));

  connect();
  // The tiles that cannot cast look faded (their icon and name far lighter than a usable tile's,
  // see darkestInTile) and say why on hover, before any click.
  for (int tileX : {kDesktopTileX, kWindowTileX}) {
    SCOPED_TRACE(tileX);
    EXPECT_GT(darkestInTile(grab(), tileX), 170) << "the tile looks usable";
    const size_t hovers = loggedAt("tile's hover says why").size();
    ASSERT_TRUE(input->moveTo(main.x + tileX, main.y + kTileY));
    EXPECT_TRUE(waitFor([&] { return loggedAt("tile's hover says why").size() > hovers; }, 10s)) << "no hover";
    screenshot(tileX == kDesktopTileX ? "wayland-app-no-portal-hover-desktop" : "wayland-app-no-portal-hover-window");
    ASSERT_TRUE(input->moveTo(main.x + kWidth / 2, main.y + 60));
  }
  for (int tileX : {kDesktopTileX, kWindowTileX}) {
    SCOPED_TRACE(tileX);
    const auto toast = watchForToast();
    clickAt(tileX, kTileY);
    ASSERT_TRUE(toast->seenWithin(10s)) << "the tile says nothing";
    if (tileX == kDesktopTileX) {
      EXPECT_TRUE(toast->shot().save(QString::fromStdString(artifact("wayland-app-no-portal-toast.png"))));
    }
    ASSERT_TRUE(waitFor([&] { return !toastShown(); }, 20s));
  }
  EXPECT_TRUE(peer->requests("MODERATOR_CONTROL").empty()) << "the receiver was asked for a cast that cannot be";
  EXPECT_TRUE(peer->requests("ANNOUNCE").empty());
  EXPECT_EQ(peer->connectionCount(Channel::Media), 0);
  app->stop(10s);
  const std::string log = appLog();
  EXPECT_NE(log.find("screen recording is not possible here: screenShareNoPortal"), std::string::npos)
      << "the screen-recording row does not say what is missing";
  EXPECT_NE(log.find("the desktop tile's hover says why it cannot cast: screenShareNoPortal"), std::string::npos);
  EXPECT_NE(log.find("the window tile's hover says why it cannot cast: screenShareNoPortalWindow"), std::string::npos);
  EXPECT_EQ(loggedAt("nothing is asked").size(), 2u) << "both tiles said why";

  // The next start shows no permission window: what it told is unchanged and no restart helps.
  if (std::getenv("PULSE_SERVER")) {
    app.reset();
    permission.reset();
    startApp(env);
    EXPECT_FALSE(permission.has_value()) << "the permission window came back for what no restart can change";
    app->stop(10s);
    EXPECT_NE(appLog().find("no restart changes it"), std::string::npos);
  }
}


// One left-button event of the receiver's pointer; the kind shares its byte with x's low byte.
Bytes pointerMessage(uint8_t kind, uint16_t px, uint16_t py) {
  px = uint16_t((px & 0xFF00) | kind);
  return {0, 1, 0, uint8_t(px & 0xFF), uint8_t(px >> 8), uint8_t(py & 0xFF), uint8_t(py >> 8), 0};
}

// The receiver's first touch during a cast opens the system's remote-desktop dialog, and GNOME
// Shell brings the window it belongs to back from the task bar to hold it (the headless
// compositor here leaves it there, so the test brings it back as the shell does). Once the
// dialog is answered the window goes back to the task bar, where the cast had put it, and stays
// there, out of the receiver's picture.
TEST_F(CastAppWayland, TheRemoteDesktopDialogsAnswerPutsTheWindowBackInTheTaskBar) {
  peer->setChannelHandler(Channel::Control, FramedChannelHandler::control());
  startApp();
  connect();
  clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer->waitForRequests("MODERATOR_CONTROL", 1, 20s));
  ASSERT_TRUE(wl::answerShareDialog(*input, artifact("wayland-app-remote-share")));
  ASSERT_TRUE(peer->waitForRequests("PLAY", 1, 20s));
  ASSERT_TRUE(waitFor([&] { return wl::picturesIn(peer->bytes(Channel::Media)) >= 3; }, 20s)) << "no picture";
  ASSERT_TRUE(waitFor([&] { return !shownAtWindowManager(); }, 20s)) << "the cast leaves the window up";
  ASSERT_TRUE(waitFor([&] { return peer->openConnectionCount(Channel::Control) > 0; }, 10s));

  const uint16_t rx = 0x4000, ry = 0x4000;
  ASSERT_TRUE(peer->push(Channel::Control, pointerMessage(0, rx, ry)));
  ASSERT_TRUE(peer->push(Channel::Control, pointerMessage(1, rx, ry)));
  ASSERT_TRUE(wl::dialogShows(*input, 20s)) << "the remote-desktop dialog did not come";
  x->activate(main.id);
  ASSERT_TRUE(waitFor([&] { return shownAtWindowManager(); }, 10s)) << "not back: " << windowManagerState();
  // The user turns to the dialog (its title), which the window's activation left behind the focus.
  std::optional<wl::DialogBox> box;
  ASSERT_TRUE(waitFor([&] {
    auto f = input->screenshot();
    return f && (box = wl::findDialog(*f, input->ignoredArea())).has_value();
  }, 10s));
  ASSERT_TRUE(input->click(box->x + box->width / 2, box->y + 12));
  ASSERT_TRUE(wl::answerRemoteDesktopDialog(*input, true, artifact("wayland-app-remote")));
  EXPECT_TRUE(waitFor([&] { return !shownAtWindowManager(); }, 10s))
      << "the window stays on the desktop after the answer: " << windowManagerState();
  // And it stays there while the cast goes on.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until && !HasFailure()) {
    EXPECT_FALSE(shownAtWindowManager()) << "the window came back: " << windowManagerState();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(peer->requests("BYE").empty()) << "the cast ended";
  app->stop(10s);
  EXPECT_NE(appLog().find("the window the dialog brought back goes back to the task bar"), std::string::npos);
}

// The window closed while the share dialog is up (no status item to bring it back on this
// desktop): the dialog goes, nothing is cast and the receiver's grant is given back.
TEST_F(CastAppWayland, ClosingTheWindowWhileTheShareDialogIsUpEndsTheRequest) {
  startApp();
  connect();
  clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer->waitForRequests("MODERATOR_CONTROL", 1, 20s));
  ASSERT_TRUE(wl::dialogShows(*input, 20s)) << "the share dialog did not come";
  x->closeWindow(main.id);
  ASSERT_TRUE(waitFor([&] { return !wl::dialogShows(*input, 200ms); }, 10s)) << "the dialog stays on its own";
  ASSERT_TRUE(peer->waitForRequests("BYE", 1, 10s)) << "the receiver still holds the grant";
  // Nothing comes of it later either.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(peer->requests("ANNOUNCE").empty());
  EXPECT_TRUE(peer->requests("PLAY").empty());
  EXPECT_EQ(peer->connectionCount(Channel::Media), 0);
  EXPECT_TRUE(peer->requests("TEARDOWN").empty()) << "the session stays open";
  app->stop(10s);
  EXPECT_NE(appLog().find("the window was closed while the desktop asked what to share"), std::string::npos);
}

}  // namespace
}  // namespace pivra::test
