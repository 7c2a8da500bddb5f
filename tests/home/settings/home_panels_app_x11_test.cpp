// The program itself on an X server of its own, driven through XTEST as a user would: the
// settings panel over the home window (the committed name in the next OPTIONS of the scripted
// receiver, the aspect box in the next session's first state packet, the logs button asking our
// fake file manager on a private session bus, or xdg-open without one), and the version check
// against our HTTPS peer: the new-version card over the dimmed window at start (nothing for the
// same version or no server), the about panel's check and its download, which quits the program
// and hands the checked file to the opener. What the window shows is read back from the X
// server; screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QColor>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "home/pivracast_app.h"
#include "pivra_version.h"
#include "platform/defaults/defaults.h"
#include "platform/workspace/workspace.h"
#include "support/fake_filemanager/fake_filemanager.h"
#include "support/https/HttpsTestServer.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "update/signing.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

constexpr int kWidth = PivracastApp::kWidth, kHeight = PivracastApp::kHeight;
// Window points of the panels' controls (their layout).
const QPoint kSettingsButton(28, 20);
const QPoint kEditName(242, 104);
const QPoint kAspectBox(27, 253);
const QPoint kLogsButton(138, 382);
const QPoint kAboutButton(138, 486);
const QPoint kUpdateButton(138, 486);
const QPoint kPanelClose(248, 24);
// The new-version card (276 x 239, centred) and its close control.
const QPoint kCardCentre(kWidth / 2, kHeight / 2);
const QPoint kCardClose((kWidth - 276) / 2 + 276 - 16 - 12, (kHeight - 239) / 2 + 12 + 12);
const QPoint kField(400, 123);

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PanelsAppX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    dir = fs::temp_directory_path() / ("pivra-panels-x11-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* d : {"state", "config/pivracast", "cache", "bin"}) fs::create_directories(dir / d);
    // An opener that records what it was given (and a copy of it, as it was then). The record
    // appears whole, after the copy, so a test that sees it sees both.
    const fs::path opener = dir / "bin" / "xdg-open";
    const std::string log = openedLog().string();
    std::ofstream(opener) << "#!/bin/sh\n[ -f \"$1\" ] && cp \"$1\" '" << (dir / "opened-copy").string() << "'\n"
                          << "{ cat '" << log << "' 2>/dev/null; printf '%s\\n' \"$@\"; } > '" << log << ".$$'\n"
                          << "mv '" << log << ".$$' '" << log << "'\nexit 0\n";
    fs::permissions(opener, fs::perms::owner_all);
    // No update service unless a test names one: a closed loopback port.
    setting("updateServiceURL", "https://127.0.0.1:9");
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
  }
  void TearDown() override {
    if (app && app->running()) {
      EXPECT_EQ(app->stop(), 0);
    }
    app.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  fs::path openedLog() const { return dir / "opened"; }
  fs::path settingsFile() const { return dir / "config" / "pivracast" / "defaults.json"; }
  fs::path logFolder() const { return dir / "state" / "pivracast"; }
  void setting(const std::string& key, const std::string& value) {
    defaults::Defaults file(settingsFile());
    file.setString(key, value);
    file.synchronize();
  }
  std::optional<std::string> stored(const std::string& key) {
    defaults::Defaults file(settingsFile());
    return file.stringForKey(key);
  }
  void useUpdateServer(HttpsTestServer& server, const SigningKey& key) {
    setting("updateServiceURL", server.base());
    setting("updateCAFile", server.caFile().string());
    setting("updatePublicKey", key.publicKeyPem());
  }

  // The program over this test's folder (its settings and logs stay from one start to the next).
  void start(const std::string& sessionBus = "unix:path=/nonexistent/pivra-bus") {
    app.reset();
    PivracastAppOptions o;
    o.folder = dir;
    o.env = {"LANGUAGE=zh_CN", "LANG=zh_CN.UTF-8", "XDG_CACHE_HOME=" + (dir / "cache").string(),
             "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + sessionBus};
    app = std::make_unique<PivracastApp>(x, std::move(o));
    ASSERT_TRUE(app->started()) << "no home window in front";
    // The field, or the update card's cover over it.
    ASSERT_TRUE(waitFor([&] { return near(pixel(kField.x(), kField.y() - 13), 255, 255, 255, 2) || dimmed(); }))
        << "the home window never showed its field";
  }
  QImage shot() { return app->grab(); }
  QColor pixel(int px, int py) { return app->pixel(px, py); }
  void screenshot(const char* name) { app->screenshot(name); }
  void clickAt(QPoint p) { app->clickAt(p.x(), p.y()); }
  // The settings panel's white over the grey of the home window's lower left.
  bool panelShown() { return near(pixel(200, 440), 255, 255, 255, 2); }
  bool dimmed() { return pixel(8, kHeight - 8).lightness() < 225; }
  bool cardShown() { return dimmed() && near(pixel(kCardCentre.x(), kCardCentre.y() + 60), 255, 255, 255, 3); }
  bool updateButtonFilled() { return near(pixel(kUpdateButton.x() - 100, kUpdateButton.y()), 55, 114, 251, 12); }
  bool updateButtonWhite() { return near(pixel(kUpdateButton.x() - 100, kUpdateButton.y()), 255, 255, 255, 3); }
  // A line of the program's log (its rolling file).
  bool logged(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return waitFor(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(logFolder(), ec))
            if (readAll(e.path()).find(text) != std::string::npos) return true;
          return false;
        },
        timeout);
  }
  void openSettings() {
    clickAt(kSettingsButton);
    ASSERT_TRUE(waitFor([&] { return panelShown(); }, 20s)) << "no settings panel";
  }

  X11Driver x;
  fs::path dir;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
};

