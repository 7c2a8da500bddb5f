// The about panel in the real home window (offscreen) with the real update controller against
// our HTTPS peer: the check at start lays the new-version card over the window; from the about
// panel the check shows the title, the plain-text notes and the update button; its click
// downloads with the progress "下载中  0%" then one-decimal percents, and the finished, checked
// download asks the application to quit and opens the file at termination. A check without an
// answer and a failed download are told in the panel; markup from the service is drawn as text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>

#include <cmath>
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
#include "support/drawn_text.h"
#include "support/https/HttpsTestServer.h"
#include "support/loopback.h"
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
  // The real port is held as a shared pointer, so it stays alive for as long as the version check
  // keeps this recorder as its view.
  explicit RecordingAbout(std::shared_ptr<settings::HomeAboutViewPort> real) : real_(std::move(real)) {}
  void showNewerVersion(const std::string& t, const std::string& n, const std::string& b) override {
    real_->showNewerVersion(t, n, b);
  }
  void showLatestVersion(const std::string& n, const std::string& b) override { real_->showLatestVersion(n, b); }
  bool newerVersionShown() const override { return real_->newerVersionShown(); }
  void setUpdateButtonTitle(const std::string& t) override { real_->setUpdateButtonTitle(t); }
  // The display is passed on first and noted afterwards. A state that takes the display away is
  // noted as "<gone>", so its label, whatever it holds, is never mistaken for progress.
  void showDownload(const update::DownloadDisplayState& s) override {
    real_->showDownload(s);
    labels.push_back(s.shown ? s.label : "<gone>");
  }
  void showNotice(const std::string& text) override { real_->showNotice(text); }
  // In the order of arrival. Entry 0 is the first display after the recorder was put in place,
  // which is why the recorder has to be set before the download is started.
  std::vector<std::string> labels;

 private:
  std::shared_ptr<settings::HomeAboutViewPort> real_;
};

