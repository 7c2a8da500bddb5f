// The update controller's cover and cards (Qt, offscreen) over the scripted HTTP client: where
// they lie, what they say, what their buttons do, the download displays, and screenshots of
// the three cards laid over a stand-in home window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>

#include "Utils/FTPManager/FilePushActivity.h"
#include "frame/AppDelegate.h"
#include "platform/http/fake_http_client.h"
#include "support/drawn_text.h"
#include "support/test_main_loop.h"
#include "update/signing.h"
#include "update/ui/UpdateVersionViewController.h"
#include "update/update_fixture.h"
#include "views/BlockingEventsView.h"
#include "views/LocalizedQString.h"

using namespace pivra;
using namespace pivra::update;
using namespace std::chrono_literals;

namespace {

// Expected texts are looked up by key instead of written out, so the checks do not depend on which
// language is in force.
QString L(const char* key) { return views::LocalizedQString(key); }

// Puts a real view controller over a scripted HTTP client and records quits and opened files
// instead of performing them. A test usually calls offer(), then showOver(), then
// setUpdateVersionType(), and plays the server by answering requests by their index in the fake's
// list.
class UpdateUiTest : public test::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    // The fake goes in before the controller is built, so the requests that the tests answer by
    // index land in its list.
    NetworkHelper::setClient(fake);
    ASSERT_TRUE(key.ok());
    // The public half of the test's key pair goes into the settings, so whatever key.sign()
    // produces passes the update's signature check, provided it was made over the same bytes.
    settings().setString(kUpdatePublicKeyKey, key.publicKeyPem());

    // A stand-in home window with a button that must not take clicks while covered.
    host = std::make_unique<QWidget>();
    host->resize(691, 520);
    host->setAutoFillBackground(true);
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, QColor(241, 243, 245));
    host->setPalette(pal);
    auto* layout = new QVBoxLayout(host.get());
    auto* title = new QLabel(QStringLiteral("Pivra Cast — home window"), host.get());
    title->setStyleSheet(QStringLiteral("font-size: 22px; color: rgb(55,114,251);"));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    hostButton = new QPushButton(QStringLiteral("Connect"), host.get());
    hostButton->setMinimumSize(300, 60);
    layout->addWidget(hostButton, 0, Qt::AlignHCenter);
    // The lambda captures the fixture. The connection ends with hostButton, which host owns and
    // TearDown destroys while the fixture is still alive.
    QObject::connect(hostButton, &QPushButton::clicked, [this] { ++hostClicks; });
    host->show();

    UpdateVersionController::Dependencies deps;
    deps.settings = &settings();
    deps.runningVersion = "1.0.0";
    // Quitting is reduced to a counter. The test process keeps running and a test can assert both
    // that a quit has not happened yet and that it happened once.
    deps.terminate = [this] { ++terminations; };
    deps.opener = [this](const std::filesystem::path& p) {
      opened.push_back(p);
      return true;
    };
    vc = new UpdateVersionViewController(deps);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }
  void TearDown() override {
    // The view has no parent before showOver() and after it is closed, so host would not delete it
    // then. If SetUp stopped early the pointer is still null, and deleting null does nothing.
    delete vc.data();
    host.reset();
    // Work still queued for the main loop runs here, before the base fixture is taken down, and
    // does not spill into the next test.
    test::drainMainQueue();
    UpdateFixture::TearDown();
  }

  // Makes the controller learn of a newer version: it starts the version query, answers it with a
  // one-entry list and waits for the callback. The cards take their version and notes from this
  // answer, so a test that checks those texts calls it first.
  void offer(const std::string& version, const std::string& notes) {
    bool answered = false;
    bool newer = false;
    vc->getVersionUpdateInfo([&](bool n, const OptionalText&, const OptionalText&, const OptionalText&) {
      answered = true;
      newer = n;
    });
    http::Response r;
    r.status = 200;
    // The innermost string-and-value pairs form one object and the braces around it make "list" an
    // array with that object as its single entry.
    r.body = nlohmann::json{{"list", {{{"versionName", version}, {"downUrl", "https://h/files/PivraCast.deb"}, {"describe", notes}}}}}.dump();
    // The query just sent is the last request in the fake's list, hence count() - 1. The callback
    // arrives through the main loop, so the answer has to be waited for.
    fake->respond(fake->count() - 1, r);
    ASSERT_TRUE(test::runUntil([&] { return answered; }, 20s));
    ASSERT_TRUE(newer);
  }
  // The main queue goes first because its tasks may change widgets; the Qt events this posts, such
  // as resizes and layout requests, are then handled by processEvents().
  void settle() {
    test::drainMainQueue();
    QApplication::processEvents();
  }
  // Fails only when the picture cannot be saved; its content is not compared with anything.
  // Settling first lets pending changes reach the image.
  void shoot(const char* name) {
    settle();
    std::filesystem::create_directories(ARTIFACT_DIR);
    const QString path = QStringLiteral(ARTIFACT_DIR "/") + QString::fromLatin1(name);
    EXPECT_TRUE(host->grab().save(path)) << path.toStdString();
  }
  // Integer division drops the half pixel: a 276 x 239 card in a 691 x 520 view belongs at (207,
  // 140), from 415 / 2 and 281 / 2.
  void expectCentred(QWidget* card) const {
    EXPECT_EQ(card->geometry(), QRect((vc->width() - card->width()) / 2, (vc->height() - card->height()) / 2,
                                      card->width(), card->height()));
  }
  // QTest hands the event straight to the given widget, whatever lies on top of it. A test that
  // cares about covering must find the target with childAt() first.
  void clickAt(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

  std::shared_ptr<http::FakeHttpClient> fake = std::make_shared<http::FakeHttpClient>();
  test::SigningKey key;
  std::unique_ptr<QWidget> host;
  // Owned by host, so it is valid only until TearDown resets host.
  QPushButton* hostButton = nullptr;
  int hostClicks = 0;
  // A guarded pointer: Qt clears it if the view is destroyed along with a parent, which keeps the
  // delete in TearDown from running twice.
  QPointer<UpdateVersionViewController> vc;
};

