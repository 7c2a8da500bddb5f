// The connected screen's Qt view over its controller (offscreen): the title row, the buttons'
// visibility, the click cover, and a casting screen shown over it that the disconnect ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Screen/vc/cast/ui/ScreenCastViewController.h"
#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/connected/ui/CastWarningView.h"
#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "Screen/vc/connected/ui/UploadSheetView.h"
#include "home/home_test_support.h"
#include "Utils/FTPManager/FilePushFlow.h"
#include "frame/AppDelegate.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/test_main_loop.h"
#include "views/AuthorView.h"
#include "views/BlockingEventsView.h"
#include "views/FlatButton.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra {
namespace {

using test::connected::FakePort;
using test::connected::Log;

// The home window beneath: counts the presses that reach it.
class Host : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

void clickAt(QWidget* top, QPoint p) {
  QWidget* w = top->childAt(p);
  if (!w) w = top;
  const QPointF local = w->mapFrom(top, QPointF(p));
  QMouseEvent press(QEvent::MouseButtonPress, local, w->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, local, w->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// What a casting screen needs to start and to be torn down, recorded.
class CastPort : public CastSessionPort {
 public:
  explicit CastPort(Log& log) : log_(log) {}
  void severChangeVoiceType(BoolBlock) override {}
  void severChangePauseCast(Block) override {}
  void severChangeResumeCast(Block) override {}
  void severChangeEndAction(Block) override {}
  void severChangeControl(DataBlock) override {}
  void severChangeFullScreenType(BoolBlock) override {}
  void severChangeCastLine(CastLinesBlock) override {}
  void sendVoiceType(bool) override {}
  void sendFullScreenType(bool) override {}
  void sendPauseCast() override {}
  void sendResumeCast() override {}
  void sendEndAction() override { log_.add("cast: send end"); }

 private:
  Log& log_;
};
class CastDisplays : public CastDisplaySwitch {
 public:
  explicit CastDisplays(Log& log) : log_(log) {}
  void createXXWithSize(double, double, ScreenListBlock) override {}
  void deleteDisplayWithBlock(ScreenListBlock) override { log_.add("cast: delete virtual display"); }

 private:
  Log& log_;
};
class CastSound : public CastSoundOutput {
 public:
  explicit CastSound(Log& log) : log_(log) {}
  bool listenSystemSpeaker(bool) override { return true; }
  void undoCastMute() override {}
  void resetAudio() override { log_.add("cast: reset audio"); }
  void setOutputDeviceByPivraAudio() override {}
  void setOutputDeviceByBuildIn() override {}
  void setDefaultOutputMuted(bool) override {}

 private:
  Log& log_;
};

class ConnectedUiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    delete host.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::drainMainQueue();
  }
  ConnectedViewController* load() {
    delete host.data();
    host = new Host;
    host->resize(691, 520);
    ConnectedScreenController::Dependencies d;
    d.session = &info;
    d.manager = port;
    d.center = &center;
    d.systemScreens = [] { return ScreenList{}; };
    screen = new ConnectedViewController(d, host);
    screen->setDisconnectBlock([this] { log.add("disconnectBlock"); });
    screen->viewDidLoad();
    screen->setGeometry(host->rect());
    host->show();
    test::drainMainQueue();
    return screen;
  }

  notify::NotificationCenter center;
  NetServiceInfo info;
  Log log;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>(log);
  QPointer<Host> host;
  QPointer<ConnectedViewController> screen;
};

TEST_F(ConnectedUiTest, TheTitleRowNamesTheReceiverCentredBelowTheTop) {
  info.setDeviceName(std::string("<b>Room</b> 7"));
  load();
  EXPECT_EQ(screen->connectedLabel()->text(), views::LocalizedQString("screencast_connected"));
  EXPECT_EQ(screen->deviceNameLabel()->text(), "<b>Room</b> 7") << "shown as plain text";
  EXPECT_EQ(screen->deviceNameLabel()->textColor(), QColor(55, 114, 251));
  EXPECT_EQ(screen->connectedLabel()->textColor(), QColor(51, 51, 51));
  const QRect row = screen->titleView()->geometry();
  EXPECT_EQ(row.top(), 55);
  EXPECT_LE(std::abs(row.center().x() - 345), 1);
  EXPECT_EQ(screen->deviceNameLabel()->x(), screen->connectedLabel()->geometry().right() + 1 + 10);
  EXPECT_EQ(screen->palette().color(QPalette::Window), QColor(241, 243, 245));
  EXPECT_EQ(screen->screenLabel()->text(), views::LocalizedQString("screencast_window"));
  EXPECT_EQ(screen->reverseScreenLabel()->text(), views::LocalizedQString("screencast_display"));
  EXPECT_EQ(screen->disconnectBtn()->text(), views::LocalizedQString("screencast_disconnect"));
  EXPECT_EQ(screen->backPlayBtn()->text(), views::LocalizedQString("screencast_reverse"));
  EXPECT_EQ(screen->workCastBtn()->text(), views::LocalizedQString("workCast"));
  EXPECT_EQ(screen->voiceLabel()->text(), views::LocalizedQString("screencast_computer"));
  EXPECT_TRUE(screen->backPlayBtn()->isVisible());
  EXPECT_TRUE(screen->filePushBtn()->isVisible());

  // No name known: the connected text alone, still (nearly) centred.
  info.setDeviceName(std::nullopt);
  info.setIsBase(true);
  load();
  EXPECT_TRUE(screen->deviceNameLabel()->text().isEmpty());
  const QRect alone = screen->connectedLabel()->geometry().translated(screen->titleView()->pos());
  EXPECT_LE(std::abs(alone.center().x() - 345), 6);
  // A base receiver: no reverse casting; the file push takes its place.
  EXPECT_FALSE(screen->backPlayBtn()->isVisible());
  EXPECT_TRUE(screen->filePushBtn()->isVisible());
  EXPECT_EQ(screen->filePushBtn()->x(), screen->windowBgView()->x());
}

// A receiver's long name: "Connected to" stays whole and the name is cut to what the window
// leaves (the row keeps 20 points free on each side), so the row never runs past the window.
TEST_F(ConnectedUiTest, ALongReceiverNameIsCutToTheWindowAndTheConnectedTextStaysWhole) {
  for (const std::string& name : {std::string(55, 'W'), std::string(10'000, 'W'), std::string("Room 1\nRoom 2 ") + std::string(80, 'W')}) {
    SCOPED_TRACE(name.substr(0, 20) + "… of " + std::to_string(name.size()));
    info.setDeviceName(name);
    load();
    views::NSLabel* connected = screen->connectedLabel();
    views::NSLabel* shown = screen->deviceNameLabel();
    EXPECT_EQ(connected->width(), connected->sizeHint().width()) << "the connected text is whole";
    const QRect nameInScreen = shown->geometry().translated(screen->titleView()->pos());
    const QRect connectedInScreen = connected->geometry().translated(screen->titleView()->pos());
    EXPECT_GE(connectedInScreen.left(), 20);
    EXPECT_LE(nameInScreen.right() + 1, screen->width() - 20);
    EXPECT_GT(shown->width(), 100) << "the name keeps the rest of the row";
    EXPECT_LE(std::abs(screen->titleView()->geometry().center().x() - screen->width() / 2), 1);
  }
}

TEST_F(ConnectedUiTest, AClickBetweenTheTilesGoesNowhere) {
  load();
  const QRect a = screen->windowBgView()->geometry(), b = screen->entensionWindowBgView()->geometry();
  const QPoint gap((a.right() + b.left()) / 2, a.center().y());
  EXPECT_EQ(screen->childAt(gap), screen->blockingEventsView());
  clickAt(host, gap);
  clickAt(host, QPoint(345, 400));
  EXPECT_EQ(host->presses, 0);
  EXPECT_TRUE(log.all().size() == 6u) << "nothing beyond the load's registrations";
}

TEST_F(ConnectedUiTest, TheDisconnectEndsACastingScreenShownOverTheScreen) {
  info.appendConnectedIP("10.0.0.5");
  load();
  ScreenCastController::Dependencies d;
  d.session = &info;
  d.manager = std::make_shared<CastPort>(log);
  d.virtualDisplay = std::make_shared<CastDisplays>(log);
  d.sound = std::make_shared<CastSound>(log);
  d.center = &center;
  QPointer<ScreenCastViewController> cast = new ScreenCastViewController(d, screen);
  cast->setMinimiseMainWindow([] {});
  cast->setScreens({});
  cast->setCastType(CastTypeDesktop);
  cast->viewDidLoad();
  cast->setStopScreen([this] { log.add("cast: stopScreen"); });
  cast->setGeometry(screen->rect());
  cast->show();
  log.clear();

  QPointer<ConnectedViewController> gone(screen);
  // The casting screen covers the buttons; the disconnect road is the same from anywhere.
  screen->controller().clickDisconnect();
  // The cast's own tear-down would wait for TEARDOWN's reply, which never comes.
  ASSERT_TRUE(test::runUntil([&] { return cast.isNull() || !cast->parentWidget(); }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());
  const auto lines = log.all();
  EXPECT_EQ(log.count("disconnectBlock"), 1u);
  EXPECT_EQ(log.count("send disconnect"), 1u);
  EXPECT_EQ(log.count("cast: stopScreen"), 1u);
  EXPECT_EQ(log.count("cast: reset audio"), 1u);
  EXPECT_EQ(log.count("cast: delete virtual display"), 1u);
  EXPECT_EQ(log.count("cast: send end"), 0u) << "the session's end is TEARDOWN, not BYE";
  EXPECT_TRUE(info.connectedIP().empty());
}

TEST_F(ConnectedUiTest, TheApprovalOverlayTellsACancelFromAHide) {
  load();
  frame::AppDelegate::installOverlayWindow();
  frame::AppDelegate::shareAppDelegate().setShowWindow(host);
  std::vector<bool> finished;
  views::AuthorView::show([&](bool cancelled) { finished.push_back(cancelled); });
  views::AuthorView::setTitle(QStringLiteral("Waiting"));
  test::drainMainQueue();
  auto* overlay = views::AuthorView::sharedIntance();
  ASSERT_TRUE(overlay->isShown());
  EXPECT_EQ(overlay->geometry(), host->rect());
  EXPECT_EQ(overlay->title()->text(), "Waiting");
  EXPECT_EQ(overlay->bgView()->size(), QSize(250, 150));
  // A click anywhere on it, the button included, cancels: YES once, and it goes.
  clickAt(host, overlay->button()->mapTo(host, overlay->button()->rect().center()));
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_FALSE(overlay->isShown());
  EXPECT_EQ(host->presses, 0) << "nothing beneath got the click";
  // The block stays: a later hide calls it with NO.
  views::AuthorView::hide();
  test::drainMainQueue();
  EXPECT_EQ(finished, (std::vector<bool>{true, false}));
  // A show from another thread, then a hide: shown, then removed, in that order.
  std::vector<bool> second;
  std::thread([&] {
    views::AuthorView::show([&](bool c) { second.push_back(c); });
    views::AuthorView::hide();
  }).join();
  test::drainMainQueue();
  EXPECT_EQ(second, std::vector<bool>{false});
  EXPECT_FALSE(overlay->isShown());
  frame::AppDelegate::shareAppDelegate().setShowWindow(nullptr);
}

TEST_F(ConnectedUiTest, TheNoticeStoresItsCheckboxAndGoesOnWhenClosed) {
  test::ScratchConfig config;
  auto& d = defaults::Defaults::standard();
  load();
  int closed = 0;
  QPointer<CastWarningView> notice = new CastWarningView(screen->rect(), screen);
  notice->setOnClosed([&] { ++closed; });
  notice->show();
  EXPECT_EQ(notice->bgView()->size(), QSize(300, 200));
  EXPECT_EQ(notice->checkImageName(), QStringLiteral("未选择"));
  // A check box, square: its frame runs through the corners a round choice leaves empty.
  auto frameAtCorners = [&] {
    const QImage box = notice->checkBtn()->pixmap().toImage();
    int inked = 0;
    for (QPoint corner : {QPoint(6, 6), QPoint(33, 6), QPoint(6, 33), QPoint(33, 33)})
      if (box.pixelColor(corner).alpha() > 128 && box.pixelColor(corner).lightness() < 200) ++inked;
    return inked;
  };
  EXPECT_EQ(frameAtCorners(), 4) << "the box is drawn round";
  // A click on the card outside the controls changes nothing.
  clickAt(host, notice->bgView()->mapTo(host, QPoint(5, 100)));
  EXPECT_FALSE(d.hasKey("CastWarning"));
  clickAt(host, notice->controlView()->mapTo(host, notice->controlView()->rect().center()));
  EXPECT_TRUE(d.boolForKey("CastWarning")) << "each click is stored at once";
  EXPECT_EQ(notice->checkImageName(), QStringLiteral("已选择"));
  EXPECT_EQ(frameAtCorners(), 4) << "the ticked box is drawn round";
  clickAt(host, notice->controlView()->mapTo(host, notice->controlView()->rect().center()));
  EXPECT_TRUE(d.hasKey("CastWarning"));
  EXPECT_FALSE(d.boolForKey("CastWarning"));
  clickAt(host, notice->controlView()->mapTo(host, notice->controlView()->rect().center()));
  clickAt(host, notice->closeBtn()->mapTo(host, notice->closeBtn()->rect().center()));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(d.boolForKey("CastWarning"));
  d.reload();
  EXPECT_TRUE(d.boolForKey("CastWarning")) << "written to the file";
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(notice.isNull());
  EXPECT_EQ(host->presses, 0);
}

// The file push's open panel: window-modal on the screen's window, one existing file of the
// push's types; it answers once, with the file or with nothing.
TEST_F(ConnectedUiTest, TheOpenPanelPicksOneFileOfThePushsTypesAndAnswersOnce) {
  load();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pivra-panel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "notes.pdf").string();
  std::ofstream(file) << "x";
  std::vector<std::optional<std::string>> answers;
  auto record = [&](std::optional<std::string> p) { answers.push_back(std::move(p)); };

  screen->pickFile(ftp::kFilePushFileTypes, record);
  QFileDialog* panel = screen->openPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
  ASSERT_NE(panel->parentWidget(), nullptr);
  EXPECT_EQ(panel->parentWidget()->window(), host.data());
  EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile) << "files only, one of them";
  EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_EQ(panel->windowTitle(), QStringLiteral("Pivra Cast"));
  // It opens in the home folder, not in the process's working folder.
  EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir::home().canonicalPath());
  ASSERT_EQ(panel->nameFilters().size(), 1);
  // The filter reads as a name; its patterns are for the matching only.
  EXPECT_TRUE(panel->testOption(QFileDialog::HideNameFilterDetails));
  const QString filter = panel->nameFilters()[0];
  const QString name = views::LocalizedQString("filePushFileTypes");
  ASSERT_TRUE(filter.startsWith(name + " (")) << filter.toStdString();
  // What the panel's type box shows: its items as the person reads them.
  auto* types = panel->findChild<QComboBox*>("fileTypeCombo");
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types->currentText(), name);
  EXPECT_FALSE(types->currentText().contains(QLatin1Char('['))) << "no raw patterns";
  // The dialog matches case-sensitively on Linux: every type in any case, nothing else.
  const QStringList patterns = filter.mid(name.size() + 2).chopped(1).split(QLatin1Char(' '));
  EXPECT_EQ(patterns.size(), 14) << "one pattern per type, whatever case the list gives it in";
  auto shown = [&](const QString& name) {
    for (const QString& p : patterns) {
      if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(p)).match(name).hasMatch()) return true;
    }
    return false;
  };
  for (const char* name : {"notes.pdf", "Notes.PDF", "clip.mp4", "clip.MP4", "Clip.Mov", "song.mp3", "a.WMA",
                           "photo.Jpeg", "photo.JPG", "sheet.XLSX", "talk.ppt", "read.TXT", "report.docx"}) {
    EXPECT_TRUE(shown(QString::fromUtf8(name))) << name;
  }
  for (const char* name : {"tool.exe", "notes.pdf.sh", "mp4", "archive.zip", "clip.mp"}) {
    EXPECT_FALSE(shown(QString::fromUtf8(name))) << name;
  }
  panel->selectFile(QString::fromStdString(file));
  static_cast<QDialog*>(panel)->accept();  // its Open button
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::string>(file));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(screen->openPanel(), nullptr) << "gone once answered";

  // The next panel opens where the last file was picked; closed without a file.
  screen->pickFile(ftp::kFilePushFileTypes, record);
  ASSERT_NE(screen->openPanel(), nullptr);
  EXPECT_EQ(QDir(screen->openPanel()->directory()).canonicalPath(), QDir(QString::fromStdString(dir.string())).canonicalPath());
  screen->openPanel()->reject();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt);

  // The screen goes while the panel is up: the panel goes too, and says so once.
  screen->pickFile(ftp::kFilePushFileTypes, record);
  QPointer<QFileDialog> third = screen->openPanel();
  screen->controller().clickDisconnect();
  ASSERT_TRUE(test::runUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return screen.isNull();
  }));
  EXPECT_TRUE(third.isNull() || !third->isVisible());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], std::nullopt);
  std::filesystem::remove_all(dir);
}