TEST_F(PanelsAppX11, TheCommittedNameAndTheAspectBoxGoToTheNextSession) {
  start();
  openSettings();
  screenshot("settings_panel_over_home");
  clickAt(kEditName);
  x.type("board room");
  clickAt(kEditName);
  ASSERT_TRUE(waitFor([&] { return stored("deviceName") == std::optional<std::string>("board room"); }, 20s));
  ASSERT_EQ(stored("keepAspectRatio"), "1") << "stored at the first build";
  clickAt(kAspectBox);
  ASSERT_TRUE(waitFor([&] { return stored("keepAspectRatio") == std::optional<std::string>("0"); }, 20s));
  screenshot("settings_panel_edited");
  clickAt(kPanelClose);
  ASSERT_TRUE(waitFor([&] { return !panelShown(); }, 20s));

  clickAt(kField);
  x.type(peer.address());
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1, 10s));
  EXPECT_EQ(peer.requests("OPTIONS")[0].header("Model"), "board room");
  EXPECT_EQ(peer.requests("OPTIONS")[0].header("From"), "board room");
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); }, 10s)) << "no state packet";
  EXPECT_EQ(rtcpPeer->frames(1)[0][11], 0) << "the box is off: do not keep";
}

TEST_F(PanelsAppX11, TheLogsButtonShowsTheLogFolder) {
  PrivateDbus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  start(bus.address());
  openSettings();
  clickAt(kLogsButton);
  EXPECT_EQ(manager.nextCall(), "ShowFolders " + workspace::fileURI(logFolder()));
  EXPECT_FALSE(fs::exists(openedLog())) << "not xdg-open as well";
  EXPECT_EQ(app->stop(), 0);

  // Without a file manager: xdg-open of the folder.
  start();
  openSettings();
  clickAt(kLogsButton);
  ASSERT_TRUE(waitFor([&] { return fs::exists(openedLog()); }, 10s));
  EXPECT_EQ(readAll(openedLog()), logFolder().string() + "\n");
}

