// The program itself on an X server of its own (1920x1080, the most an Xvfb screen started at
// that size can be), driven through XTEST against the scripted receiver in this process, with no
// system bus (so neither NetworkManager nor the mDNS daemon can be reached). What a person meets:
// the no-receiver tips say that receivers cannot be found on this computer; the busy toast sits
// in the middle of the window; after a disconnect the empty address field shows no clear button;
// the extended screen, which cannot fit the framebuffer, fails with a dialog titled "Pivra Cast"
// that gives the reason; and the program writes nothing to the terminal: its lines (the Wi-Fi
// poll's, discovery's) are in its log. Run once in English and once in Japanese; screenshots go
// to the build's artifacts, named after the language.
#include <gtest/gtest.h>

#include <QImage>

#include <climits>
#include <string>

#include "home/pivracast_app.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "views/core/LocalizedString.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Answer;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

constexpr int kWidth = PivracastApp::kWidth, kHeight = PivracastApp::kHeight;
// Window points: the address field; one of its points the connected screen covers; the clear
// button inside its right end; the extended-screen tile; the disconnect button.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
const QRect kClearButton(444, 108, 30, 30);
constexpr int kExtendedTileX = kWidth / 2, kExtendedTileY = 185;
constexpr int kDisconnectX = 575, kDisconnectY = kHeight - 36;

// The language the program is run in: this test's own (from LANGUAGE, as the program reads it).
std::string language() { return views::currentLanguage(); }

class HomeAppNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    app = std::make_unique<PivracastApp>(
        x, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/pivra-system-bus"}, true);
    ASSERT_TRUE(app->started()) << "no home window";
    ASSERT_TRUE(waitFor([&] { return fieldShown(); }));
  }
  void TearDown() override {
    if (app) app->stop();
  }
  std::string shot(const char* name) { return std::string(name) + "_" + language(); }
  bool fieldShown() { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }
  bool connectedShown() { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }
  // Dark pixels of the clear button's × within its square.
  int clearButtonInk() {
    const QImage s = app->grab();
    int n = 0;
    for (int y = kClearButton.top(); y <= kClearButton.bottom(); ++y)
      for (int x = kClearButton.left(); x <= kClearButton.right(); ++x)
        if (s.pixelColor(x, y).lightness() < 235) ++n;
    return n;
  }
  // The toast's dark box: its left and right ends across the window's middle row.
  std::pair<int, int> toastSpan() {
    const QImage s = app->grab();
    int left = INT_MAX, right = -1;
    for (int x = 0; x < s.width(); ++x)
      if (s.pixelColor(x, kHeight / 2).lightness() < 70) left = std::min(left, x), right = std::max(right, x);
    return {left, right};
  }
  void typeAddress() {
    app->clickAt(kFieldX, kFieldY);
    x.type(peer.address());
  }

  X11Driver x;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
};

TEST_F(HomeAppNotices, WhatAPersonMeetsAndNothingOnTheTerminal) {
  // No discovery: the tips under "No receiver found" say so, once the list has looked (0.5 s
  // after the start-up's refresh).
  ASSERT_TRUE(waitFor([&] { return app->log().find("no receiver listed: discovery is not running") != std::string::npos; }))
      << "the list never found discovery not running";
  std::this_thread::sleep_for(300ms);
  app->screenshot(shot("app_no_discovery").c_str());

  // The busy toast, centred on the window.
  peer.answerNext("OPTIONS", Answer::busy());
  typeAddress();
  EXPECT_TRUE(waitFor([&] { return clearButtonInk() > 10; })) << "the clear button stands in a field with text";
  x.pressReturn();
  std::pair<int, int> span{INT_MAX, -1};
  ASSERT_TRUE(waitFor([&] {
    span = toastSpan();
    return span.second - span.first > 100;
  }, 10s)) << "no toast for a busy receiver";
  app->screenshot(shot("app_busy_toast").c_str());
  EXPECT_LE(std::abs((span.first + span.second + 1) - kWidth), 3) << "the toast spans " << span.first << " to " << span.second;
  ASSERT_TRUE(waitFor([&] { return toastSpan().second < 0; }, 10s)) << "the toast stayed";

  // Connected and disconnected: the field comes back empty, without its clear button.
  x.pressReturn();  // the field still holds the address
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 2));
  ASSERT_TRUE(waitFor([&] { return connectedShown(); })) << "no connected screen";
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); })) << "the RTCP channel never spoke";

  // The extended screen cannot grow this framebuffer: a dialog of the program's name, with
  // the reason.
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  app->clickAt(kExtendedTileX, kExtendedTileY);
  std::optional<TopWindow> dialog;
  ASSERT_TRUE(waitFor([&] { return (dialog = app->otherWindow()).has_value(); }, 20s)) << "no failure dialog";
  EXPECT_EQ(dialog->name, "Pivra Cast");
  // Let it draw, then keep it for the eye.
  std::this_thread::sleep_for(500ms);
  QDir().mkpath(ARTIFACT_DIR);
  EXPECT_TRUE(x.grab(*dialog).save(QString("%1/%2.png").arg(ARTIFACT_DIR, QString::fromStdString(shot("app_extended_screen_failed")))));
  x.closeWindow(dialog->id);
  ASSERT_TRUE(waitFor([&] { return !app->otherWindow().has_value(); }));
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty()) << "no cast without its screen";

  app->clickAt(kDisconnectX, kDisconnectY);
  ASSERT_TRUE(peer.waitForRequests("TEARDOWN", 1));
  ASSERT_TRUE(waitFor([&] { return fieldShown(); })) << "the field did not come back";
  // Drawn by now: the field is white again where the screen lay.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clearButtonInk(), 0) << "a clear button over the emptied field";
  app->screenshot(shot("app_after_disconnect").c_str());

  ASSERT_EQ(app->stop(), 0);
  const std::string terminal = app->terminalOutput();
  EXPECT_TRUE(terminal.empty()) << "written to the terminal:\n" << terminal;
  const std::string log = app->log();
  // "display server: X11" is logged before the log is set up: kept, not written to the terminal.
  for (const char* line : {"display server: X11", "SSID: 1", "SSID: 5", "MDNS测试 开始",
                           "no receiver listed: discovery is not running", "No mode of", "The extended screen request failed: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << "not in the log: " << line;
  }
  // The dialog's reason, as the person read it: the framebuffer's limit and what it needs.
  const std::string reason = views::LocalizedString("extendedScreenTooSmall");
  const std::string head = reason.substr(0, reason.find('{'));
  EXPECT_NE(log.find("The extended screen request failed: " + head), std::string::npos) << head;
  EXPECT_NE(log.find("1920x1080"), std::string::npos);
  EXPECT_NE(log.find("3840x1080"), std::string::npos);
}

}  // namespace
}  // namespace pivra::test
