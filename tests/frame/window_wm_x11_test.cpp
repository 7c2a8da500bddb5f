// The program's window is never lost, checked on the real pivracast under a real window
// manager (openbox on an X server of the test's own) against the scripted receiver, from what
// the window manager keeps (WM_STATE, _NET_WM_STATE, _NET_ACTIVE_WINDOW) and from screenshots
// of the whole screen: a cast minimises the window and its end brings it back, active; the
// reverse window closed by the user or by the receiver gives the home window back; an
// invitation that must be answered during a cast comes to the front with its overlay; a second
// start hands over (exit 0, the settings untouched) and the first's window comes to the front,
// from the task bar or closed; Ctrl+Q quits with one TEARDOWN. What the screens say is what
// the session is: keys typed while the connected or the casting screen covers the home window
// reach none of its fields (no clear button drawn over the screen, Enter opens no second
// session) and come back to the address field with the home window; when the receiver is
// lost, the reconnecting overlay says so with its cancel, and one click on it ends the session
// and its screens (a cast's too). Screenshots go to artifacts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "home/pivracast_app.h"
#include "platform/defaults/defaults.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using receiver::Answer;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
using WmState = X11Driver::WmState;

// The receiver's SSRC (1122334455), which opens each of its state packets.
const receiver::Bytes kSsrc{0x42, 0xE5, 0x76, 0xF7};
constexpr uint8_t kStatusSessionEnd = 0, kStatusEnd = 1, kStatusCast = 2, kStatusReverse = 3;
// Window points: the address field; a point the connected screen covers (grey) and the home
// window leaves white.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
// Where the field's clear button shows (its right end), between the connected screen's second
// and third tiles.
const QRect kClearButton(444, 108, 30, 30);
constexpr uint32_t kControlL = 0xffe3;

// Every file of a folder with its bytes, its inode and its modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + " " + s.str();
  }
  return out;
}

class WindowUnderWm : public ::testing::Test {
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