TEST_F(PanelsAppX11, AtStartOnlyAHigherVersionShowsTheCardOverTheDimmedWindow) {
  HttpsTestServer server;
  SigningKey key;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(key.ok());
  useUpdateServer(server, key);
  struct Case {
    const char* name;
    std::string version;
    bool card;
  };
  const std::vector<Case> cases{{"the same version", PIVRA_VERSION_TEXT, false}, {"a higher version", "99.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setOtaReply(nlohmann::json{{"list", {{{"versionName", c.version}, {"downUrl", server.url("/files/a.deb")},
                                                 {"describe", "Faster casting_Fixes"}}}}}
                           .dump());
    const size_t asked = server.requests().size();
    start();
    ASSERT_TRUE(server.waitForRequests(asked + 1, 10s));
    ASSERT_TRUE(logged(std::string("offered ") + c.version)) << "the answer never arrived";
    if (c.card) {
      ASSERT_TRUE(waitFor([&] { return cardShown(); }, 20s)) << "no card over the window";
      screenshot("update_card_at_start");
      clickAt(kCardClose);
      ASSERT_TRUE(waitFor([&] { return !dimmed(); }, 20s)) << "the card's close left the cover";
    } else {
      EXPECT_FALSE(waitFor([&] { return dimmed(); }, 1s)) << "something shown for the same version";
    }
    EXPECT_EQ(app->stop(), 0);
  }
  // No server: nothing either.
  setting("updateServiceURL", "https://127.0.0.1:9");
  start();
  ASSERT_TRUE(logged("update query failed"));
  EXPECT_FALSE(waitFor([&] { return dimmed(); }, 1s));
}

TEST_F(PanelsAppX11, TheAboutPanelChecksDownloadsQuitsAndTheCheckedFileIsOpened) {
  HttpsTestServer server;
  SigningKey key;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(key.ok());
  useUpdateServer(server, key);
  std::string body(1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
  server.addFile("PivraCast-99.0.deb", body);
  server.addFile("PivraCast-99.0.deb.sig", key.sign(body));

  // The same version first: the about panel's check shows the latest-version note.
  server.setOtaReply(nlohmann::json{{"list", {{{"versionName", PIVRA_VERSION_TEXT}, {"downUrl", server.url("/files/x.deb")}}}}}.dump());
  start();
  ASSERT_TRUE(logged("offered"));
  openSettings();
  clickAt(kAboutButton);
  ASSERT_TRUE(waitFor([&] { return updateButtonWhite(); }, 20s));
  clickAt(kUpdateButton);
  ASSERT_TRUE(server.waitForRequests(2, 10s));
  // The note, in dark text where the result areas lie.
  ASSERT_TRUE(waitFor([&] {
    const QImage s = shot();
    for (int py = 216; py < 244; ++py)
      for (int px = 60; px < 216; ++px)
        if (s.pixelColor(px, py).lightness() < 120) return true;
    return false;
  }, 10s)) << "no latest-version note";
  EXPECT_TRUE(updateButtonWhite());
  screenshot("about_panel_latest");
  EXPECT_EQ(app->stop(), 0);

  // A newer version: the card at start, then the about panel's check shows the title, the notes
  // and the filled button, whose click downloads.
  server.setOtaReply(nlohmann::json{{"list", {{{"versionName", "99.0"},
                                               {"downUrl", server.url("/files/PivraCast-99.0.deb?chunk=16384&pause=40")},
                                               {"describe", "Faster casting_<b>Fixes</b> %@"}}}}}
                         .dump());
  start();
  ASSERT_TRUE(waitFor([&] { return cardShown(); }, 15s));
  clickAt(kCardClose);
  ASSERT_TRUE(waitFor([&] { return !dimmed(); }, 20s));
  openSettings();
  clickAt(kAboutButton);
  clickAt(kUpdateButton);
  ASSERT_TRUE(waitFor([&] { return updateButtonFilled(); }, 10s)) << "no newer version in the about panel";
  screenshot("about_panel_newer");
  clickAt(kUpdateButton);
  // The progress display's track above the button.
  ASSERT_TRUE(waitFor([&] {
    const QColor c = pixel(20, kHeight - 65 - 16);
    return near(c, 241, 243, 245, 3) || near(c, 44, 186, 160, 6);
  }, 10s)) << "no progress display";
  screenshot("about_panel_downloading");

  // The finished download quits the program; the opener gets the checked file at the end.
  waitFor([&] { return !app->running(); }, 60s);
  EXPECT_EQ(app->stop(), 0);
  const fs::path file = dir / "cache" / "Download" / "PivraCast-99.0.deb";
  ASSERT_TRUE(waitFor([&] { return fs::exists(openedLog()); }, 10s)) << "nothing opened";
  EXPECT_EQ(readAll(openedLog()), file.string() + "\n");
  EXPECT_EQ(readAll(dir / "opened-copy"), body);
}

}  // namespace
}  // namespace pivra::test