// SetUp prepares the service's address, the keys and the cache folder but no window. Each test
// first decides what the service answers and then calls open(), because the check at start goes
// out with the window and would otherwise meet the wrong answer.
class AboutNetTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp and skips the test's body, but TearDown still runs, so
  // TearDown has to cope with a window that was never made.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(key.ok());
    // mkdtemp writes the folder's real name over the six X characters, so it needs a string it may
    // change. Only after the call does tmpl name the folder.
    std::string tmpl = (fs::temp_directory_path() / "pivra-about-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    cache = tmpl;
    // Set before the window exists, so that downloads land in this test's own folder. The tests
    // look for them in "Download" below it.
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    auto& s = defaults::Defaults::standard();
    // Three settings point the update code at the test's peer: where it asks, which CA file it
    // takes for HTTPS, and the public half of the key the tests sign their downloads with.
    s.setString(update::kUpdateServiceURLKey, server.base());
    s.setString(update::kUpdateCAFileKey, server.caFile().string());
    s.setString(update::kUpdatePublicKeyKey, key.publicKeyPem());
    update::NetworkHelper::setSettings(&s);
  }
  void TearDown() override {
    // Nothing of this test may finish during the next one (a test that stopped midway).
    for (const auto& task : update::NetworkHelper::allSessionTask()) task->cancel();
    // Cancelled tasks get up to ten seconds of the main loop to leave the list. The result is not
    // asserted, so a task that stays longer does not keep the cleanup below from running.
    test::runUntil([] { return update::NetworkHelper::allSessionTask().empty(); }, 10s);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
    // The window goes while the update settings, the cache folder and the fakes still exist. From
    // here on `window` and `home` point at nothing usable.
    windowController.reset();
    // Qt holds back objects given to deleteLater until control returns to the event loop. A null
    // receiver with this event type delivers all those deletions now, before the settings are
    // taken away.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::runFor(50ms);
    update::NetworkHelper::setSettings(nullptr);
    unsetenv("XDG_CACHE_HOME");
    std::error_code ec;
    fs::remove_all(cache, ec);
  }
  // Session, discovery, sound and overlays are fakes. Of the update part only its two ends are
  // replaced, quitting and opening a file, so check, download and signature handling run as in the
  // program.
  void open() {
    HomeController::Dependencies d;
    d.manager = std::make_shared<test::home::FakeSession>(log);
    d.discovery = std::make_shared<test::home::FakeDiscovery>(log);
    d.sound = std::make_shared<test::home::FakeSound>(log);
    d.overlays = std::make_shared<test::home::FakeOverlays>(log);
    ConnectedScreenController::Dependencies c;
    c.systemScreens = [] { return ScreenList{}; };
    HomePanels::Dependencies p;
    // Counts instead of quitting, which would end the test process. Tests wait for the count to
    // reach 1 as the sign that the update wants the application to go.
    p.update.terminate = [this] { ++terminations; };
    // Keeps the path and reports success, so nothing on the machine is started and a test can
    // compare exactly which files were handed over.
    p.update.opener = [this](const fs::path& f) {
      opened.push_back(f);
      return true;
    };
    windowController = std::make_unique<HomeWindowController>(d, c, listFakes.deps(), p);
    window = windowController->window();
    window->show();
    // Borrowed, like `window`: both belong to windowController and are valid from open() until
    // TearDown resets it.
    home = windowController->contentViewController();
  }
  // Runs the main loop until the condition holds and returns false when the time is up. Callers
  // wrap it in ASSERT_TRUE, since the lines after it read widgets that exist only if the wait
  // succeeded.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return test::runUntil(pred, timeout);
  }
  update::UpdateVersionViewController* card() { return home->panels().updateVersionVC(); }
  // Builds {"list":[{"versionName":…,"downUrl":…,"describe":…}]}, a list with a single entry. It
  // holds for later checks too, until the next call replaces it.
  void offer(const std::string& version, const std::string& url, const std::string& notes) {
    server.setOtaReply(nlohmann::json{{"list", {{{"versionName", version}, {"downUrl", url}, {"describe", notes}}}}}.dump());
  }

  // Members are built in this order before SetUp and destroyed in reverse, so the scratch
  // configuration is there before the first setting is written and goes last.
  test::ScratchConfig config;
  test::HttpsTestServer server;
  test::SigningKey key;
  fs::path cache;
  test::home::Log log;
  test::home::HomeListFakes listFakes;
  // Declared after the log and the fakes it is built with, so it would be destroyed before them
  // even without the reset in TearDown.
  std::unique_ptr<HomeWindowController> windowController;
  QWidget* window = nullptr;
  HomeViewController* home = nullptr;
  int terminations = 0;
  std::vector<fs::path> opened;
};

TEST_F(AboutNetTest, TheAboutPanelChecksThenDownloadsWithItsProgressAndTheCheckedFileOpensAtTheEnd) {
  std::string body(600 * 1024, '\0');
  // Since 7 is odd, the bytes run through all 256 values before they repeat, so the body is not
  // one constant byte.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.addFile("PivraCast-99.0.deb", body);
  // The signature is served under the download's name with ".sig" added and covers the whole body.
  // Changing the body without signing it again would make the check of the download fail.
  server.addFile("PivraCast-99.0.deb.sig", key.sign(body));
  // 600 KiB in chunks of 16 KiB are 38 pieces, which leaves room for several progress labels. The
  // notes carry an underscore that must come out as a line break, and a tag and "%@" that must
  // come out unchanged.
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
  // The panel exists only now, so its port can be wrapped only now. Handing the recorder to the
  // version check before the button is clicked puts it in the path of the very first progress
  // label.
  auto recording = std::make_shared<RecordingAbout>(about->port());
  home->panels().versionCheck().setAboutView(recording);

  // The check at start has already been counted, so waiting for one more than this number waits
  // for the check of the click below.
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
  // The first label has no decimal and was compared above. The others must match as a whole:
  // "12.5%" and "100.0%" pass after the word and two spaces, "12%" does not.
  for (size_t i = 1; i < recording->labels.size(); ++i) {
    if (recording->labels[i] == "<gone>") continue;
    EXPECT_TRUE(std::regex_match(recording->labels[i], percent)) << recording->labels[i];
  }
  size_t downloads = 0;
  // The path is compared without its query, and the signature has a path of its own, so only
  // requests for the package itself count. Two of them would mean that the second click had
  // started another download.
  for (const auto& r : server.requests())
    if (r["path"] == "/files/PivraCast-99.0.deb") ++downloads;
  EXPECT_EQ(downloads, 1u);

  // Termination opens the checked file.
  EXPECT_TRUE(opened.empty());
  // Plays the application's termination, which the counting callback did not bring about. The file
  // is handed to the opener here and not when the download finishes, hence the empty list just
  // before.
  card()->closeApp();
  const fs::path file = cache / "Download" / "PivraCast-99.0.deb";
  EXPECT_EQ(opened, std::vector<fs::path>{file});
}

