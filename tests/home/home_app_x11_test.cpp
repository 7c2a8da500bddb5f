// The program itself on an X server of its own, driven through XTEST as a user would, with the
// scripted receiver in this process on loopback: a typed address opens the session and the
// connected screen, its disconnect button and the receiver's end take it away, and the
// receiver's refusals show the toast, the alert and the code-entry overlay. What the window
// shows is read back from the X server; screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <QDir>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Utils/NetService/CastingCode.h"
#include "home/pivracast_app.h"
#include "home/silent_listener.h"
#include "home/x11_driver.h"
#include "platform/defaults/defaults.h"
#include "support/child_process.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "views/core/LocalizedString.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using receiver::Answer;
using receiver::Bytes;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

constexpr int kWidth = 691, kHeight = 520;
// A point of the address field that the connected screen's background covers (between its
// first two tiles) and no text reaches.
constexpr int kFieldX = 240, kFieldY = 110;
// The field's clear button and the Connect button beside it.
constexpr int kClearX = 459, kConnectX = 519;

class HomeAppX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    dir = fs::temp_directory_path() / ("pivra-home-x11-" + std::to_string(::getpid()));
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "config");
    // A runtime folder of its own: with the run's, it would hand over to another test's program.
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    // The version check at start asks a closed loopback port, never the real service.
    {
      defaults::Defaults settings(dir / "config" / "pivracast" / "defaults.json");
      settings.setString("updateServiceURL", "https://127.0.0.1:9");
      settings.synchronize();
    }
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    // No sound server and no session bus: nothing of the test machine's own is touched.
    app = std::make_unique<ChildProcess>(
        std::vector<std::string>{PIVRACAST_BINARY},
        std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "XDG_STATE_HOME=" + (dir / "state").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                 "PULSE_SERVER=unix:/nonexistent/pivra-pulse",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pivra-bus"});
    pid = app->pid();
    std::optional<TopWindow> found;
    ASSERT_TRUE(waitFor([&] {
      found = x.find(pid, [](auto& w) { return w.name == "Pivra Cast" && w.width == kWidth && w.height == kHeight; });
      return found.has_value();
    })) << "no home window";
    main = *found;
    // The permission window (the microphone is missing here) lies in front: close it.
    if (waitFor([&] { return permissionWindow().has_value(); }, 20s)) {
      x.closeWindow(permissionWindow()->id);
      ASSERT_TRUE(waitFor([&] { return !permissionWindow().has_value(); }));
    }
    ASSERT_TRUE(waitFor([&] { return fieldShown(); })) << "the home window never showed its field";
  }
  void TearDown() override {
    if (app) {
      EXPECT_EQ(app->stop(10s), 0);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::optional<TopWindow> permissionWindow() {
    return x.find(pid, [](auto& w) { return w.width == 632 && w.height == 477; });
  }
  std::optional<TopWindow> alertWindow() {
    return x.find(pid, [](auto& w) {
      return !(w.width == kWidth && w.height == kHeight) && !(w.width == 632 && w.height == 477) && w.width > 100;
    });
  }
  QColor pixel(int px, int py) {
    const QImage shot = x.grab(main);
    return shot.isNull() ? QColor() : shot.pixelColor(px, py);
  }
  void screenshot(const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(x.grab(main).save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  bool fieldShown() { return near(pixel(kFieldX, kFieldY), 255, 255, 255, 2); }
  // The connected screen's grey where the field was, and the receiver's name in blue.
  bool connectedScreenShown() {
    const QImage shot = x.grab(main);
    if (shot.isNull() || !near(shot.pixelColor(kFieldX, kFieldY), 241, 243, 245, 2)) return false;
    for (int py = 55; py < 85; ++py)
      for (int px = 345; px < 660; ++px)
        if (near(shot.pixelColor(px, py), 55, 114, 251, 30)) return true;
    return false;
  }
  // The window's lower left corner darkened: an overlay dims the window.
  bool dimmed() { return pixel(8, kHeight - 8).lightness() < 225; }
  bool codeEntryShown() { return dimmed() && near(pixel(180, 340), 255, 255, 255, 2); }
  // The toast: a dark box across the middle.
  bool toastShown() { return showsToast(x.grab(main)); }
  void clickAt(int px, int py) { x.click(main.x + px, main.y + py); }
  void enterInField(const std::string& text) {
    clickAt(kFieldX, kFieldY + 13);
    x.type(text);
    x.pressReturn();
  }
  void clickDisconnect() { clickAt(575, kHeight - 36); }
  // Connect's fill (its top-left, clear of its title): the full accent blue when enabled, the
  // pale one when not (alpha 0.4, at the disabled button's half opacity, over the grey);
  // nullopt for anything else, the colours the fade passes through among them.
  std::optional<bool> connectLooksEnabled() {
    const QColor c = pixel(kConnectX - 27, kFieldY - 2);
    if (near(c, 55, 114, 251, 8)) return true;
    if (near(c, 204, 217, 246, 8)) return false;
    return std::nullopt;
  }
  bool pushState(uint8_t status) {
    // The greeting the RTCP channel opened with is the session's SSRC.
    const Bytes g = rtcpPeer->greeting(peer.connectionCount(Channel::Rtcp));
    if (g.size() != 4) return false;
    return peer.push(Channel::Rtcp, Bytes{g[0], g[1], g[2], g[3], 0, status, 0, 0, 0, 0, 0, 0, 0, 0});
  }

  X11Driver x;
  fs::path dir;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<ChildProcess> app;
  int pid = 0;
  TopWindow main;
};

TEST_F(HomeAppX11, ATypedAddressConnectsAndBothEndsOfTheSessionBringTheFieldBack) {
  screenshot("app_home_window_empty");
  enterInField(peer.address());
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown() && !dimmed(); })) << "no connected screen";
  screenshot("app_connected_screen");

  clickDisconnect();
  ASSERT_TRUE(peer.waitForRequests("TEARDOWN", 1));
  ASSERT_TRUE(waitFor([&] { return fieldShown(); })) << "the field did not come back";

  // Again; this time the receiver ends the session with a state packet.
  enterInField(peer.address());
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); }));
  ASSERT_TRUE(waitFor([&] { return peer.connectionCount(Channel::Rtcp) >= 2 && rtcpPeer->greeting(2).size() == 4; }));
  const size_t teardowns = peer.requests("TEARDOWN").size();
  ASSERT_TRUE(pushState(0));
  ASSERT_TRUE(waitFor([&] { return fieldShown(); })) << "the screen stayed after the receiver's end";
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(peer.requests("TEARDOWN").size(), teardowns + 1) << "none beyond the session manager's own";
  EXPECT_FALSE(alertWindow().has_value());
}

