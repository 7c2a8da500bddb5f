// The home window's Qt views over their controller, with fakes for the session manager,
// discovery and the overlays (offscreen): where everything sits, what typing does, the
// code-entry overlay, and the connected screen laid over the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QPointer>

#include <memory>

#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "home/home_fakes.h"
#include "home/home_test_support.h"
#include "home/ui/ColorLineTextField.h"
#include "home/ui/HomeEnterView.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/test_main_loop.h"
#include "views/BlockingEventsView.h"
#include "views/FlatButton.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::home {
namespace {

using namespace test::home;
using test::connected::FakePort;

class HomeUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HomeController::Dependencies d;
    d.reuqestVersionUpdate = [] {};  // the version check has tests of its own
    d.session = &info;
    d.manager = session;
    d.discovery = discovery;
    d.sound = sound;
    d.overlays = overlays;
    d.center = &center;
    ConnectedScreenController::Dependencies c;
    c.session = &info;
    c.manager = connectedPort;
    c.center = &center;
    c.systemScreens = [] { return ScreenList{}; };
    windowController = std::make_unique<HomeWindowController>(d, c);
    window = windowController->window();
    window->show();
    home = windowController->contentViewController();
    ASSERT_NE(home, nullptr);
    test::drainMainQueue();
    log.clear();
  }
  void TearDown() override {
    windowController.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::drainMainQueue();
  }
  void screenshot(const char* name) {
    test::drainMainQueue();
    QDir().mkpath(ARTIFACT_DIR);
    const QString path = QString("%1/%2.png").arg(ARTIFACT_DIR, name);
    ASSERT_TRUE(window->grab().save(path)) << path.toStdString();
  }
  // A connect attempt from the field, answered with `result`.
  void connectAnswered(const QString& typed, int64_t result) {
    home->inputField()->setFocus();
    home->inputField()->clear();
    test::typeText(home->inputField(), typed);
    test::key(home->inputField(), Qt::Key_Return);
    session->answer(result);
    test::drainMainQueue();
  }
  void deleteLaterNow() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  test::ScratchConfig config;
  notify::NotificationCenter center;
  NetServiceInfo info;
  Log log;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(log);
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>(log);
  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>(log);
  std::shared_ptr<FakeOverlays> overlays = std::make_shared<FakeOverlays>(log);
  test::connected::Log connectedLog;
  std::shared_ptr<FakePort> connectedPort = std::make_shared<FakePort>(connectedLog);
  std::unique_ptr<HomeWindowController> windowController;
  QWidget* window = nullptr;
  HomeViewController* home = nullptr;
};

