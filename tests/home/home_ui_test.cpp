// The home window's Qt views over their controllers, with fakes for the session manager,
// discovery (and the mDNS daemon behind the receiver list), the Wi-Fi name, reachability and
// the overlays (offscreen): where everything sits, what typing does, the code-entry overlay,
// the receiver list and its no-receiver views, the Wi-Fi label, and the connected screen laid
// over the window; and names from receivers and the network, given markup, drawn as their
// characters.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>

#include <memory>

#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "frame/AppDelegate.h"
#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/home_test_support.h"
#include "home/home_window_fakes.h"
#include "home/ui/ColorLineTextField.h"
#include "home/ui/HomeEnterView.h"
#include "home/settings/HomeSettings.h"
#include "home/ui/HomeNoDataTipsView.h"
#include "home/ui/HomePanels.h"
#include "home/ui/HomeSettingView.h"
#include "home/ui/HomeView.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/scratch_config.h"
#include "support/drawn_text.h"
#include "support/test_main_loop.h"
#include "views/BlockingEventsView.h"
#include "views/FlatButton.h"
#include "views/GiveAuthorView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::home {
namespace {

using namespace test::home;
using namespace std::chrono_literals;
using test::connected::FakePort;

class HomeUiTest : public ::testing::Test, protected HomeWindowFakes {
 protected:
  void SetUp() override {
    home = openWindow();
    ASSERT_NE(home, nullptr);
    test::drainMainQueue();
    log.clear();
  }
  void TearDown() override { closeWindow(); }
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