TEST_F(UpdateUiTest, NewVersionCardLiesOverTheDimmedWindowAndShowsPlainText) {
  offer("9.0.1", "Faster casting_<b>not bold</b>_%s %n");
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  settle();
  EXPECT_EQ(vc->parentWidget(), host.get());
  EXPECT_EQ(vc->geometry(), host->rect());
  EXPECT_EQ(vc->cover()->geometry(), vc->rect());
  EXPECT_EQ(vc->cover()->layerBackgroundColor(), QColor(0, 0, 0, 128));
  DiscoverNewVersionView* card = vc->discoverNewVersionView();
  ASSERT_TRUE(vc->hasCard(card));
  EXPECT_EQ(card->size(), QSize(276, 239));
  expectCentred(card);
  EXPECT_EQ(card->titleText()->text(), L("setting_newVersionFound"));
  EXPECT_EQ(card->versionText()->text(), L("setting_newVersion") + QStringLiteral(" v9.0.1"));
  // Underscores in the notes become line breaks and the last piece gets one too. The tag and the
  // percent signs must come through as characters, neither rendered as HTML nor used as format
  // directives.
  EXPECT_EQ(card->textView()->toPlainText(), QStringLiteral("Faster casting\n<b>not bold</b>\n%s %n"));
  EXPECT_EQ(card->updateBtn()->title(), L("setting_update"));
  EXPECT_EQ(card->updateBtn()->buttonColor(), QColor(55, 114, 251));
  shoot("update_card_new_version.png");

  // The window beneath takes no click while the cover lies on it.
  QTest::mouseClick(host.get(), Qt::LeftButton, Qt::NoModifier, hostButton->geometry().center());
  clickAt(vc->cover());
  EXPECT_EQ(hostClicks, 0);

  // The window grows: the cover follows and the card stays centred.
  host->resize(900, 640);
  settle();
  EXPECT_EQ(vc->geometry(), host->rect());
  expectCentred(card);

  // Close: the view leaves the window, which takes clicks again.
  clickAt(card->closeBtn());
  settle();
  // Closing detaches the view without destroying it, so the test can still query it afterwards.
  EXPECT_EQ(vc->parentWidget(), nullptr);
  EXPECT_FALSE(vc->isVisible());
  QTest::mouseClick(hostButton, Qt::LeftButton, Qt::NoModifier, hostButton->rect().center());
  EXPECT_EQ(hostClicks, 1);
}