TEST_F(HomeUiTest, TheViewsSitWhereTheLayoutPutsThem) {
  EXPECT_EQ(window->size(), QSize(691, 520));
  EXPECT_EQ(home->geometry(), QRect(0, 0, 691, 520));
  EXPECT_EQ(home->palette().color(QPalette::Window), QColor(241, 243, 245));
  EXPECT_EQ(home->setBtn()->geometry(), QRect(14, 6, 28, 28));
  // The header row: "Network:" then the (empty) Wi-Fi name 10 to its right, centred as a pair.
  EXPECT_EQ(home->titleLabel()->text(), views::LocalizedQString("home_notwork") + ":");
  EXPECT_TRUE(home->wifiNameLabel()->text().isEmpty());
  const QRect header = home->headerRow()->geometry();
  EXPECT_EQ(header.top(), 39);
  EXPECT_LE(std::abs(header.center().x() - 345), 1);
  EXPECT_EQ(home->wifiNameLabel()->x(), home->titleLabel()->geometry().right() + 1 + 10);
  const QRect disc = home->discLabel()->geometry();
  EXPECT_EQ(disc.top(), 70);
  EXPECT_EQ(disc.height(), 20);
  EXPECT_LE(std::abs(disc.center().x() - 345), 1);
  EXPECT_EQ(home->inputField()->geometry(), QRect(136, 104, 341, 38));
  EXPECT_EQ(home->clearBtn()->geometry(), QRect(444, 108, 30, 30));
  EXPECT_EQ(home->confirmBtn()->geometry(), QRect(484, 104, 71, 38));
  EXPECT_EQ(home->deviceList()->geometry().topLeft(), QPoint(136, 158));
  EXPECT_EQ(home->refreshBtn()->geometry().right() + 1, 555);
  EXPECT_EQ(home->refreshBtn()->size(), QSize(24, 24));
  EXPECT_LE(std::abs(home->refreshBtn()->geometry().center().y() - home->deviceList()->geometry().center().y()), 1);
  EXPECT_EQ(home->noDeviceImage()->geometry(), QRect(234, 188, 222, 152));
  EXPECT_EQ(home->noDeviceTip()->y(), 340);
  const QRect reason = home->noDeviceLabel()->geometry();
  EXPECT_EQ(reason.top(), 367);
  EXPECT_LE(reason.width(), 670);
  EXPECT_GE(reason.height(), 40);
  EXPECT_EQ(home->homeView()->geometry(), QRect(120, 178, 451, 520 - 30 - 178));
  // At start: the list hidden, the no-receiver views shown, clear hidden, confirm pale and off.
  EXPECT_FALSE(home->homeView()->isVisible());
  EXPECT_TRUE(home->noDeviceImage()->isVisible());
  EXPECT_TRUE(home->noDeviceLabel()->isVisible());
  EXPECT_FALSE(home->clearBtn()->isVisible());
  EXPECT_FALSE(home->confirmBtn()->isEnabled());
  EXPECT_DOUBLE_EQ(home->confirmBtn()->buttonColor().alphaF(), QColor(55, 114, 251, 102).alphaF());
  EXPECT_EQ(home->inputField()->placeholderText(), views::LocalizedQString("home_enter_tips"));
  // A second read gives the same view.
  EXPECT_EQ(home->inputField(), home->inputField());
  EXPECT_EQ(home->confirmBtn(), home->confirmBtn());
  EXPECT_EQ(home->setBtn(), home->setBtn());
  // The clear button lies above the field.
  EXPECT_EQ(home->childAt(459, 123), home->inputField());
  home->setClearButtonHidden(false);
  EXPECT_EQ(home->childAt(459, 123), home->clearBtn());
  home->setClearButtonHidden(true);
  screenshot("home_window_empty");
}

TEST_F(HomeUiTest, TypingIsFilteredAndEnterConnects) {
  ColorLineTextField* field = home->inputField();
  field->setFocus();
  test::typeText(field, "abc-12");
  EXPECT_EQ(field->text(), "ABC12");
  EXPECT_TRUE(home->confirmBtn()->isEnabled());
  EXPECT_FALSE(home->clearBtn()->isHidden());
  EXPECT_EQ(home->confirmBtn()->buttonColor(), QColor(55, 114, 251));
  for (int i = 0; i < 5; ++i) test::key(field, Qt::Key_Backspace);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_FALSE(home->confirmBtn()->isEnabled());
  EXPECT_TRUE(home->clearBtn()->isHidden());
  // Enter in an empty field does nothing.
  test::key(field, Qt::Key_Return);
  EXPECT_EQ(count(log, "showLoading"), 0u);
  // Text set by code is not filtered.
  home->setInputText("abc");
  EXPECT_EQ(field->text(), "abc");
  field->clear();
  test::typeText(field, "192\u3002168\u30021\u300220");
  EXPECT_EQ(field->text(), "192.168.1.20");
  EXPECT_EQ(field->insertionPointColor(), QColor(55, 114, 251));
  test::key(field, Qt::Key_Return);
  EXPECT_EQ(log, (Log{"showLoading", "connect 192.168.1.20"}));
  // The clear button empties the field and hides itself.
  test::click(home->clearBtn());
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(home->clearBtn()->isHidden());
}

