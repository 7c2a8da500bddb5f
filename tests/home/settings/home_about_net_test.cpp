// The about panel in the real home window (offscreen) with the real update controller against
// our HTTPS peer: the check at start lays the new-version card over the window; from the about
// panel the check shows the title, the plain-text notes and the update button; its click
// downloads with the progress "下载中  0%" then one-decimal percents, and the finished, checked
// download asks the application to quit and opens the file at termination.
#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>
#include <regex>
#include <sstream>

#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/home_test_support.h"
#include "home/ui/HomeAboutView.h"
#include "home/ui/HomeSettingView.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "pivra_version.h"
#include "platform/defaults/defaults.h"
#include "protocol/scratch_config.h"
#include "support/https/HttpsTestServer.h"
#include "support/test_main_loop.h"
#include "update/NetworkHelper.h"
#include "update/UpdateSettings.h"
#include "update/signing.h"
#include "update/ui/UpdateVersionViewController.h"
#include "views/FlatButton.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::home {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Between the version check and the real about panel: records every display it is told.
class RecordingAbout final : public settings::HomeAboutViewPort {
 public:
  explicit RecordingAbout(std::shared_ptr<settings::HomeAboutViewPort> real) : real_(std::move(real)) {}
  void showNewerVersion(const std::string& t, const std::string& n, const std::string& b) override {
    real_->showNewerVersion(t, n, b);
  }
  void showLatestVersion(const std::string& n, const std::string& b) override { real_->showLatestVersion(n, b); }
  bool newerVersionShown() const override { return real_->newerVersionShown(); }
  void setUpdateButtonTitle(const std::string& t) override { real_->setUpdateButtonTitle(t); }
  void showDownload(const update::DownloadDisplayState& s) override {
    real_->showDownload(s);
    labels.push_back(s.shown ? s.label : "<gone>");
  }
  std::vector<std::string> labels;

 private:
  std::shared_ptr<settings::HomeAboutViewPort> real_;
};

class AboutNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(key.ok());
    std::string tmpl = (fs::temp_directory_path() / "pivra-about-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    cache = tmpl;
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    auto& s = defaults::Defaults::standard();
    s.setString(update::kUpdateServiceURLKey, server.base());
    s.setString(update::kUpdateCAFileKey, server.caFile().string());
    s.setString(update::kUpdatePublicKeyKey, key.publicKeyPem());
    update::NetworkHelper::setSettings(&s);
  }
  void TearDown() override {
    windowController.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::runFor(50ms);
    update::NetworkHelper::setSettings(nullptr);
    unsetenv("XDG_CACHE_HOME");
    std::error_code ec;
    fs::remove_all(cache, ec);
  }
  void open() {
    HomeController::Dependencies d;
    d.manager = std::make_shared<test::home::FakeSession>(log);
    d.discovery = std::make_shared<test::home::FakeDiscovery>(log);
    d.sound = std::make_shared<test::home::FakeSound>(log);
    d.overlays = std::make_shared<test::home::FakeOverlays>(log);
    ConnectedScreenController::Dependencies c;
    c.systemScreens = [] { return ScreenList{}; };
    HomePanels::Dependencies p;
    p.update.terminate = [this] { ++terminations; };
    p.update.opener = [this](const fs::path& f) {
      opened.push_back(f);
      return true;
    };
    windowController = std::make_unique<HomeWindowController>(d, c, listFakes.deps(), p);
    window = windowController->window();
    window->show();
    home = windowController->contentViewController();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return test::runUntil(pred, timeout);
  }
  update::UpdateVersionViewController* card() { return home->panels().updateVersionVC(); }
  void offer(const std::string& version, const std::string& url, const std::string& notes) {
    server.setOtaReply(nlohmann::json{{"list", {{{"versionName", version}, {"downUrl", url}, {"describe", notes}}}}}.dump());
  }

  test::ScratchConfig config;
  test::HttpsTestServer server;
  test::SigningKey key;
  fs::path cache;
  test::home::Log log;
  test::home::HomeListFakes listFakes;
  std::unique_ptr<HomeWindowController> windowController;
  QWidget* window = nullptr;
  HomeViewController* home = nullptr;
  int terminations = 0;
  std::vector<fs::path> opened;
};