TEST_F(AboutNetTest, TheSameVersionShowsNothingAtStartAndTheLatestNoteInTheAboutPanel) {
  // The service offers exactly the version this program has. No x.deb is added to the server,
  // because nothing in this test downloads it.
  offer(PIVRA_VERSION_TEXT, server.url("/files/x.deb"), "");
  const size_t asked = server.requests().size();
  open();
  ASSERT_TRUE(server.waitForRequests(asked + 1));
  // Waits until the answer has been worked into the card. Without this, the check that nothing is
  // shown would also pass simply because the answer had not come yet.
  ASSERT_TRUE(waitFor([&] { return home->panels().updateVersionVC()->updateVersionType() == 0 && card()->hasCard(card()->latestVersionView()); }));
  EXPECT_FALSE(card()->isShownOver()) << "nothing shown";

  home->controller().clickSetting();
  test::click(home->panels().settingView()->aboutBtn());
  HomeAboutView* about = home->panels().aboutView();
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return !about->noNewUpdateLabel()->isHidden(); }));
  EXPECT_EQ(about->noNewUpdateLabel()->text(), views::LocalizedQString("setting_CurrentlyLatestVersion"));
  EXPECT_TRUE(about->theUpdateBg()->isHidden());
  EXPECT_FALSE(about->noticeLabel()->isVisible());
  EXPECT_EQ(about->updateBtn()->title(), views::LocalizedQString("setting_detectUpdates"));
  // Back shows the settings panel again; close hides both.
  test::click(about->backBtn());
  EXPECT_FALSE(about->isVisible());
  EXPECT_TRUE(home->panels().settingView()->isVisible());
  test::click(home->panels().settingView()->aboutBtn());
  test::click(about->closeBtn());
  EXPECT_FALSE(about->isVisible());
  EXPECT_FALSE(home->panels().settingView()->isVisible());
}