TEST_F(HomeAppX11, TheLoadingOverlayCoversTheWindowUntilTheConnectEnds) {
  // The overlay stays until the session channel is connected, on loopback a matter of
  // milliseconds: a receiver that takes no connection shows it until the connect gives up.
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  enterInField(silent.address());
  ASSERT_TRUE(waitFor([&] { return dimmed(); }, 20s)) << "no loading overlay while connecting";
  screenshot("app_loading_overlay");
  std::optional<TopWindow> alert;
  ASSERT_TRUE(waitFor([&] { return (alert = alertWindow()).has_value(); }, 15s)) << "no alert after the time-out";
  EXPECT_TRUE(waitFor([&] { return !dimmed(); }, 20s)) << "the overlay stayed after the failed connect";
  x.closeWindow(alert->id);
}

TEST_F(HomeAppX11, RefusalsShowTheToastOrAskForTheCodeAndACodeConnects) {
  peer.answerNext("OPTIONS", Answer::busy());
  enterInField(peer.address());
  ASSERT_TRUE(waitFor([&] { return toastShown(); }, 20s)) << "no toast for a busy receiver";
  EXPECT_FALSE(alertWindow().has_value());
  ASSERT_TRUE(waitFor([&] { return !toastShown(); }, 20s)) << "the toast stayed";

  // A code wanted after a typed address: the code-entry card is the answer; no alert of an
  // error lies in front of it (it would come in the same step as the card).
  peer.answerNext("OPTIONS", Answer::codeWrong());
  x.pressReturn();  // the field still holds the address
  ASSERT_TRUE(waitFor([&] { return codeEntryShown(); })) << "no code-entry overlay";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(alertWindow().has_value()) << "an alert for a code the receiver only asked for";
  // The overlay's field, in the middle of its card.
  clickAt(kWidth / 2, kHeight / 2 - 11);
  x.type("abcd1234");
  screenshot("app_code_entry_overlay");
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 3));
  EXPECT_EQ(peer.requests("OPTIONS")[2].header("Code"), std::optional<std::string>("ABCD1234"));
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); })) << "the code did not connect";

  clickDisconnect();
  ASSERT_TRUE(waitFor([&] { return fieldShown(); }));
  // The eight-letter code of the receiver's address.
  const std::string code = castingcode::code8ForAddress(peer.address()).value();
  enterInField(code);
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 4));
  EXPECT_EQ(peer.requests("OPTIONS")[3].header("Code"), std::optional<std::string>(code));
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); })) << "the typed code did not connect";
}

TEST_F(HomeAppX11, AWrongCodeIsSaidAndConnectIsEnabledOnlyWithText) {
  // A typed code the receiver refuses: the alert says the code was wrong, the field is emptied
  // and Connect, with nothing to connect to, is pale and takes no click.
  peer.answerNext("OPTIONS", Answer::codeWrong());
  enterInField(castingcode::code8ForAddress(peer.address()).value());
  std::optional<TopWindow> alert;
  ASSERT_TRUE(waitFor([&] { return (alert = alertWindow()).has_value(); })) << "no alert";
  x.closeWindow(alert->id);
  ASSERT_TRUE(waitFor([&] { return !alertWindow().has_value(); }));
  if (!waitFor([&] { return connectLooksEnabled() == std::optional<bool>(false); })) {
    screenshot("app_wrong_code_connect");
    const QColor c = pixel(kConnectX - 27, kFieldY - 2);
    ADD_FAILURE() << "Connect looks enabled over the emptied field: " << c.red() << "," << c.green() << ","
                  << c.blue();
  }

  // Text typed, then the clear button: Connect follows the field.
  clickAt(kFieldX, kFieldY + 13);
  x.type("12");
  ASSERT_TRUE(waitFor([&] { return connectLooksEnabled() == std::optional<bool>(true); })) << "Connect stays pale";
  clickAt(kClearX, kFieldY + 13);
  ASSERT_TRUE(waitFor([&] { return connectLooksEnabled() == std::optional<bool>(false); }))
      << "after the clear button Connect still looks enabled";
  const size_t options = peer.requests("OPTIONS").size();
  clickAt(kConnectX, kFieldY + 13);
  x.pressReturn();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(peer.requests("OPTIONS").size(), options);
  EXPECT_FALSE(alertWindow().has_value());

  ASSERT_EQ(app->stop(10s), 0);
  const std::string log = logFilesUnder(dir / "state");
  EXPECT_NE(log.find("alert: " + views::LocalizedString("castCodeWrong")), std::string::npos)
      << "the alert did not say the code was wrong";
  EXPECT_EQ(log.find("alert: " + views::LocalizedString("connect_error_tips")), std::string::npos);
}

}  // namespace
}  // namespace pivra::test