TEST_F(HomeUiTest, TheCodeEntryOverlayTakesACodeAndGoesAway) {
  info.setServiceIP(std::string("10.0.0.5"));
  connectAnswered("10.0.0.5", 8);
  // A typed address and no code yet: the alert, then the overlay over the whole window.
  ASSERT_NE(home->alert(), nullptr);
  EXPECT_TRUE(home->alert()->isVisible());
  EXPECT_EQ(home->alert()->text(), views::LocalizedQString("connect_error_tips"));
  EXPECT_EQ(home->alert()->windowModality(), Qt::WindowModal);
  home->alert()->accept();
  ASSERT_TRUE(home->hasEnterView());
  QPointer<HomeEnterView> overlay = home->enterView();
  ASSERT_TRUE(overlay->isShown());
  EXPECT_EQ(overlay->geometry(), home->rect());
  EXPECT_EQ(window->focusWidget(), overlay->textField()) << "the field has the window's focus";
  EXPECT_EQ(overlay->titleLab()->text(), views::LocalizedQString("home_inputCode_title"));
  EXPECT_FALSE(overlay->connectBtn()->isEnabled());

  // A click on the dimmed area over the (enabled) confirm button goes no further.
  ASSERT_TRUE(home->confirmBtn()->isEnabled());
  EXPECT_EQ(test::clickThrough(home, QPoint(520, 123)), overlay.data());
  EXPECT_EQ(count(log, "connect 10.0.0.5"), 1u);

  test::typeText(overlay->textField(), "abcdefghij");
  EXPECT_EQ(overlay->textField()->text(), "ABCDEFGH");
  EXPECT_TRUE(overlay->connectBtn()->isEnabled());
  EXPECT_EQ(overlay->connectBtn()->buttonColor(), QColor(55, 114, 251));
  screenshot("home_code_entry_overlay");

  // The connect button: its own click handler must outlive the overlay being dropped.
  log.clear();
  test::click(overlay->connectBtn());
  EXPECT_EQ(info.code(), std::optional<std::string>("ABCDEFGH"));
  EXPECT_EQ(log, (Log{"showLoading", "connect 10.0.0.5"}));
  EXPECT_FALSE(home->hasEnterView());
  ASSERT_FALSE(overlay.isNull()) << "deleted later, not under its own handler";
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_TRUE(overlay->textField()->text().isEmpty());
  deleteLaterNow();
  EXPECT_TRUE(overlay.isNull());

  // The code was wrong: the alert, the main field emptied, no overlay.
  session->answer(8);
  test::drainMainQueue();
  EXPECT_TRUE(home->alert()->isVisible());
  home->alert()->accept();
  EXPECT_TRUE(home->inputField()->text().isEmpty());
  EXPECT_FALSE(home->hasEnterView());
  EXPECT_EQ(info.code(), std::nullopt);

  // Asked again: a fresh overlay; its close button keeps it for the next time.
  connectAnswered("10.0.0.5", 8);
  home->alert()->accept();
  QPointer<HomeEnterView> second = home->enterView();
  ASSERT_TRUE(second->isShown());
  test::typeText(second->textField(), "xy");
  test::click(second->closeBtn());
  EXPECT_FALSE(second->isShown());
  EXPECT_EQ(home->enterView(), second.data());
  EXPECT_EQ(second->textField()->text(), "XY");
}

TEST_F(HomeUiTest, ASessionOpensItsConnectedScreenWhateverElseLiesOverTheWindow) {
  // Another screen laid over the window first (as the update card will be).
  auto* card = new QWidget(home);
  card->setGeometry(20, 420, 100, 50);
  card->show();
  home->addChildViewController(card);
  info.setDeviceName(std::string("Meeting Room"));
  connectAnswered("10.0.0.5", 0);
  ConnectedViewController* screen = home->connectedViewController();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->geometry(), home->rect());
  EXPECT_TRUE(screen->isVisible());
  EXPECT_EQ(home->childAt(240, 123), screen->blockingEventsView()) << "the screen covers the field";
  EXPECT_EQ(screen->deviceNameLabel()->text(), "Meeting Room");
  EXPECT_TRUE(home->inputField()->text().isEmpty());
  EXPECT_FALSE(home->confirmBtn()->isEnabled());
  EXPECT_EQ(home->childViewControllers().size(), 2u);
  screenshot("connected_screen");

  // The disconnect button: TEARDOWN goes out, the screen goes, the field shows again.
  QPointer<ConnectedViewController> gone(screen);
  test::click(screen->disconnectBtn());
  EXPECT_EQ(connectedLog.count("send disconnect"), 1u);
  test::drainMainQueue();
  deleteLaterNow();
  EXPECT_TRUE(gone.isNull());
  EXPECT_FALSE(home->hasConnectedScreen());
  EXPECT_EQ(home->childAt(240, 123), home->inputField());
  EXPECT_FALSE(home->confirmBtn()->isEnabled()) << "disabled until the user types again";
}

}  // namespace
}  // namespace pivra::home