// Without an answer (here: nobody listens) the panel never claims the latest version: it keeps
// what it shows, gets its button back and says the check failed, also while a download runs.
TEST_F(AboutNetTest, ACheckWithoutAnAnswerIsToldAndChangesNothingShown) {
  auto& settings = defaults::Defaults::standard();
  // A loopback address of the test's own, on a port where no server was started, so the connection
  // fails without leaving the machine. It has to be stored before open() for the check at start to
  // fail as well.
  const std::string dead = "https://" + test::allocateLoopbackAddress() + ":9";
  settings.setString(update::kUpdateServiceURLKey, dead);
  open();
  ASSERT_TRUE(waitFor([&] { return update::NetworkHelper::allSessionTask().empty(); }));
  // The task list can be empty before the outcome has reached the window. The extra time on the
  // loop lets a wrongly shown card appear before its absence is checked.
  test::runFor(100ms);
  EXPECT_FALSE(card()->isShownOver()) << "nothing shown at start";
  EXPECT_FALSE(card()->hasCard(card()->latestVersionView())) << "no answer is no latest version";

  home->controller().clickSetting();
  test::click(home->panels().settingView()->aboutBtn());
  HomeAboutView* about = home->panels().aboutView();
  const QString failed = views::LocalizedQString("检查更新失败");
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return about->noticeLabel()->isVisible(); })) << "the failure was not told";
  EXPECT_EQ(about->noticeLabel()->text(), failed);
  EXPECT_TRUE(about->noNewUpdateLabel()->isHidden()) << "not the latest version";
  EXPECT_TRUE(about->theUpdateBg()->isHidden());
  EXPECT_EQ(about->updateBtn()->title(), views::LocalizedQString("setting_detectUpdates"));

  // The service answers: a newer version, and the note goes.
  std::string body(300 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  server.addFile("PivraCast-99.0.deb", body);
  server.addFile("PivraCast-99.0.deb.sig", key.sign(body));
  // The gate parameter holds the download back until a file named "go" exists in the server's
  // root, so the checks below see it while it is still running.
  offer("99.0", server.url("/files/PivraCast-99.0.deb?gate=go"), "Fixes");
  // The address is read again for each check, so changing the setting is enough to bring the
  // service back, with the same window and panel.
  settings.setString(update::kUpdateServiceURLKey, server.base());
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return !about->theUpdateBg()->isHidden(); }));
  EXPECT_FALSE(about->noticeLabel()->isVisible());

  // Gone again while the download runs: the newer version stays shown, with its button.
  settings.setString(update::kUpdateServiceURLKey, dead);
  // This one click starts the download and also asks the service again. The check goes to the dead
  // address and fails, while the download uses the address from the earlier offer, which still
  // answers.
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return about->noticeLabel()->isVisible(); }));
  ASSERT_TRUE(waitFor([&] { return about->progressBgView() != nullptr; })) << "no download display";
  EXPECT_EQ(about->noticeLabel()->text(), failed);
  EXPECT_FALSE(about->theUpdateBg()->isHidden());
  EXPECT_TRUE(about->noNewUpdateLabel()->isHidden());
  EXPECT_EQ(about->theUpdateTitle()->text(), views::LocalizedQString("setting_newVersionFound") + " V99.0");
  EXPECT_EQ(about->updateBtn()->title(), views::LocalizedQString("setting_update"));
  EXPECT_EQ(about->updateBtn()->buttonColor(), QColor(55, 114, 251));
  QDir().mkpath(ARTIFACT_DIR);
  window->grab().save(QStringLiteral(ARTIFACT_DIR "/about_check_failed_downloading.png"));
  // Creating the file opens the gate. The test then waits for the download to end, which also
  // shows that the failed check did not stop it.
  std::ofstream(server.root() / "go").flush();
  ASSERT_TRUE(waitFor([&] { return terminations == 1; }, 30s)) << "the download did not finish";
}