  // The program with its settings: the version check asks a closed loopback port, and the
  // receiver's invitations are accepted at once ("1") or asked ("0").
  void start(const std::string& inviteMode = "1", fs::path runtimeDir = {}, std::vector<std::string> env = {}) {
    PivracastAppOptions o;
    o.runtimeDir = std::move(runtimeDir);
    o.env = std::move(env);
    o.settings = [inviteMode](const fs::path& file) {
      defaults::Defaults settings(file);
      settings.setString("updateServiceURL", "https://127.0.0.1:9");
      settings.setString("castInviteMode", inviteMode);
      settings.synchronize();
    };
    app = std::make_unique<PivracastApp>(x, std::move(o));
    ASSERT_TRUE(app->started()) << "no home window";
    home = app->mainWindow().id;
    ASSERT_TRUE(waitFor([&] { return normalAndActive(home); })) << "the home window is not in front at the start";
  }
  void connect() {
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }));
    const size_t options = peer.requests("OPTIONS").size();
    app->clickAt(kFieldX, kFieldY);
    x.type(peer.address());
    x.pressReturn();
    ASSERT_TRUE(peer.waitForRequests("OPTIONS", options + 1, 10s));
    ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); })) << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(peer.connectionCount(Channel::Rtcp)).empty(); }))
        << "the RTCP channel never spoke";
  }
  // The receiver's state packet (asking for an echo, so it is never taken for one of ours).
  bool pushStatus(uint8_t status) {
    return peer.push(Channel::Rtcp, receiver::Bytes{kSsrc[0], kSsrc[1], kSsrc[2], kSsrc[3], 1, status, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  // The receiver starts a desktop cast (accepted at once with "castInviteMode" "1").
  void castStartedByTheReceiver() {
    const size_t plays = peer.requests("PLAY").size();
    ASSERT_TRUE(pushStatus(kStatusCast));
    ASSERT_TRUE(peer.waitForRequests("PLAY", plays + 1, 15s)) << "no cast";
    ASSERT_TRUE(waitFor([&] { return minimised(home); })) << "the cast's start leaves the window up";
  }

  // ---- what the window manager keeps ----------------------------------------------------------
  bool normalAndActive(xcb_window_t w) {
    return x.shownNormally(w) && x.activeWindow() == w && viewable(w);
  }
  bool minimised(xcb_window_t w) {
    return x.minimised(w) && !viewable(w);
  }
  bool viewable(xcb_window_t w) {
    return x.find(0, [w](const TopWindow& t) { return t.id == w; }).has_value();
  }
  // The receiver starts reverse casting: its window, once it is in front.
  std::optional<TopWindow> reverseStartedByTheReceiver() {
    std::optional<TopWindow> reverse;
    EXPECT_TRUE(pushStatus(kStatusReverse));
    EXPECT_TRUE(waitFor([&] {
      reverse = reverseWindow();
      return reverse && normalAndActive(reverse->id);
    })) << "no reverse window in front";
    return reverse;
  }
  // The reverse window: the program's other window of a picture's size.
  std::optional<TopWindow> reverseWindow() {
    return x.find(app->pid(), [&](const TopWindow& t) { return t.id != home && t.width == 800 && t.height > 600; });
  }
  // The home window's content as the screen shows it (so covered or hidden parts show as such).
  QColor onScreen(int px, int py) {
    auto w = x.find(0, [&](const TopWindow& t) { return t.id == home; });
    if (!w) return {};
    const QImage screen = x.grabScreen();
    return screen.isNull() ? QColor() : screen.pixelColor(w->x + px, w->y + py);
  }
  bool connectedScreenShown() { return near(onScreen(kFieldX, kFieldBlankY), 241, 243, 245, 2); }
  // The whole of the home window as the screen shows it.
  QImage homeOnScreen() {
    auto w = x.find(0, [&](const TopWindow& t) { return t.id == home; });
    const QImage screen = w ? x.grabScreen() : QImage();
    return screen.isNull() ? QImage() : screen.copy(w->x, w->y, PivracastApp::kWidth, PivracastApp::kHeight);
  }
  bool fieldShown() { return near(onScreen(kFieldX, kFieldBlankY), 255, 255, 255, 2); }
  bool dimmed() { return onScreen(8, PivracastApp::kHeight - 8).lightness() < 225; }
  // The casting screen: its source control's white box where the connected screen is grey, and
  // no tile.
  bool castingScreenShown() {
    return near(onScreen(350, 301), 255, 255, 255, 2) && near(onScreen(135, 185), 241, 243, 245, 2);
  }
  // The home window, from the task bar where a cast put it, showing the casting screen.
  void castScreenBroughtBack() {
    x.activate(home);
    ASSERT_TRUE(waitFor([&] { return normalAndActive(home) && castingScreenShown() && !dimmed(); }))
        << "the casting screen is not shown: " << x.describeWmState(home);
  }
  void typeOverTheScreen(const char* screen);
  bool reconnectingOverlayShown();
  void screenshot(const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(x.grabScreen().save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  // This sender's answers to the receiver's moderator (sender=1), their "controltype" values.
  std::vector<std::string> answersSent() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests("MODERATOR_CONTROL"))
      if (r.header("sender") == std::optional<std::string>("1")) out.push_back(r.header("controltype").value_or("?"));
    return out;
  }

  void quitWithCtrlQ(xcb_window_t front);

  X11Driver x;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
  xcb_window_t home = 0;
};

TEST_F(WindowUnderWm, ACastMinimisesTheWindowAndItsEndBringsItBackActive) {
  start();
  connect();
  castStartedByTheReceiver();
  EXPECT_FALSE(connectedScreenShown()) << "nothing of the program is on the screen";
  screenshot("wm_cast_running_window_minimised");

  ASSERT_TRUE(pushStatus(kStatusEnd));
  ASSERT_TRUE(waitFor([&] { return normalAndActive(home); }))
      << "the cast's end leaves the window in the task bar: " << x.describeWmState(home);
  EXPECT_TRUE(waitFor([&] { return connectedScreenShown(); })) << "the connected screen is not on the screen";
  screenshot("wm_cast_ended_window_back");
}

TEST_F(WindowUnderWm, TheReverseWindowClosedByTheUserOrTheReceiverGivesTheHomeWindowBack) {
  start();
  connect();
  // Reverse casting started during a cast: the cast gives way, the home window hides.
  castStartedByTheReceiver();
  struct Row {
    const char* closedBy;
    const char* screenshot;
  };
  // The receiver first: each start must change the receiver's status (cast, reverse, end,
  // reverse).
  for (const Row& row : {Row{"the receiver", "wm_reverse_closed_by_receiver_home_back"},
                         Row{"the user", "wm_reverse_closed_by_user_home_back"}}) {
    SCOPED_TRACE(row.closedBy);
    const size_t byes = peer.requests("BYE").size();
    const std::optional<TopWindow> reverse = reverseStartedByTheReceiver();
    ASSERT_TRUE(reverse);
    EXPECT_TRUE(waitFor([&] { return !viewable(home); })) << "the home window stays beside the reverse window";
    if (std::string(row.closedBy) == "the user") {
      screenshot("wm_reverse_window");
      x.closeWindow(reverse->id);
      ASSERT_TRUE(peer.waitForRequests("BYE", byes + 1, 10s)) << "closing it does not end the reverse cast";
    } else {
      ASSERT_TRUE(pushStatus(kStatusEnd));
    }
    ASSERT_TRUE(waitFor([&] { return !reverseWindow().has_value(); })) << "the reverse window stays";
    ASSERT_TRUE(waitFor([&] { return normalAndActive(home); }))
        << "the home window is not back in front: " << x.describeWmState(home);
    EXPECT_TRUE(waitFor([&] { return connectedScreenShown(); }));
    screenshot(row.screenshot);
  }
}

TEST_F(WindowUnderWm, AnInvitationToAnswerDuringACastComesToTheFrontWithItsOverlay) {
  start("0");
  connect();
  // The user casts: the first tile (the desktop), found as the first white of the screen.
  const QImage shot = app->grab();
  ASSERT_FALSE(shot.isNull());
  std::optional<QPoint> tile;
  for (int py = kFieldBlankY; py < shot.height() / 2 && !tile; ++py)
    for (int px = 0; px < shot.width() && !tile; ++px)
      if (near(shot.pixelColor(px, py), 255, 255, 255, 1)) tile = QPoint(px, py);
  ASSERT_TRUE(tile) << "no tile on the connected screen";
  app->clickAt(tile->x() + 60, tile->y() + 50);
  ASSERT_TRUE(peer.waitForRequests("PLAY", 1, 15s)) << "the tile started no cast";
  ASSERT_TRUE(waitFor([&] { return minimised(home); }));

  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return answersSent().size() >= 1; }));
  EXPECT_EQ(answersSent(), std::vector<std::string>{"2"}) << "the user is being asked";
  ASSERT_TRUE(waitFor([&] { return normalAndActive(home); }))
      << "the invitation waits in the task bar: " << x.describeWmState(home);
  // The overlay: the window dimmed, its white box in the middle.
  EXPECT_TRUE(waitFor([&] {
    const QColor edge = onScreen(8, PivracastApp::kHeight - 8), middle = onScreen(PivracastApp::kWidth / 2, PivracastApp::kHeight / 2);
    return edge.isValid() && edge.lightness() < 235 && near(middle, 255, 255, 255, 2);
  })) << "no invitation overlay on the screen";
  screenshot("wm_invitation_during_cast_in_front");
}

