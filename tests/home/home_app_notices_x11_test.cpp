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

#include <QDir>

#include <climits>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "home/pivracast_app.h"
#include "platform/defaults/defaults.h"
#include "support/child_process.h"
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
namespace fs = std::filesystem;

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

// The alert's advice for Xvfb, followed as printed (on a display of the test's own instead of
// this one): Xvfb started as large as the extended screen needs, its screen brought back to the
// size there was. The extended screen is then made beside that screen, with its notice.
TEST_F(HomeAppNotices, TheXvfbAdviceWorksWhenFollowedAsPrinted) {
  typeAddress();
  x.pressReturn();
  ASSERT_TRUE(waitFor([&] { return connectedShown(); })) << "no connected screen";
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  app->clickAt(kExtendedTileX, kExtendedTileY);
  std::optional<TopWindow> dialog;
  ASSERT_TRUE(waitFor([&] { return (dialog = app->otherWindow()).has_value(); }, 20s)) << "no failure dialog";
  x.closeWindow(dialog->id);
  ASSERT_EQ(app->stop(), 0);

  // The commands, one a line at the reason's end, as the log keeps them ("\n" for a new line).
  const std::string log = app->log();
  const std::string mark = "The extended screen request failed: ";
  const size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos);
  const std::string reason = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
  std::vector<std::string> commands;
  for (size_t from = 0, to; from <= reason.size(); from = to + 2) {
    to = reason.find("\\n", from);
    if (to == std::string::npos) to = reason.size();
    const std::string line = reason.substr(from, to - from);
    if (line.rfind("Xvfb ", 0) == 0 || line.rfind("xrandr ", 0) == 0) commands.push_back(line);
  }
  ASSERT_EQ(commands.size(), 4u) << reason;
  // This display's name in them gives way to a free one.
  std::string here = std::getenv("DISPLAY");
  here = here.substr(here.rfind(':'));
  int n = 150 + ::getpid() % 400;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
  const std::string mine = ":" + std::to_string(n);
  auto words = [&](std::string line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w == here ? mine : w);
    return out;
  };
  auto first = words(commands[0]);
  ASSERT_EQ(first.back(), "&") << commands[0];
  first.pop_back();
  ChildProcess xvfb(first);
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", mine.c_str(), 1);
  struct Restore {
    std::string d;
    ~Restore() { ::setenv("DISPLAY", d.c_str(), 1); }
  } restore{display};
  std::unique_ptr<X11Driver> big;
  ASSERT_TRUE(waitFor([&] {
    big = std::make_unique<X11Driver>();
    return big->connected();
  }, 10s)) << "the printed Xvfb did not start: " << commands[0];
  for (size_t i = 1; i < commands.size(); ++i) {
    ChildProcess xrandr(words(commands[i]));
    ASSERT_TRUE(waitFor([&] { return !xrandr.running(); }, 10s));
    ASSERT_EQ(xrandr.stop(), 0) << commands[i];
  }

  // The first-use notice was once read and turned off: the engine's own notice tells what it made.
  PivracastAppOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/pivra-system-bus"};
  options.settings = [](const fs::path& file) {
    defaults::Defaults settings(file);
    settings.setBool("CastWarning", true);
    settings.synchronize();
  };
  PivracastApp second(*big, std::move(options));
  ASSERT_TRUE(second.started()) << "no home window on the printed Xvfb";
  second.clickAt(kFieldX, kFieldY);
  big->type(peer.address());
  big->pressReturn();
  ASSERT_TRUE(waitFor([&] { return near(second.pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); })) << "no connected screen";
  second.clickAt(kExtendedTileX, kExtendedTileY);
  ASSERT_TRUE(waitFor([&] { return second.log().find("Added the virtual display") != std::string::npos; }, 20s))
      << "no extended screen: " << second.log().substr(second.log().rfind("extended screen") == std::string::npos ? 0 : second.log().rfind("extended screen"));
  // Its notice is good news: no warning sign (the information icon is blue, the warning's yellow).
  std::optional<TopWindow> notice;
  ASSERT_TRUE(waitFor([&] { return (notice = second.otherWindow()).has_value(); }, 20s)) << "no notice";
  std::this_thread::sleep_for(500ms);
  const QImage shown = big->grab(*notice);
  QDir().mkpath(ARTIFACT_DIR);
  EXPECT_TRUE(shown.save(QString("%1/%2.png").arg(ARTIFACT_DIR, QString::fromStdString(shot("app_extended_screen_made")))));
  int yellow = 0;
  for (int py = 0; py < std::min(shown.height(), 80); ++py)
    for (int px = 0; px < std::min(shown.width(), 80); ++px) {
      const QColor c = shown.pixelColor(px, py);
      if (c.red() > 200 && c.green() > 160 && c.blue() < 80) ++yellow;
    }
  EXPECT_LT(yellow, 20) << "the notice of a made screen shows the warning sign";
  EXPECT_EQ(second.log().find("The extended screen request failed"), std::string::npos);
  EXPECT_EQ(second.stop(), 0);
  xvfb.stop();
}

}  // namespace
}  // namespace pivra::test