TEST_F(AboutNetTest, AFailedDownloadTakesTheDisplayAwayAndSaysSo) {
  std::string body(200 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 5);
  server.addFile("Long-99.0.deb", body);
  // 64 KiB of the 200 it announces, then the connection drops; the server holds after the first
  // 16 KiB until the test has seen the download display.
  offer("99.0", server.url("/files/Long-99.0.deb?chunk=16384&holdafter=cut-now&cut=65536"), "Fixes");
  open();
  ASSERT_TRUE(waitFor([&] { return card()->isShownOver(); }));
  test::click(card()->discoverNewVersionView()->closeBtn());
  home->controller().clickSetting();
  test::click(home->panels().settingView()->aboutBtn());
  HomeAboutView* about = home->panels().aboutView();
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return !about->theUpdateBg()->isHidden(); }));
  // Taken before the first download is started, so that download is among the requests counted at
  // the end of the test.
  const size_t asked = server.requests().size();
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return about->progressBgView() != nullptr; }, 30s)) << "no download display";
  // Lets the held server go on to the point where it drops the connection. The file stays, so the
  // second try is not held back.
  std::ofstream(server.root() / "cut-now").flush();
  ASSERT_TRUE(waitFor([&] { return about->noticeLabel()->isVisible(); }, 30s)) << "the failure was not told";
  EXPECT_EQ(about->noticeLabel()->text(), views::LocalizedQString("下载失败"));
  EXPECT_EQ(about->progressBgView(), nullptr) << "the display goes";
  EXPECT_FALSE(about->noticeLabel()->geometry().intersects(about->theUpdateBg()->geometry()));
  EXPECT_FALSE(about->noticeLabel()->geometry().intersects(about->updateBtn()->geometry()));
  EXPECT_EQ(terminations, 0);
  std::error_code ec;
  // With an error code, is_empty returns false for a folder that cannot be read, so a missing
  // "Download" folder fails here too instead of passing as empty.
  EXPECT_TRUE(fs::is_empty(cache / "Download", ec)) << "a partial file was left";
  QDir().mkpath(ARTIFACT_DIR);
  window->grab().save(QStringLiteral(ARTIFACT_DIR "/about_download_failed.png"));
  // The button tries again.
  test::click(about->updateBtn());
  // The failed download and its repetition make two. The test ends as soon as the second is asked
  // for, and TearDown cancels whatever is still running.
  ASSERT_TRUE(waitFor([&] {
    size_t downloads = 0;
    const auto requests = server.requests();
    for (size_t i = asked; i < requests.size(); ++i)
      if (requests[i]["path"] == "/files/Long-99.0.deb") ++downloads;
    return downloads == 2;
  })) << "no second try";
}

// The width a notes view lays its lines out in.
int notesTextWidth(QPlainTextEdit* v) {
  // The document keeps its margin on both sides, rounded up so the width is never overstated: a
  // viewport of 200 with a margin of 3.5 gives 200 - 2 * 4 = 192.
  return v->viewport()->width() - 2 * static_cast<int>(std::ceil(v->document()->documentMargin()));
}

