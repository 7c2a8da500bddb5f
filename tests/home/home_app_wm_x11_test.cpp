// What the screens say is what the session is, checked on the real pivracast under a real window
// manager (openbox on an X server of the test's own) against the scripted receiver, typed and
// clicked through XTEST:
//   - keys typed while the connected or the casting screen covers the home window reach none of
//     its fields (no clear button drawn over the screen, Enter opens no second session); the
//     focus comes back to the address field when the home window is shown again;
//   - when the receiver is lost, the reconnecting overlay says so with its cancel, and one click
//     on it ends the session and its screens (a cast's too): the home window is back, with no
//     connected screen left.
// Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <memory>
#include <string>
#include <thread>

#include "home/pivracast_app.h"
#include "platform/defaults/defaults.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

constexpr int kWidth = PivracastApp::kWidth, kHeight = PivracastApp::kHeight;
// The receiver's SSRC (1122334455), which opens each of its state packets.
const receiver::Bytes kSsrc{0x42, 0xE5, 0x76, 0xF7};
constexpr uint8_t kStatusCast = 2;
// The address field, and a point of it that the connected screen's grey covers.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
// Where the field's clear button shows (its right end), between the connected screen's second
// and third tiles.
const QRect kClearButton(444, 108, 30, 30);

class HomeScreensUnderWm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    PivracastAppOptions o;
    o.settings = [](const fs::path& file) {
      defaults::Defaults settings(file);
      settings.setString("updateServiceURL", "https://127.0.0.1:9");
      // The receiver's cast starts are accepted at once.
      settings.setString("castInviteMode", "1");
      settings.synchronize();
    };
    app = std::make_unique<PivracastApp>(x, std::move(o));
    ASSERT_TRUE(app->started()) << "no home window";
    home = app->mainWindow().id;
    ASSERT_TRUE(waitFor([&] { return normalAndActive(); })) << "the home window is not in front at the start";
    ASSERT_TRUE(waitFor([&] { return fieldShown(); }));
  }
  void TearDown() override {
    if (app && app->running()) EXPECT_EQ(app->stop(), 0);
    if (HasFailure() && app) std::printf("---- the program's log ----\n%s\n", app->log().c_str());
  }

  bool normalAndActive() {
    return x.shownNormally(home) && x.activeWindow() == home && x.find(0, [&](const TopWindow& t) { return t.id == home; });
  }
  // The home window's content as the screen shows it (covered or hidden parts show as such).
  QImage onScreen() {
    auto w = x.find(0, [&](const TopWindow& t) { return t.id == home; });
    if (!w) return {};
    const QImage screen = x.grabScreen();
    return screen.isNull() ? QImage() : screen.copy(w->x, w->y, kWidth, kHeight);
  }
  QColor onScreen(int px, int py) {
    const QImage shot = onScreen();
    return shot.isNull() ? QColor() : shot.pixelColor(px, py);
  }
  bool fieldShown() { return near(onScreen(kFieldX, kFieldBlankY), 255, 255, 255, 2); }
  bool connectedScreenShown() {
    return near(onScreen(kFieldX, kFieldBlankY), 241, 243, 245, 2) && near(onScreen(135, 185), 255, 255, 255, 2);
  }
  // The casting screen: its source control's white box where the connected screen is grey, and
  // no tile.
  bool castingScreenShown() {
    return near(onScreen(350, 301), 255, 255, 255, 2) && near(onScreen(135, 185), 241, 243, 245, 2);
  }
  bool dimmed() { return onScreen(8, kHeight - 8).lightness() < 225; }
  void screenshot(const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(onScreen().save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  // The address typed into the field, as a user does.
  void connect() {
    const size_t options = peer.requests("OPTIONS").size();
    app->clickAt(kFieldX, kFieldY);
    x.type(peer.address());
    x.pressReturn();
    ASSERT_TRUE(peer.waitForRequests("OPTIONS", options + 1, 10s));
    ASSERT_TRUE(waitFor([&] { return connectedScreenShown() && !dimmed(); })) << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(peer.connectionCount(Channel::Rtcp)).empty(); }))
        << "the RTCP channel never spoke";
  }
  bool pushStatus(uint8_t status) {
    return peer.push(Channel::Rtcp, receiver::Bytes{kSsrc[0], kSsrc[1], kSsrc[2], kSsrc[3], 1, status, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  // The receiver starts a desktop cast; the home window goes to the task bar and is brought
  // back, as a user does, showing the casting screen.
  void castShownByTheReceiversStart() {
    const size_t plays = peer.requests("PLAY").size();
    ASSERT_TRUE(pushStatus(kStatusCast));
    ASSERT_TRUE(peer.waitForRequests("PLAY", plays + 1, 15s)) << "no cast";
    ASSERT_TRUE(waitFor([&] { return x.minimised(home); })) << "the cast's start leaves the window up";
    x.activate(home);
    ASSERT_TRUE(waitFor([&] { return normalAndActive() && castingScreenShown() && !dimmed(); }))
        << "the casting screen is not shown: " << x.describeWmState(home);
  }
  // Types an address and Enter where no field is shown: nothing of the home window may take it.
  void typeOverTheScreen(const char* screen) {
    SCOPED_TRACE(screen);
    const QImage before = onScreen().copy(kClearButton);
    const size_t options = peer.requests("OPTIONS").size();
    const int sessions = peer.connectionCount(Channel::Session);
    // The receiver's own address: a second session would reach it.
    x.type(peer.address());
    // The clear button would come with the first key the field took.
    std::this_thread::sleep_for(500ms);
    const QImage after = onScreen().copy(kClearButton);
    if (after != before) {
      QDir().mkpath(ARTIFACT_DIR);
      onScreen().save(QString("%1/wm_keys_reached_the_field.png").arg(ARTIFACT_DIR));
    }
    EXPECT_TRUE(after == before) << "the field's clear button shows over the " << screen;
    x.pressReturn();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(peer.requests("OPTIONS").size(), options) << "Enter on the " << screen << " connected again";
    EXPECT_EQ(peer.connectionCount(Channel::Session), sessions);
  }
  // A receiver gone from the network: its session connection reset and no new one taken.
  void receiverGone() {
    peer.stopListening(Channel::Session);
    peer.reset(Channel::Session);
  }
  // The reconnecting overlay: the window dimmed and, below the turning image, the dark line of
  // its text and the blue one of its cancel.
  bool reconnectingOverlayShown() {
    const QImage shot = onScreen();
    if (shot.isNull() || shot.pixelColor(8, kHeight - 8).lightness() >= 225) return false;
    bool ink = false, blue = false;
    for (int py = kHeight / 2 + 20; py < kHeight / 2 + 70; ++py)
      for (int px = kWidth / 2 - 150; px < kWidth / 2 + 150; ++px) {
        const QColor c = shot.pixelColor(px, py);
        ink = ink || c.lightness() < 110;
        blue = blue || near(c, 55, 114, 251, 40);
      }
    return ink && blue;
  }

  X11Driver x;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
  xcb_window_t home = 0;
};

TEST_F(HomeScreensUnderWm, KeysTypedOverTheConnectedAndCastingScreensReachNoHomeField) {
  connect();
  // The pointer still lies where the field was; nothing is clicked.
  typeOverTheScreen("connected screen");
  screenshot("wm_keys_over_connected_screen");

  castShownByTheReceiversStart();
  // Nothing of the home window lies over the casting screen there (a clear button raised by
  // keys typed earlier would).
  const QImage area = onScreen().copy(kClearButton);
  bool plain = true;
  for (int py = 0; py < area.height(); ++py)
    for (int px = 0; px < area.width(); ++px) plain = plain && near(area.pixelColor(px, py), 241, 243, 245, 2);
  EXPECT_TRUE(plain) << "the field's clear button shows over the casting screen";
  typeOverTheScreen("casting screen");
  screenshot("wm_keys_over_casting_screen");

  // The receiver ends the session: the field is back, with the keys.
  ASSERT_TRUE(pushStatus(0));
  ASSERT_TRUE(waitFor([&] { return fieldShown() && normalAndActive(); })) << x.describeWmState(home);
  const size_t options = peer.requests("OPTIONS").size();
  x.type(peer.address());
  x.pressReturn();
  EXPECT_TRUE(peer.waitForRequests("OPTIONS", options + 1, 10s)) << "the field did not get the focus back";
  EXPECT_TRUE(waitFor([&] { return connectedScreenShown(); }));
  app->stop();
  const std::string log = app->log();
  size_t connects = 0;
  for (size_t at = log.find("connecting to "); at != std::string::npos; at = log.find("connecting to ", at + 1)) ++connects;
  EXPECT_EQ(connects, 2u) << "one connect per typed address in the field";
}

TEST_F(HomeScreensUnderWm, OneClickOnTheReconnectingOverlayGetsHomeFromTheConnectedOrCastingScreen) {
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
    if (row.cast) castShownByTheReceiversStart();
    const size_t moderator = peer.requests("MODERATOR_CONTROL").size();
    receiverGone();
    ASSERT_TRUE(waitFor([&] { return reconnectingOverlayShown(); }, 25s)) << "no reconnecting overlay with its text";
    screenshot(row.shot);
    // One click, on the overlay where the connected screen's disconnect button lies beneath.
    app->clickAt(575, kHeight - 36);
    ASSERT_TRUE(waitFor([&] { return fieldShown() && !dimmed(); }, 10s)) << "one click did not get home";
    EXPECT_TRUE(waitFor([&] { return normalAndActive(); })) << x.describeWmState(home);
    // Nothing of the ended session stays: no screen, no error for the user's own choice, and
    // a click where a tile was sends the receiver nothing.
    app->clickAt(135, 185);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fieldShown());
    EXPECT_FALSE(app->otherWindow().has_value()) << "an alert for a cancel the user chose";
    EXPECT_EQ(peer.requests("MODERATOR_CONTROL").size(), moderator);
    if (row.cast) EXPECT_EQ(peer.openConnectionCount(Channel::Media), 0) << "the cast goes on";
  }
}

}  // namespace
}  // namespace pivra::test