  HomeViewController* home = nullptr;
};

TEST_F(HomeUiTest, TheViewsSitWhereTheLayoutPutsThem) {
  EXPECT_EQ(window->size(), QSize(691, 520));
  EXPECT_EQ(home->geometry(), QRect(0, 0, 691, 520));
  EXPECT_EQ(home->palette().color(QPalette::Window), QColor(241, 243, 245));
  EXPECT_EQ(home->setBtn()->geometry(), QRect(14, 6, 28, 28));
  // The header row: "Network:" then the Wi-Fi name 10 to its right, centred as a pair (the
  // start-up poll ends at once: the fake reads no name).
  EXPECT_EQ(home->titleLabel()->text(), views::LocalizedQString("home_notwork") + ":");
  ASSERT_TRUE(test::runUntil([&] { return !home->wifiNamePoll().onSearchWifi(); }, 20s));
  EXPECT_EQ(home->wifiNameLabel()->text(), views::LocalizedQString("noNetwork"));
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

// A character the filter drops, typed mid-text, leaves the caret where it was typed, in each
// filtered field of the window: the address field, the code-entry overlay, the device name.
TEST_F(HomeUiTest, AFilteredFieldKeepsTheCaretWhereThePersonTyped) {
  struct Case {
    const char* what;
    QLineEdit* field;
    QString start;
    int caret;
    QString typed;
    QString after;
    int caretAfter;
  };
  home->enterView()->showOver(home);
  HomeSettingView* settings = home->panels().settingView();
  settings->showOver(home);
  test::click(settings->editNameBtn());  // editing: the name field takes input
  const QString twenty = QStringLiteral("Meeting room twenty!");
  const std::vector<Case> cases{
      {"address field, a dropped dash", home->inputField(), "10.0.5", 4, "-", "10.0.5", 4},
      {"address field, a letter upper-cased", home->inputField(), "AB12", 2, "c", "ABC12", 3},
      {"address field, a full stop made a point", home->inputField(), "192168", 3, "\u3002", "192.168", 4},
      {"code overlay, a dropped blank", home->enterView()->textField(), "ABCD", 2, " ", "ABCD", 2},
      {"code overlay, full: the last one goes", home->enterView()->textField(), "ABCDEFGH", 3, "z", "ABCZDEFG", 4},
      {"device name, full: the last one goes", settings->nameLabel(), twenty, 8, "X", "Meeting Xroom twenty", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.field->setFocus();
    c.field->setText(c.start);
    c.field->setCursorPosition(c.caret);
    test::typeText(c.field, c.typed);
    EXPECT_EQ(c.field->text(), c.after);
    EXPECT_EQ(c.field->cursorPosition(), c.caretAfter) << "not moved to the end";
  }
}

TEST_F(HomeUiTest, TheCodeEntryOverlayTakesACodeAndGoesAway) {
  info.setServiceIP(std::string("10.0.0.5"));
  connectAnswered("10.0.0.5", 8);
  // A typed address and no code yet: the receiver asks for it; the overlay over the whole
  // window is the answer, with no alert of an error in front of it.
  EXPECT_EQ(home->alert(), nullptr);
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

  // The code was wrong: the alert says so, and the overlay is back, empty, with the keys once
  // the alert is closed; the main field is left as it was.
  const QString field = home->inputField()->text();
  session->answer(8);
  test::drainMainQueue();
  ASSERT_NE(home->alert(), nullptr);
  EXPECT_TRUE(home->alert()->isVisible());
  EXPECT_EQ(home->alert()->text(), views::LocalizedQString("castCodeWrong"));
  EXPECT_NE(home->alert()->text(), views::LocalizedQString("connect_error_tips"));
  EXPECT_EQ(home->alert()->windowModality(), Qt::WindowModal);
  home->alert()->accept();
  EXPECT_EQ(home->inputField()->text(), field);
  ASSERT_TRUE(home->hasEnterView());
  EXPECT_TRUE(home->enterView()->isShown());
  EXPECT_TRUE(home->enterView()->textField()->text().isEmpty());
  EXPECT_EQ(info.code(), std::nullopt);
  EXPECT_EQ(info.serviceIP(), std::optional<std::string>("10.0.0.5"));
  test::click(home->enterView()->closeBtn());
  deleteLaterNow();

  // Asked again: a fresh overlay; its close button keeps it for the next time.
  connectAnswered("10.0.0.5", 8);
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
  // The window's own fields and buttons beneath take no keys and no clicks; the keys go to
  // the screen.
  EXPECT_TRUE(home->covered());
  for (QWidget* w : std::initializer_list<QWidget*>{home->inputField(), home->clearBtn(), home->confirmBtn(),
                                                    home->setBtn(), home->refreshBtn(), home->homeView()})
    EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
  EXPECT_EQ(window->focusWidget(), screen);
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
  EXPECT_FALSE(home->covered());
  EXPECT_TRUE(home->inputField()->isEnabled());
  EXPECT_EQ(window->focusWidget(), home->inputField()) << "the keys come back to the field";
}

// ---- the receiver list, the tips panel and the Wi-Fi name ----------------------------------------

TEST_F(HomeUiTest, FoundReceiversAreListedByTheirFirstLineAndAPickConnects) {
  // A peer's name is shown as it is, never as markup.
  listFakes.find("<b>Room</b> 1\nkey-1\n000001");
  listFakes.find("Single line receiver");
  ui::HomeView* list = home->homeView();
  ASSERT_TRUE(list->isVisible());
  EXPECT_FALSE(home->noDeviceImage()->isVisible());
  EXPECT_FALSE(home->noDeviceTip()->isVisible());
  EXPECT_FALSE(home->noDeviceLabel()->isVisible());
  ASSERT_EQ(list->numberOfRows(), 2);
  ui::HomeCellView* named = list->viewAtRow(0);
  ui::HomeCellView* inert = list->viewAtRow(1);
  EXPECT_EQ(named->nameLabel()->text(), "<b>Room</b> 1");
  EXPECT_EQ(named->nameLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(inert->nameLabel()->text(), views::LocalizedQString("noNetwork"));
  EXPECT_TRUE(named->hasNetServiceBlcok());
  EXPECT_FALSE(inert->hasNetServiceBlcok());

  // Rows of 53; the cells 419 wide under the field and its button; the card 43 high.
  EXPECT_EQ(list->rowViewAtRow(1)->geometry(), QRect(0, 53, 451, 53));
  EXPECT_EQ(QRect(named->mapTo(home, QPoint(0, 0)), named->size()), QRect(136, 178, 419, 53));
  EXPECT_EQ(named->bgView()->geometry(), QRect(0, 5, 419, 43));
  EXPECT_EQ(named->image()->geometry(), QRect(15, 10, 22, 22));
  EXPECT_EQ(named->connectButton()->geometry(), QRect(419 - 96, 9, 96, 24));
  EXPECT_EQ(named->nameLabel()->geometry(), QRect(45, 12, 419 - 96 - 10 - 45, 18));
  EXPECT_EQ(named->connectButton()->text(), views::LocalizedQString("home_connect"));
  screenshot("home_list_two_receivers");

  // A click beside the button selects the row and connects nothing.
  test::clickAt(named->bgView(), QPointF(200, 20));
  EXPECT_EQ(list->selectedRow(), 0);
  EXPECT_TRUE(listFakes.mdns->resolves.empty());
  // The one-line receiver's button does nothing.
  test::click(inert->connectButton());
  EXPECT_TRUE(listFakes.mdns->resolves.empty());

  // The named one's resolves the receiver and connects to its address, with no code.
  info.setCode(std::string("OLD"));
  test::click(named->connectButton());
  ASSERT_EQ(listFakes.mdns->resolves.size(), 1u);
  EXPECT_EQ(info.code(), std::optional<std::string>(""));
  listFakes.mdns->answer({test::home::v4("10.0.0.7")});
  test::drainMainQueue();
  EXPECT_EQ(log, (Log{"showLoading", "connect 10.0.0.7"}));
}

TEST_F(HomeUiTest, ATypedCodeOfAListedReceiverConnectsToItsResolvedAddress) {
  listFakes.find("Room C\nkey-c\nQWERTYUI");
  ColorLineTextField* field = home->inputField();
  field->setFocus();
  test::typeText(field, "qwertyui");
  test::key(field, Qt::Key_Return);
  ASSERT_EQ(listFakes.mdns->resolves.size(), 1u) << "looked up among the listed receivers";
  EXPECT_EQ(listFakes.mdns->resolves[0].service->name(), "Room C\nkey-c\nQWERTYUI");
  listFakes.mdns->answer({test::home::v4("10.0.0.8")});
  test::drainMainQueue();
  EXPECT_EQ(log, (Log{"showLoading", "connect 10.0.0.8"}));
  EXPECT_EQ(info.code(), std::optional<std::string>("QWERTYUI"));
}

TEST_F(HomeUiTest, ARefreshWithNothingFoundShowsTheNoReceiverViewsAndTheTipsPanelOpensAndCloses) {
  listFakes.find("Room\nkey\n000001");
  ASSERT_TRUE(home->homeView()->isVisible());
  // The refresh image: the rows go at once, the no-receiver views once nothing came back.
  test::click(home->refreshBtn());
  test::drainMainQueue();
  EXPECT_EQ(home->homeView()->numberOfRows(), 0);
  // The refresh restarts discovery 0.3 s after the click and judges the list 0.5 s after it;
  // the monitor's first report judges it too, 0.5 s after the start-up, which on a slow machine
  // can come after the click and show the views before the refresh's restart.
  ASSERT_TRUE(test::runUntil([&] { return home->noDeviceImage()->isVisible() && listFakes.mdns->browser->searches >= 3; }, 20s));
  EXPECT_FALSE(home->homeView()->isVisible());
  EXPECT_TRUE(home->noDeviceTip()->isVisible());
  EXPECT_TRUE(home->noDeviceLabel()->isVisible());
  test::drainMainQueue();
  EXPECT_EQ(listFakes.mdns->browser->searches, 3) << "start-up, the monitor's first report, the refresh";

  // "See why": the tips panel over the list's area, above the no-receiver views.
  QPushButton* link = home->reasonBtn();
  EXPECT_EQ(link->text(), views::LocalizedQString("home_noDevice_look"));
  EXPECT_EQ(link->geometry().right() + 1 + 12, home->refreshBtn()->x());
  ui::HomeNoDataTipsView* tips = home->noDataTipsView();
  EXPECT_FALSE(tips->isVisible());
  test::click(link);
  ASSERT_TRUE(tips->isVisible());
  // From the list's top to its bottom, over the no-receiver views and their reasons.
  const QRect list = home->homeView()->geometry();
  EXPECT_EQ(tips->geometry(), QRect(20, list.top(), 691 - 40, list.height()));
  EXPECT_TRUE(tips->geometry().contains(home->noDeviceLabel()->geometry()));
  EXPECT_GE(tips->reasonLab()->height(), tips->reasonLab()->heightForWidth(tips->reasonLab()->width()))
      << "the reasons fit";
  EXPECT_EQ(tips->viewNodeviceLab()->text(), views::LocalizedQString("home_noDevice"));
  EXPECT_EQ(tips->reasonLab()->text(), views::LocalizedQString("home_noDevice_reason"));
  QWidget* there = home->childAt(home->noDeviceImage()->geometry().center());
  EXPECT_TRUE(there == tips || tips->isAncestorOf(there)) << "the panel lies above the no-receiver views";
  screenshot("home_no_receiver_tips");
  test::click(tips->closeBtn());
  EXPECT_FALSE(tips->isVisible());
  screenshot("home_no_receiver");

  // A receiver found later swaps the views back.
  listFakes.find("Room 2\nkey2\n000002");
  EXPECT_TRUE(home->homeView()->isVisible());
  EXPECT_FALSE(home->noDeviceImage()->isVisible());
}

TEST_F(HomeUiTest, ANetworkChangeEmptiesTheListAndRestartsDiscoveryAtOnce) {
  listFakes.find("Room\nkey\n000001");
  const int searches = listFakes.mdns->browser->searches;
  listFakes.monitor->report(net::ReachabilityStatus::NotReachable);
  test::drainMainQueue();
  EXPECT_EQ(home->homeView()->numberOfRows(), 0);
  EXPECT_EQ(listFakes.mdns->browser->searches, searches + 1);
}

TEST_F(HomeUiTest, TheWifiLabelShowsTheNameOrNoNetworkAndStaysCentredWithItsTitle) {
  // The start-up poll found no name (the fake reads none).
  ASSERT_TRUE(test::runUntil([&] { return !home->wifiNamePoll().onSearchWifi(); }, 20s));
  EXPECT_EQ(home->wifiNameLabel()->text(), views::LocalizedQString("noNetwork"));
  EXPECT_EQ(info.wifiName(), std::nullopt);

  const std::string name = "Caf\xC3\xA9 <i>\xE2\x98\x95</i> Gu\xC3\xA9st network";
  listFakes.wifi->setSsid(name);
  // A found receiver starts the next poll.
  listFakes.find("Room\nkey\n000001");
  ASSERT_TRUE(test::runUntil([&] { return home->wifiNameLabel()->text() == QString::fromStdString(name); }, 20s));
  EXPECT_EQ(info.wifiName(), std::optional<std::string>(name));
  const QRect header = home->headerRow()->geometry();
  EXPECT_LE(std::abs(header.center().x() - 345), 1) << "the pair is centred again";
  EXPECT_EQ(home->wifiNameLabel()->width(), home->wifiNameLabel()->sizeHint().width());
  EXPECT_EQ(home->wifiNameLabel()->x(), home->titleLabel()->geometry().right() + 1 + 10);
  ui::HomeCellView* cell = home->homeView()->viewAtRow(0);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(QRect(cell->mapTo(home, QPoint(0, 0)), cell->size()), QRect(136, 178, 419, 53));
  screenshot("home_wifi_name");
}

// ---- names from peers, given markup -------------------------------------------------------------

// A heading and an image a rich-text label would draw and load; and a heading alone where the
// field cuts long names.
const std::string kMarkup = "<h1>R</h1><img src=\"file:///etc/hostname\">";
const std::string kShortMarkup = "<h1>R</h1> 1";

// `label` shows `text`, drawn as one plain line.
void expectPlainLine(views::NSLabel* label, const QString& text) {
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), text);
  const QRect ink = test::textInk(label, [&] { label->setText(QString()); }, [&] { label->setText(text); });
  EXPECT_TRUE(test::inkIsOnePlainLine(ink, text, label->font()));
}

TEST_F(HomeUiTest, TheListAndTheWifiNameDrawMarkupAsItsCharacters) {
  const QString name = QString::fromStdString(kMarkup);
  listFakes.wifi->setSsid(kMarkup);
  listFakes.find(kShortMarkup + "\nkey-1\n000001");
  ui::HomeCellView* row = home->homeView()->viewAtRow(0);
  ASSERT_NE(row, nullptr);
  QLabel* rowName = row->nameLabel();
  const QString rowText = QString::fromStdString(kShortMarkup);
  EXPECT_EQ(rowName->text(), rowText);
  EXPECT_EQ(rowName->textFormat(), Qt::PlainText);
  const QRect rowInk = test::textInk(rowName, [&] { rowName->setText(QString()); }, [&] { rowName->setText(rowText); });
  EXPECT_TRUE(test::inkIsOnePlainLine(rowInk, rowText, rowName->font()));

  ASSERT_TRUE(test::runUntil([&] { return home->wifiNameLabel()->text() == name; }, 3000ms));
  expectPlainLine(home->wifiNameLabel(), name);
  screenshot("peer_text_home_list");
}

TEST_F(HomeUiTest, TheConnectedScreenAndTheInvitationDrawTheReceiversNameAsItsCharacters) {
  info.setDeviceName(kMarkup);
  connectAnswered("10.0.0.5", 0);
  ConnectedViewController* screen = home->connectedViewController();
  ASSERT_NE(screen, nullptr);
  expectPlainLine(screen->deviceNameLabel(), QString::fromStdString(kMarkup));
  screenshot("peer_text_connected");

  // The invitation overlay lies on the kept window: this one, for the test's length.
  frame::AppDelegate::installOverlayWindow();
  frame::AppDelegate::shareAppDelegate().setShowWindow(window);
  views::GiveAuthorView::show(kMarkup, [](int64_t) {});
  ASSERT_TRUE(test::runUntil([] { return views::GiveAuthorView::sharedIntance()->isShown(); }));
  views::NSLabel* question = views::GiveAuthorView::sharedIntance()->title();
  EXPECT_TRUE(question->text().startsWith(QString::fromStdString(kMarkup)));
  expectPlainLine(question, question->text());
  screenshot("peer_text_invitation");
  views::GiveAuthorView::hide();
  test::drainMainQueue();
  frame::AppDelegate::shareAppDelegate().setShowWindow(nullptr);
}

TEST_F(HomeUiTest, TheDeviceNameIsDrawnAsItsCharacters) {
  const QString name = QStringLiteral("<h1>PC</h1>");
  defaults::Defaults::standard().setString(settings::kDeviceNameKey, name.toStdString());
  home->controller().clickSetting();
  QLineEdit* field = home->panels().settingView()->nameLabel();
  ASSERT_EQ(field->text(), name);
  const QRect ink = test::textInk(field, [&] { field->setText(QString()); }, [&] { field->setText(name); });
  EXPECT_TRUE(test::inkIsOnePlainLine(ink, name, field->font()));
  screenshot("peer_text_device_name");
}

}  // namespace
}  // namespace pivra::home