// What the update service says, given markup, reaches every label as its characters: the
// card's version and notes, the about panel's title and notes, and the alert's file name and
// reason (the signature's address, built from downUrl).
TEST_F(AboutNetTest, MarkupFromTheServiceIsDrawnAsItsCharacters) {
  const std::string heading = "<h1>R</h1>";
  const std::string image = "<img src=\"file:///etc/hostname\">";
  server.addFile("x.deb", "bytes");  // no signature beside it
  // The name the download is saved under comes from this header value, encoded so that its quotes,
  // spaces and angle brackets survive inside the query. The second tag has no slash, which a file
  // name could not contain.
  const std::string cd = http::percentEncode("attachment; filename=\"<b>R<b>.deb\"");
  // The m parameter only carries markup into the address. The signature's address is built from
  // it, so the alert's reason must show the same characters.
  offer("99.0" + heading, server.url("/files/x.deb?cd=" + cd + "&m=" + heading), heading + image);
  open();
  ASSERT_TRUE(waitFor([&] { return card()->isShownOver(); }));
  QApplication::processEvents();
  update::DiscoverNewVersionView* newVersion = card()->discoverNewVersionView();
  views::NSLabel* version = newVersion->versionText();
  const QString versionText = version->text();
  EXPECT_TRUE(versionText.endsWith(QString::fromStdString(" v99.0" + heading)));
  // Comparing text() is not enough, because a label returns its source even when it draws it as
  // rich text. So the drawn ink is compared: one callback empties the label, the other puts back
  // the text saved above.
  EXPECT_TRUE(test::inkIsOnePlainLine(test::textInk(version, [&] { version->setText({}); }, [&] { version->setText(versionText); }),
                                      versionText, version->font()));
  const QString notes = QString::fromStdString(heading + image);
  QPlainTextEdit* notesView = newVersion->textView();
  EXPECT_EQ(notesView->toPlainText(), notes);
  // The notes are painted on the viewport and wrap there, so the viewport is measured and the
  // expected lines are broken at its text width.
  EXPECT_TRUE(test::inkIsPlainLines(
      test::textInk(notesView->viewport(), [&] { notesView->setPlainText({}); }, [&] { notesView->setPlainText(notes); }), notes,
      notesView->font(), notesTextWidth(notesView)));
  QDir().mkpath(ARTIFACT_DIR);
  window->grab().save(QStringLiteral(ARTIFACT_DIR "/markup_card.png"));
  test::click(newVersion->closeBtn());

  home->controller().clickSetting();
  test::click(home->panels().settingView()->aboutBtn());
  HomeAboutView* about = home->panels().aboutView();
  test::click(about->updateBtn());
  ASSERT_TRUE(waitFor([&] { return !about->theUpdateBg()->isHidden(); }));
  QApplication::processEvents();
  views::NSLabel* title = about->theUpdateTitle();
  const QString titleText = title->text();
  EXPECT_EQ(titleText, views::LocalizedQString("setting_newVersionFound") + QString::fromStdString(" V99.0" + heading));
  EXPECT_TRUE(test::inkIsOnePlainLine(test::textInk(title, [&] { title->setText({}); }, [&] { title->setText(titleText); }),
                                      titleText, title->font()));
  QPlainTextEdit* content = about->theUpdateContent();
  EXPECT_EQ(content->toPlainText(), notes);
  EXPECT_TRUE(test::inkIsPlainLines(
      test::textInk(content->viewport(), [&] { content->setPlainText({}); }, [&] { content->setPlainText(notes); }), notes,
      content->font(), notesTextWidth(content)));
  window->grab().save(QStringLiteral(ARTIFACT_DIR "/markup_about.png"));

  // The download lands as "<b>R<b>.deb"; its signature is not found: the alert names both.
  test::click(about->updateBtn());
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] {
    // The alert is found by its object name and only once visible, so the wait goes on past other
    // message boxes and past one that is built but not yet on screen.
    for (QWidget* w : QApplication::allWidgets()) {
      auto* b = qobject_cast<QMessageBox*>(w);
      if (b && b->objectName() == QStringLiteral("updateNotOpenedAlert") && b->isVisible()) box = b;
    }
    return box != nullptr;
  }, 20s)) << "no alert";
  QApplication::processEvents();
  const QString file = QString::fromStdString((cache / "Download" / "<b>R<b>.deb").string());
  bool named = false, reasoned = false;
  for (QLabel* label : box->findChildren<QLabel*>()) {
    // Hidden and empty labels draw no text, and a label with a pixmap is a picture, so none of
    // them has ink to compare.
    if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) continue;
    const QString text = label->text();
    // A label that may interpret markup can hold fixed text only, so an angle bracket in it fails
    // the test. It is then skipped and cannot count as the one naming the file or the reason.
    if (label->textFormat() != Qt::PlainText) {
      EXPECT_FALSE(text.contains(QLatin1Char('<'))) << "markup in a rich-text label: " << text.toStdString();
      continue;
    }
    named = named || text.contains(file);
    // The file name and the reason may stand in different labels, so each finding is kept across
    // the loop and checked once after it.
    reasoned = reasoned || text.contains(QString::fromStdString("&m=" + heading));
    EXPECT_TRUE(test::inkIsPlainLines(test::textInk(label, [&] { label->setText({}); }, [&] { label->setText(text); }), text,
                                      label->font(), label->contentsRect().width()));
  }
  EXPECT_TRUE(named) << "the file is not named";
  EXPECT_TRUE(reasoned) << "the reason is not shown";
  box->grab().save(QStringLiteral(ARTIFACT_DIR "/markup_alert.png"));
  box->accept();
  // The application is asked to quit in this case too, once the alert has been accepted.
  ASSERT_TRUE(waitFor([&] { return terminations == 1; }));
}

}  // namespace
}  // namespace pivra::home