// A code the receiver refuses after its card asked for it: the alert says so, and once it is
// closed the card is there again, its field empty and taking the keys, while the home field
// keeps the address (Enter there connects to it again); a code typed into the card then
// connects to that address.
TEST_F(WindowUnderWm, AWrongCodeFromTheCardBringsTheCardBackAndKeepsTheAddress) {
  start();
  ASSERT_TRUE(waitFor([&] { return fieldShown(); }));
  // The card: the window dimmed, its white card in the middle.
  auto cardShown = [&] { return dimmed() && near(onScreen(180, 340), 255, 255, 255, 2); };
  // The receiver wants its code, then refuses the first one typed in the card.
  peer.answerNext("OPTIONS", Answer::codeWrong());
  peer.answerNext("OPTIONS", Answer::codeWrong());
  app->clickAt(kFieldX, kFieldY);
  x.type(peer.address());
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1, 10s));
  ASSERT_TRUE(waitFor([&] { return cardShown(); })) << "no card for the code";
  x.type("abcdefgh");
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 2, 10s));
  EXPECT_EQ(peer.requests("OPTIONS")[1].header("Code"), std::optional<std::string>("ABCDEFGH"));
  std::optional<TopWindow> alert;
  ASSERT_TRUE(waitFor([&] { return (alert = app->otherWindow()).has_value(); })) << "the wrong code is not said";
  screenshot("wm_wrong_code_alert");
  x.closeWindow(alert->id);
  ASSERT_TRUE(waitFor([&] { return !app->otherWindow().has_value(); }));
  ASSERT_TRUE(waitFor([&] { return cardShown(); })) << "the card did not come back";
  screenshot("wm_wrong_code_card_again");

  // The card's field is empty and has the keys: what is typed now is the whole code sent.
  peer.answerNext("OPTIONS", Answer::codeWrong());
  x.type("qwertyui");
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 3, 10s)) << "the card took no keys";
  EXPECT_EQ(peer.requests("OPTIONS")[2].header("Code"), std::optional<std::string>("QWERTYUI"));
  std::optional<TopWindow> second;
  ASSERT_TRUE(waitFor([&] { return (second = app->otherWindow()).has_value(); }));
  x.closeWindow(second->id);
  ASSERT_TRUE(waitFor([&] { return !app->otherWindow().has_value() && cardShown(); }));

  // Closed, the card leaves the home field as it was: Enter there connects to the address. Its
  // close button lies 22 in from the card's top right corner (the card's edges found from the
  // white below its Connect button).
  const QImage shot = homeOnScreen();
  ASSERT_FALSE(shot.isNull());
  const int below = 340;
  int right = PivracastApp::kWidth / 2, top = below;
  while (right + 1 < shot.width() && near(shot.pixelColor(right + 1, below), 255, 255, 255, 2)) ++right;
  while (top > 0 && near(shot.pixelColor(right - 3, top - 1), 255, 255, 255, 2)) --top;
  app->clickAt(right - 22, top + 22);
  ASSERT_TRUE(waitFor([&] { return !dimmed(); })) << "the card's close button did not close it";
  app->clickAt(kFieldX, kFieldY);
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 4, 10s)) << "the home field no longer holds the address";
  EXPECT_EQ(peer.requests("OPTIONS")[3].header("Code"), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); })) << "the address did not connect";
}