// The progress sheet: laid over the connected screen itself (no window of its own), attached to
// its top edge and centred, 420 wide, with the message, the progress line and its one button;
// clicks beside it reach nothing beneath. The button (or Escape) answers 1000 once; closed by
// the push it answers nothing.
TEST_F(ConnectedUiTest, TheProgressSheetStandsOverTheScreenAndTellsTheUsersCloseFromThePushs) {
  load();
  std::vector<int64_t> ended;
  screen->showUploadSheet("Uploading", "Cancel upload", [&](int64_t code) { ended.push_back(code); });
  QPointer<UploadSheetView> sheet = screen->alert();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_FALSE(sheet->isWindow()) << "a sheet on the screen, not a window of its own";
  EXPECT_EQ(sheet->parentWidget(), screen.data());
  EXPECT_EQ(sheet->geometry(), screen->rect()) << "it covers the screen";
  const QRect card = sheet->card()->geometry();
  EXPECT_EQ(card.width(), UploadSheetView::kSheetWidth);
  EXPECT_EQ(card.top(), 0) << "attached to the top edge";
  EXPECT_LE(std::abs(card.center().x() - screen->width() / 2), 1) << "centred";
  EXPECT_EQ(sheet->message(), "Uploading");
  EXPECT_EQ(sheet->button()->text(), "Cancel upload");
  EXPECT_GE(sheet->button()->geometry().bottom(), sheet->informativeLabel()->geometry().bottom()) << "below the text";
  const int height = card.height();
  screen->setUploadSheetText(ftp::uploadProgressText("Uploaded ", 0.456f));
  EXPECT_EQ(sheet->informativeText(), "Uploaded 46%");
  EXPECT_EQ(sheet->card()->height(), height) << "the progress line had its place";
  // A click beside the card goes no further than the sheet.
  const int presses = host->presses;
  clickAt(host, QPoint(screen->width() - 10, screen->height() - 10));
  EXPECT_EQ(host->presses, presses);
  EXPECT_TRUE(ended.empty());
  test::click(sheet->button());
  EXPECT_EQ(ended, std::vector<int64_t>{1000});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(sheet.isNull());
  EXPECT_EQ(screen->alert(), nullptr);

  // Escape is the same button.
  screen->showUploadSheet("Uploading", "Cancel upload", [&](int64_t code) { ended.push_back(code); });
  sheet = screen->alert();
  ASSERT_NE(sheet, nullptr);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(sheet->button(), &esc);
  EXPECT_EQ(ended, (std::vector<int64_t>{1000, 1000}));

  // Closed by the push (its end), and a sheet replaced by the next push's: no answer.
  screen->showUploadSheet("Uploading", "Cancel upload", [&](int64_t code) { ended.push_back(code); });
  QPointer<UploadSheetView> first = screen->alert();
  screen->showUploadSheet("Uploading", "Cancel upload", [&](int64_t code) { ended.push_back(code); });
  EXPECT_NE(screen->alert(), first.data());
  EXPECT_TRUE(first.isNull() || !first->isVisible());
  screen->closeUploadSheet();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(screen->alert(), nullptr);
  EXPECT_EQ(ended.size(), 2u);
  screen->setUploadSheetText("late");  // nothing to write on
}

}  // namespace
}  // namespace pivra