TEST_F(UpdateUiTest, UpdateButtonDownloadsWithProgressTextThenQuitsAndOpensAtTermination) {
  offer("9.0.1", "notes");
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  settle();
  DiscoverNewVersionView* card = vc->discoverNewVersionView();
  // Request indexes start at 0, so the count before the click is also the index the download will
  // get.
  const size_t before = fake->count();
  clickAt(card->updateBtn());
  ASSERT_EQ(fake->count(), before + 1);
  const size_t d = before;
  EXPECT_EQ(fake->requests()[d].request.url, "https://h/files/PivraCast.deb");
  EXPECT_TRUE(fake->requests()[d].request.httpsOnly);
  // A second click does not start a second download.
  clickAt(card->updateBtn());
  EXPECT_EQ(fake->count(), before + 1);

  // The first report brings up the display but not yet a number: 120 of 1000 would be 12 %, and
  // the text still says 0 % with an empty bar.
  fake->progress(d, {120, 1000});
  settle();
  ASSERT_TRUE(card->progressBgView());
  // The display keeps 16 points from the card's edges: 276 - 2 * 16 = 244 wide, and its top is at
  // 239 - 16 - 38 = 185.
  EXPECT_EQ(card->progressBgView()->geometry(), QRect(16, 239 - 16 - 38, 244, 38));
  EXPECT_EQ(card->progressLabel()->text(), L("下载中") + QStringLiteral("  0%"));
  EXPECT_EQ(card->progressView()->width(), 0);
  // From the second report on the text and bar follow: 375 of 1000 is 37.5 %, and 244 * 0.375 =
  // 91.5 rounds up to 92.
  fake->progress(d, {375, 1000});
  settle();
  EXPECT_EQ(card->progressLabel()->text(), L("下载中") + QStringLiteral("  37.5%"));
  EXPECT_EQ(card->progressView()->width(), 92);  // 91.5 points
  // The download card receives the progress as well, although the new-version card is the one on
  // display.
  EXPECT_EQ(vc->versionUpdateView()->progress(), 37.5);
  shoot("update_card_new_version_downloading.png");

  const std::string body = "the new version";
  http::Response r;
  r.status = 200;
  r.effectiveUrl = "https://h/files/PivraCast.deb";
  fake->finishDownload(d, r, body);
  // The finished download triggers one more request, for the signature, at index d + 1. Waiting
  // for the count makes sure it exists before it is answered.
  ASSERT_TRUE(test::runUntil([&] { return fake->count() == d + 2; }, 20s));
  EXPECT_FALSE(card->progressBgView()) << "the display goes at 100 %";
  http::Response sig;
  sig.status = 200;
  sig.body = key.sign(body);
  fake->respond(d + 1, sig);
  ASSERT_TRUE(test::runUntil([&] { return terminations == 1; }, 20s));
  // The quit is requested before the file is opened; opening waits for the application's
  // termination.
  EXPECT_TRUE(opened.empty());
  // The application's termination, after TEARDOWN, runs the hook that opens the file.
  frame::AppDelegate::Hooks keep = frame::AppDelegate::shareAppDelegate().hooks();
  frame::AppDelegate::shareAppDelegate().setHooks({});
  frame::AppDelegate::shareAppDelegate().applicationWillTerminate();
  frame::AppDelegate::shareAppDelegate().setHooks(keep);
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{downloadFolder() / "PivraCast.deb"}));
}