TEST_F(AboutNetTest, TheAboutPanelChecksThenDownloadsWithItsProgressAndTheCheckedFileOpensAtTheEnd) {
  std::string body(600 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.addFile("PivraCast-99.0.deb", body);
  server.addFile("PivraCast-99.0.deb.sig", key.sign(body));
  offer("99.0", server.url("/files/PivraCast-99.0.deb?chunk=16384&pause=40"), "Faster casting_<b>Fixes</b> %@");
  open();

  // At start: the card over the whole window, the window's clicks taken.
  ASSERT_TRUE(waitFor([&] { return card()->isShownOver(); })) << "no card at start";
  EXPECT_EQ(card()->parentWidget(), home);
  EXPECT_EQ(card()->geometry(), home->rect());
  EXPECT_TRUE(card()->hasCard(card()->discoverNewVersionView()));
  test::click(card()->discoverNewVersionView()->closeBtn());
  EXPECT_FALSE(card()->isShownOver());

  // The settings panel's about button opens the about panel over it, 276 wide.
  home->controller().clickSetting();
  HomeSettingView* settingsPanel = home->panels().settingView();
  test::click(settingsPanel->aboutBtn());
  HomeAboutView* about = home->panels().aboutView();
  ASSERT_TRUE(about->isShown());
  EXPECT_EQ(about->geometry(), QRect(0, 0, 276, home->height()));
  EXPECT_TRUE(about->theUpdateBg()->isHidden()) << "nothing before the first result";
  auto recording = std::make_shared<RecordingAbout>(about->port());
  home->panels().versionCheck().setAboutView(recording);

  const size_t asked = server.requests().size();
  test::click(about->updateBtn());
  EXPECT_EQ(about->updateBtn()->title(), views::LocalizedQString("检查更新中"));
  ASSERT_TRUE(server.waitForRequests(asked + 1));
  ASSERT_TRUE(waitFor([&] { return !about->theUpdateBg()->isHidden(); })) << "no newer version shown";
  EXPECT_TRUE(about->noNewUpdateLabel()->isHidden());
  EXPECT_EQ(about->theUpdateTitle()->text(), views::LocalizedQString("setting_newVersionFound") + " V99.0");
  EXPECT_EQ(about->theUpdateContent()->toPlainText(), "Faster casting\n<b>Fixes</b> %@");
  EXPECT_EQ(about->updateBtn()->title(), views::LocalizedQString("setting_update"));
  EXPECT_EQ(about->updateBtn()->buttonColor(), QColor(55, 114, 251));
  EXPECT_FALSE(card()->isShownOver()) << "later answers go to the about panel";

  test::click(about->updateBtn());
  // A second click while it runs starts no second download.
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return terminations == 1; }, 30s)) << "the finished download did not quit";
  const std::string word = views::LocalizedQString("下载中").toStdString();
  ASSERT_GE(recording->labels.size(), 3u);
  EXPECT_EQ(recording->labels[0], word + "  0%");
  const std::regex percent(word + "  [0-9]{1,3}\\.[0-9]%");
  for (size_t i = 1; i < recording->labels.size(); ++i) {
    if (recording->labels[i] == "<gone>") continue;
    EXPECT_TRUE(std::regex_match(recording->labels[i], percent)) << recording->labels[i];
  }
  size_t downloads = 0;
  for (const auto& r : server.requests())
    if (r["path"] == "/files/PivraCast-99.0.deb") ++downloads;
  EXPECT_EQ(downloads, 1u);

  // Termination opens the checked file.
  EXPECT_TRUE(opened.empty());
  card()->closeApp();
  const fs::path file = cache / "Download" / "PivraCast-99.0.deb";
  EXPECT_EQ(opened, std::vector<fs::path>{file});
}

TEST_F(AboutNetTest, TheSameVersionOrNoServerShowNothingAtStartAndTheLatestNoteInTheAboutPanel) {
  struct Case {
    const char* name;
    bool server;
  };
  for (const Case& c : {Case{"the same version", true}, Case{"no server", false}}) {
    SCOPED_TRACE(c.name);
    if (c.server) {
      offer(PIVRA_VERSION_TEXT, server.url("/files/x.deb"), "");
    } else {
      defaults::Defaults::standard().setString(update::kUpdateServiceURLKey, "https://127.0.0.1:9");
    }
    const size_t asked = server.requests().size();
    open();
    if (c.server) ASSERT_TRUE(server.waitForRequests(asked + 1));
    ASSERT_TRUE(waitFor([&] { return home->panels().updateVersionVC()->updateVersionType() == 0 && card()->hasCard(card()->latestVersionView()); }));
    EXPECT_FALSE(card()->isShownOver()) << "nothing shown";

    home->controller().clickSetting();
    test::click(home->panels().settingView()->aboutBtn());
    HomeAboutView* about = home->panels().aboutView();
    test::click(about->updateBtn());
    ASSERT_TRUE(waitFor([&] { return !about->noNewUpdateLabel()->isHidden(); }));
    EXPECT_EQ(about->noNewUpdateLabel()->text(), views::LocalizedQString("setting_CurrentlyLatestVersion"));
    EXPECT_TRUE(about->theUpdateBg()->isHidden());
    EXPECT_EQ(about->updateBtn()->title(), views::LocalizedQString("setting_detectUpdates"));
    // Back shows the settings panel again; close hides both.
    test::click(about->backBtn());
    EXPECT_FALSE(about->isVisible());
    EXPECT_TRUE(home->panels().settingView()->isVisible());
    test::click(home->panels().settingView()->aboutBtn());
    test::click(about->closeBtn());
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(home->panels().settingView()->isVisible());
    windowController.reset();
  }
}

}  // namespace
}  // namespace pivra::home