// Types an address and Enter where no field is shown: nothing of the home window may take it.
void WindowUnderWm::typeOverTheScreen(const char* screen) {
  SCOPED_TRACE(screen);
  const QImage before = homeOnScreen().copy(kClearButton);
  const size_t options = peer.requests("OPTIONS").size();
  const int sessions = peer.connectionCount(Channel::Session);
  // The receiver's own address: a second session would reach it.
  x.type(peer.address());
  // The clear button would come with the first key the field took.
  std::this_thread::sleep_for(500ms);
  const QImage after = homeOnScreen().copy(kClearButton);
  if (after != before) homeOnScreen().save(QString("%1/wm_keys_reached_the_field.png").arg(ARTIFACT_DIR));
  EXPECT_TRUE(after == before) << "the field's clear button shows over the " << screen;
  x.pressReturn();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(peer.requests("OPTIONS").size(), options) << "Enter on the " << screen << " connected again";
  EXPECT_EQ(peer.connectionCount(Channel::Session), sessions);
}

TEST_F(WindowUnderWm, KeysTypedOverTheConnectedAndCastingScreensReachNoHomeField) {
  start();
  connect();
  // The pointer still lies where the field was; nothing is clicked.
  typeOverTheScreen("connected screen");
  screenshot("wm_keys_over_connected_screen");

  castStartedByTheReceiver();
  castScreenBroughtBack();
  // Nothing of the home window lies over the casting screen there (a clear button raised by
  // keys typed earlier would).
  const QImage area = homeOnScreen().copy(kClearButton);
  bool plain = !area.isNull();
  for (int py = 0; py < area.height(); ++py)
    for (int px = 0; px < area.width(); ++px) plain = plain && near(area.pixelColor(px, py), 241, 243, 245, 2);
  EXPECT_TRUE(plain) << "the field's clear button shows over the casting screen";
  typeOverTheScreen("casting screen");
  screenshot("wm_keys_over_casting_screen");

  // The receiver ends the session: the field is back, with the keys.
  ASSERT_TRUE(pushStatus(kStatusSessionEnd));
  ASSERT_TRUE(waitFor([&] { return fieldShown() && normalAndActive(home); })) << x.describeWmState(home);
  const size_t options = peer.requests("OPTIONS").size();
  x.type(peer.address());
  x.pressReturn();
  EXPECT_TRUE(peer.waitForRequests("OPTIONS", options + 1, 10s)) << "the field did not get the focus back";
  EXPECT_TRUE(waitFor([&] { return connectedScreenShown(); }));
  EXPECT_EQ(app->stop(), 0);
  const std::string log = app->log();
  size_t connects = 0;
  for (size_t at = log.find("connecting to "); at != std::string::npos; at = log.find("connecting to ", at + 1)) ++connects;
  EXPECT_EQ(connects, 2u) << "one connect per typed address in the field";
}