TEST_F(UpdateUiTest, AFailedDownloadFreesTheUpdateButtonAndSaysSo) {
  offer("9.0.1", "notes");
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  settle();
  DiscoverNewVersionView* card = vc->discoverNewVersionView();
  // Taken before the download starts, in the card's coordinates, so that childAt() can tell later
  // which widget lies on top at the button's place.
  const QPoint button = card->updateBtn()->geometry().center();
  clickAt(card->updateBtn());
  const size_t d = fake->count() - 1;
  fake->progress(d, {120, 1000});
  fake->progress(d, {375, 1000});
  settle();
  ASSERT_TRUE(card->progressBgView());
  EXPECT_NE(card->childAt(button), card->updateBtn()) << "the running download's display covers the button";
  EXPECT_FALSE(card->downloadFailedLabel()->isVisible());

  fake->fail(d, {http::ErrorCode::Transport, "connection reset"});
  settle();
  EXPECT_FALSE(card->progressBgView()) << "the display goes, as at 100 %";
  EXPECT_EQ(card->childAt(button), card->updateBtn()) << "the button is reachable again";
  ASSERT_TRUE(card->downloadFailedLabel()->isVisible());
  EXPECT_EQ(card->downloadFailedLabel()->text(), L("下载失败"));
  EXPECT_FALSE(card->downloadFailedLabel()->geometry().intersects(card->textView()->geometry()));
  EXPECT_FALSE(card->downloadFailedLabel()->geometry().intersects(card->updateBtn()->geometry()));
  // A failed download leaves the application running, so the user can try again.
  EXPECT_EQ(terminations, 0);
  shoot("update_card_download_failed.png");

  // Pressed again, the button starts a new download, and the note goes with its first report.
  clickAt(card->childAt(button));
  // The failed download has index d and the retry d + 1. The count also shows that no signature
  // was requested for the failed file.
  ASSERT_EQ(fake->count(), d + 2);
  EXPECT_EQ(fake->requests()[d + 1].request.url, "https://h/files/PivraCast.deb");
  fake->progress(d + 1, {100, 1000});
  settle();
  EXPECT_FALSE(card->downloadFailedLabel()->isVisible());
  ASSERT_TRUE(card->progressBgView());
  EXPECT_EQ(card->progressLabel()->text(), L("下载中") + QStringLiteral("  0%"));
}

TEST_F(UpdateUiTest, TheAlertDrawsTheServicesAddressAsText) {
  // The reason names the signature's address, built from the service's downUrl.
  const std::string markup = "<img src=\"file:///etc/hostname\"><h1>big</h1>";
  bool answered = false;
  vc->getVersionUpdateInfo([&](bool, const OptionalText&, const OptionalText&, const OptionalText&) { answered = true; });
  http::Response r;
  r.status = 200;
  r.body = nlohmann::json{{"list", {{{"versionName", "9.0"}, {"downUrl", "https://h/files/a.deb?" + markup}}}}}.dump();
  fake->respond(fake->count() - 1, r);
  ASSERT_TRUE(test::runUntil([&] { return answered; }, 20s));
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  settle();
  clickAt(vc->discoverNewVersionView()->updateBtn());
  const size_t d = fake->count() - 1;
  http::Response file;
  file.status = 200;
  file.effectiveUrl = "https://h/files/a.deb";
  fake->finishDownload(d, file, "bytes");
  ASSERT_TRUE(test::runUntil([&] { return fake->count() == d + 2; }, 20s));
  // The signature's suffix goes after the path and before the query, so "a.deb?x" becomes
  // "a.deb.sig?x".
  EXPECT_EQ(fake->requests()[d + 1].request.url, "https://h/files/a.deb.sig?" + markup);
  // Without a signature the file cannot be checked, and the user is told so before the application
  // quits.
  fake->fail(d + 1, {http::ErrorCode::HttpStatus, "HTTP status 404", 404});
  QMessageBox* box = nullptr;
  ASSERT_TRUE(test::runUntil([&] {
    box = host->findChild<QMessageBox*>(QStringLiteral("updateNotOpenedAlert"));
    return box && box->isVisible();
  }, 20s));
  settle();
  const QString literal = QString::fromStdString(markup);
  int showing = 0;
  for (QLabel* label : box->findChildren<QLabel*>()) {
    // Hidden, empty and picture labels, such as the box's icon, have no visible text to check.
    if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) continue;
    SCOPED_TRACE(label->objectName().toStdString());
    if (label->textFormat() != Qt::PlainText) {
      EXPECT_FALSE(label->text().contains(QLatin1Char('<'))) << "markup in a rich-text label: " << label->text().toStdString();
    }
    if (!label->text().contains(literal)) continue;
    ++showing;
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    const QString text = label->text();
    // The label is given an emptying and a restoring step, so its text is the one thing that
    // changes. Comparing the ink with plain lines of the same font catches markup that was laid
    // out despite the declared format.
    const QRect ink = test::textInk(label, [&] { label->setText(QString()); }, [&] { label->setText(text); });
    EXPECT_TRUE(test::inkIsPlainLines(ink, text, label->font(), label->contentsRect().width()));
  }
  EXPECT_EQ(showing, 1) << "the address is shown once, as its characters";
  box->grab().save(QStringLiteral(ARTIFACT_DIR "/update_not_opened_alert_markup.png"));
  box->accept();
  ASSERT_TRUE(test::runUntil([&] { return terminations == 1; }, 20s));
}

// The screen's own wiring: a file push of this process, however it was started, holds the quit.
TEST_F(UpdateUiTest, AFinishedDownloadWaitsForTheProcesssRunningFilePush) {
  offer("9.0.1", "notes");
  // The push counts as running for as long as this handle is held; push.reset() below ends it.
  auto push = ftp::FilePushActivity::shared().pushStarted();
  ASSERT_TRUE(vc->downloadLatestVersion("https://h/files/PivraCast.deb", [](double, double) {}));
  const size_t d = fake->count() - 1;
  const std::string body = "the new version";
  http::Response r;
  r.status = 200;
  r.effectiveUrl = "https://h/files/PivraCast.deb";
  fake->finishDownload(d, r, body);
  ASSERT_TRUE(test::runUntil([&] { return fake->count() == d + 2; }, 20s));
  http::Response sig;
  sig.status = 200;
  sig.body = key.sign(body);
  fake->respond(d + 1, sig);
  // Once the assessment exists the signature has been dealt with, so the running push is what
  // still holds back the quit.
  ASSERT_TRUE(test::runUntil([&] { return vc->controller().assessment().has_value(); }, 20s));
  // The absence of an event cannot be waited for, so the loop runs a while to give a premature
  // quit the chance to show up.
  test::runFor(300ms);
  EXPECT_EQ(terminations, 0) << "the push still runs";
  push.reset();
  ASSERT_TRUE(test::runUntil([&] { return terminations == 1; }, 20s));
}

TEST_F(UpdateUiTest, LatestVersionCard) {
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeLatest);
  settle();
  LatestVersionView* card = vc->latestVersionView();
  ASSERT_TRUE(vc->hasCard(card));
  EXPECT_EQ(card->size(), QSize(356, 230));
  expectCentred(card);
  EXPECT_EQ(card->titleText()->text(), L("setting_CurrentlyLatestVersion"));
  EXPECT_EQ(card->sureBtn()->title(), L("setting_determine"));
  EXPECT_EQ(card->bottomBtn()->buttonColor(), QColor(87, 143, 255));
  shoot("update_card_latest_version.png");
  // A new-version card added later lies over it; neither is removed.
  vc->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  settle();
  EXPECT_TRUE(vc->hasCard(card));
  EXPECT_TRUE(vc->hasCard(vc->discoverNewVersionView()));
  // The conditional turns a missing child into a failed comparison instead of a null dereference.
  EXPECT_EQ(vc->childAt(vc->rect().center()) ? vc->childAt(vc->rect().center())->window() : nullptr, host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeLatest);
  settle();
  clickAt(card->sureBtn());
  EXPECT_EQ(vc->parentWidget(), nullptr);
}