// The reconnecting overlay: the window dimmed and, below the turning image, the dark line of
// its text and the blue one of its cancel.
bool WindowUnderWm::reconnectingOverlayShown() {
  const QImage shot = homeOnScreen();
  const int w = PivracastApp::kWidth, h = PivracastApp::kHeight;
  if (shot.isNull() || shot.pixelColor(8, h - 8).lightness() >= 225) return false;
  bool ink = false, blue = false;
  for (int py = h / 2 + 20; py < h / 2 + 70; ++py)
    for (int px = w / 2 - 150; px < w / 2 + 150; ++px) {
      const QColor c = shot.pixelColor(px, py);
      ink = ink || c.lightness() < 110;
      blue = blue || near(c, 55, 114, 251, 40);
    }
  return ink && blue;
}

TEST_F(WindowUnderWm, OneClickOnTheReconnectingOverlayGetsHomeFromTheConnectedOrCastingScreen) {
  start();
  struct Row {
    const char* screen;
    bool cast;
    const char* shot;
  };
  for (const Row& row : {Row{"connected screen", false, "wm_reconnecting_over_connected_screen"},
                         Row{"casting screen", true, "wm_reconnecting_over_casting_screen"}}) {
    SCOPED_TRACE(row.screen);
    peer.startListening(Channel::Session);
    connect();
    if (row.cast) {
      castStartedByTheReceiver();
      castScreenBroughtBack();
    }
    const size_t moderator = peer.requests("MODERATOR_CONTROL").size();
    // The receiver leaves the network: its session connection reset, no new one taken.
    peer.stopListening(Channel::Session);
    peer.reset(Channel::Session);
    ASSERT_TRUE(waitFor([&] { return reconnectingOverlayShown(); }, 25s)) << "no reconnecting overlay with its text";
    screenshot(row.shot);
    // One click, on the overlay where the connected screen's disconnect button lies beneath.
    app->clickAt(575, PivracastApp::kHeight - 36);
    ASSERT_TRUE(waitFor([&] { return fieldShown() && !dimmed(); }, 10s)) << "one click did not get home";
    EXPECT_TRUE(waitFor([&] { return normalAndActive(home); })) << x.describeWmState(home);
    // Nothing of the ended session stays: no screen, no error for the user's own choice, and
    // a click where a tile was sends the receiver nothing.
    app->clickAt(135, 185);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fieldShown());
    EXPECT_FALSE(app->otherWindow().has_value()) << "an alert for a cancel the user chose";
    EXPECT_EQ(peer.requests("MODERATOR_CONTROL").size(), moderator);
    if (row.cast) {
      EXPECT_EQ(peer.openConnectionCount(Channel::Media), 0) << "the cast goes on";
    }
  }
}