TEST_F(UpdateUiTest, DownloadCardBarFollowsTheDownloadAndCancelStopsIt) {
  offer("9.0.1", "notes");
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeDownloading);
  settle();
  VersionUpdateView* card = vc->versionUpdateView();
  ASSERT_TRUE(vc->hasCard(card));
  EXPECT_EQ(card->size(), QSize(356, 230));
  EXPECT_EQ(card->titleLab()->text(), L("setting_newVersionFound"));
  EXPECT_EQ(card->versionLab()->text(), QStringLiteral("v9.0.1") + L("setting_Updating"));
  EXPECT_EQ(card->cancelBtn()->title(), L("setting_cancel"));
  EXPECT_EQ(card->progressView()->width(), 0) << "an empty bar before any progress";
  std::vector<double> about;
  ASSERT_TRUE(vc->downloadLatestVersion("https://h/files/PivraCast.deb", [&](double p, double) { about.push_back(p); }));
  const size_t d = fake->count() - 1;
  // Unlike the new-version card's display, this bar moves with the very first report.
  fake->progress(d, {640, 1000});
  settle();
  const double w = card->progressBgView()->width();
  // rightContens is the unfilled rest of the bar. At 64 % and a width of 300, for instance, 108
  // stay free and 192 are filled.
  EXPECT_DOUBLE_EQ(card->rightContens(), w - 0.64 * w);
  EXPECT_EQ(card->progressView()->width(), qRound(0.64 * w));
  EXPECT_EQ(about, (std::vector<double>{64}));
  shoot("update_card_downloading.png");
  // Clicks on the card itself go nowhere; cancel stops the download and closes.
  QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(10, 100));
  EXPECT_FALSE(fake->requests()[d].cancelled);
  clickAt(card->cancelBtn());
  EXPECT_TRUE(fake->requests()[d].cancelled);
  EXPECT_EQ(vc->parentWidget(), nullptr);
}

TEST_F(UpdateUiTest, AFileThatFailsItsCheckIsNamedInAPlainTextAlertBeforeQuitting) {
  offer("9.0.1", "notes");
  vc->showOver(host.get());
  vc->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  settle();
  clickAt(vc->discoverNewVersionView()->updateBtn());
  const size_t d = fake->count() - 1;
  http::Response r;
  r.status = 200;
  // The saved file is named after the address the download ended at, not the one requested. The
  // second tag has no slash, because a slash would start a new path segment and cut the name.
  r.effectiveUrl = "https://h/files/<b>Pivra<b>.deb";
  fake->finishDownload(d, r, "bytes");
  ASSERT_TRUE(test::runUntil([&] { return fake->count() == d + 2; }, 20s));
  http::Response sig;
  sig.status = 200;
  // The signature comes from the right key but covers different bytes, so the check fails on the
  // content and not on the key.
  sig.body = key.sign("other bytes");
  fake->respond(d + 1, sig);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(test::runUntil([&] {
    box = host->findChild<QMessageBox*>(QStringLiteral("updateNotOpenedAlert"));
    return box && box->isVisible();
  }, 20s));
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_TRUE(box->text().contains(QString::fromStdString((downloadFolder() / "<b>Pivra<b>.deb").string())));
  host->grab().save(QStringLiteral(ARTIFACT_DIR "/update_not_opened_alert_host.png"));
  box->grab().save(QStringLiteral(ARTIFACT_DIR "/update_not_opened_alert.png"));
  // The quit waits until the alert is dismissed, so the message can be read.
  EXPECT_EQ(terminations, 0);
  box->accept();
  ASSERT_TRUE(test::runUntil([&] { return terminations == 1; }, 20s));
  // Even a further close opens nothing: the file that failed its check never reaches the opener.
  vc->closeApp();
  EXPECT_TRUE(opened.empty());
}

}  // namespace