TEST_F(WindowUnderWm, ASecondStartHandsOverAndTheFirstsWindowComesToTheFront) {
  // The two starts share one runtime folder, as a user's do.
  const fs::path runtime = fs::temp_directory_path() / ("pivra-wm-run-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  start("1", runtime);
  const fs::path config = app->settingsFile().parent_path().parent_path();
  ASSERT_TRUE(fs::exists(app->settingsFile()));

  // The second start, with the first's environment: it ends by itself, cleanly, showing no
  // window, and no settings file of the folder changes meanwhile.
  auto secondStart = [&] {
    const auto before = snapshot(config);
    ChildProcess second({PIVRACAST_BINARY}, app->environment());
    bool windowOfItsOwn = false;
    EXPECT_TRUE(waitFor([&] {
      windowOfItsOwn = windowOfItsOwn || x.find(second.pid(), [](const TopWindow&) { return true; }).has_value();
      return !second.running();
    }, 30s)) << "the second start keeps running";
    EXPECT_FALSE(windowOfItsOwn) << "the second start showed a window";
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(snapshot(config), before) << "the second start touched the settings";
  };

  struct Row {
    const char* how;
    const char* screenshot;
  };
  for (const Row& row : {Row{"minimised", "wm_second_start_from_the_task_bar"}, Row{"closed", "wm_second_start_after_close"}}) {
    SCOPED_TRACE(row.how);
    if (std::string(row.how) == "minimised") {
      x.iconify(home);
      ASSERT_TRUE(waitFor([&] { return minimised(home); }));
    } else {
      // Closing the window keeps the program running, with no window and (here) no tray.
      x.closeWindow(home);
      ASSERT_TRUE(waitFor([&] { return !viewable(home) && x.wmState(home) != WmState::Iconic; }));
      ASSERT_TRUE(app->running());
    }
    secondStart();
    ASSERT_TRUE(waitFor([&] {
      // A closed window comes back as a new X window (the toolkit let the old one go).
      if (auto w = x.find(app->pid(), [](const TopWindow& t) {
            return t.name == "Pivra Cast" && t.width == PivracastApp::kWidth && t.height == PivracastApp::kHeight;
          }))
        home = w->id;
      return normalAndActive(home);
    })) << "the first's window is not in front: " << x.describeWmState(home);
    EXPECT_TRUE(waitFor([&] { return near(onScreen(kFieldX, kFieldBlankY), 255, 255, 255, 2); }))
        << "the home window is not on the screen";
    screenshot(row.screenshot);
  }
  EXPECT_EQ(app->stop(), 0);
  app.reset();
  fs::remove_all(runtime);
}

// Ctrl+Q in the window in front: the program ends by itself, cleanly, and the receiver hears
// the session's end once.
void WindowUnderWm::quitWithCtrlQ(xcb_window_t front) {
  ASSERT_TRUE(waitFor([&] { return x.activeWindow() == front; }));
  x.chord({kControlL}, 'q');
  ASSERT_TRUE(waitFor([&] { return !app->running(); }, 30s)) << "Ctrl+Q did not quit";
  EXPECT_EQ(app->stop(), 0);
  app.reset();
  // The program has gone: what the receiver has (or is still reading) is all it will get.
  EXPECT_TRUE(peer.waitForRequests("TEARDOWN", 1, 5s)) << "no TEARDOWN";
  EXPECT_EQ(peer.requests("TEARDOWN").size(), 1u);
}

TEST_F(WindowUnderWm, CtrlQInTheHomeWindowQuitsWithOneTeardown) {
  start();
  connect();
  quitWithCtrlQ(home);
}

TEST_F(WindowUnderWm, CtrlQInTheReverseWindowQuitsWithOneTeardown) {
  start();
  connect();
  const std::optional<TopWindow> reverse = reverseStartedByTheReceiver();
  ASSERT_TRUE(reverse);
  ASSERT_TRUE(peer.waitForRequests("PLAY", 1, 10s));
  quitWithCtrlQ(reverse->id);
  EXPECT_EQ(peer.requests("BYE").size(), 1u) << "the reverse cast ends before the session";
}

// With no session open nothing is waited for at quit: Ctrl+Q ends the program within half a
// second. The checked build's leak scan at exit is left out of the measure (it alone takes
// longer than the program's whole quit).
TEST_F(WindowUnderWm, CtrlQWithNoSessionOpenQuitsWithinHalfASecond) {
  start("1", {}, {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(waitFor([&] { return x.activeWindow() == home; }));
  const auto pressed = std::chrono::steady_clock::now();
  x.chord({kControlL}, 'q');
  ASSERT_TRUE(waitFor([&] { return !app->running(); }, 30s)) << "Ctrl+Q did not quit";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  EXPECT_LT(took.count(), 500) << "the quit took " << took.count() << " ms";
  EXPECT_EQ(app->stop(), 0);
  app.reset();
  EXPECT_TRUE(peer.requests("TEARDOWN").empty());
}

// A cast leaves nothing to wait for at quit either: Ctrl+Q during a cast and after one ends the
// program within half a second, with the one TEARDOWN (the leak scan left out, as above).
TEST_F(WindowUnderWm, CtrlQDuringOrAfterACastQuitsWithinHalfASecond) {
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "during a cast" : "after a cast");
    start("1", {}, {"ASAN_OPTIONS=detect_leaks=0"});
    connect();
    castStartedByTheReceiver();
    castScreenBroughtBack();
    if (!during) {
      ASSERT_TRUE(pushStatus(kStatusEnd));
      ASSERT_TRUE(waitFor([&] { return connectedScreenShown() && normalAndActive(home); }));
    }
    const size_t teardowns = peer.requests("TEARDOWN").size();
    const auto pressed = std::chrono::steady_clock::now();
    x.chord({kControlL}, 'q');
    ASSERT_TRUE(waitFor([&] { return !app->running(); }, 30s)) << "Ctrl+Q did not quit";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    EXPECT_LT(took.count(), 500) << "the quit took " << took.count() << " ms";
    EXPECT_EQ(app->stop(), 0);
    app.reset();
    EXPECT_TRUE(peer.waitForRequests("TEARDOWN", teardowns + 1, 5s));
  }
}

// Shown in Japanese, the program loads Qt's own Japanese texts too (its open panel, its alerts'
// standard buttons), from qt6-translations-l10n, and takes Japanese as Qt's locale under
// LANG=C.UTF-8.
TEST_F(WindowUnderWm, InJapaneseQtsOwnTextsAreJapaneseToo) {
  start("1", {}, {"LANGUAGE=ja", "LANG=C.UTF-8", "LC_ALL="});
  EXPECT_TRUE(waitFor([&] { return app->log().find("Qt's own texts in ja") != std::string::npos; }))
      << app->log();
  // And Qt's locale is Japanese too (a file's kind and date in the open panel), whatever LANG says.
  EXPECT_NE(app->log().find("Qt's locale: ja_JP"), std::string::npos) << app->log();
  EXPECT_EQ(app->stop(), 0);
  app.reset();
}

}  // namespace
}  // namespace pivra::test
