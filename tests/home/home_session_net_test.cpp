// The home window and the connected screen (their real controllers and Qt views, offscreen)
// over the real session manager and channels, against the scripted receiver on loopback: the
// roads from a typed address or code to the connected screen and back, and what each answer of
// the receiver shows. Timers run on the manual clock; the receiver answers in real time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <atomic>
#include <memory>

#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "Utils/NetService/CastingCode.h"
#include "Utils/NetService/NetServiceBrowserManager.h"
#include "frame/AppDelegate.h"
#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/home_session_fixture.h"
#include "home/home_test_support.h"
#include "home/silent_listener.h"
#include "home/ui/ColorLineTextField.h"
#include "home/ui/HomeEnterView.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "protocol/scratch_config.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"
#include "views/LoadingView.h"
#include "views/LocalizedQString.h"
#include "views/core/LocalizedString.h"
#include "views/NSLabel.h"
#include "views/QtOverlayService.h"
#include "views/ToastHUD.h"

namespace pivra::home {
namespace {

using namespace std::chrono_literals;
using test::receiver::Answer;
using test::receiver::Bytes;
using test::receiver::Channel;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;
using test::home::Log;

// Codes are looked up among found receivers (none here) and decoded as the application does.
class DecodingDiscovery : public HomeDiscoveryPort {
 public:
  mdns::ServicePtr getServiceWithCode(const std::string&) override { return nullptr; }
  void resolvingIPAddressesAddress(const mdns::ServicePtr&, AddressBlock) override {}
  std::string analysisCode6BitToIp(const std::string& code) override {
    return NetServiceBrowserManager::analysisCode6BitToIp(code);
  }
};

// Records, for every alert that appears, whether a connected screen was still shown then.
class AlertWatch : public QObject {
 public:
  explicit AlertWatch(HomeViewController* home) : home_(home) { qApp->installEventFilter(this); }
  ~AlertWatch() override { qApp->removeEventFilter(this); }
  int shown = 0;
  int overAConnectedScreen = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && qobject_cast<QMessageBox*>(o)) {
      ++shown;
      if (home_ && home_->hasConnectedScreen()) ++overAConnectedScreen;
    }
    return false;
  }

 private:
  QPointer<HomeViewController> home_;
};

class HomeSessionTest : public HomeSessionFixture {
 protected:
  void SetUp() override {
    views::installQtOverlayService();
    frame::AppDelegate::installOverlayWindow();
    openHome(std::make_shared<DecodingDiscovery>());
    alerts = std::make_unique<AlertWatch>(home);
  }
  void TearDown() override {
    alerts.reset();
    HomeSessionFixture::TearDown();
  }
  void typeAndEnter(const QString& text) {
    ColorLineTextField* field = home->inputField();
    field->setFocus();
    field->clear();
    test::typeText(field, text);
    test::key(field, Qt::Key_Return);
  }
  bool loadingShown() { return views::LoadingView::sharedIntance()->isShown(); }
  QString toast() {
    auto* t = views::ToastHUD::toastOn(window);
    return t ? t->labelText() : QString();
  }
  bool alertShown() { return home->alert() && home->alert()->isVisible(); }
  bool connectedShown() { return home->hasConnectedScreen(); }
  // The field is uncovered: a click there reaches it.
  bool fieldUncovered() { return home->childAt(240, 123) == home->inputField(); }
  void connect() {
    typeAndEnter(QString::fromStdString(peer.address()));
    ASSERT_TRUE(waitFor([&] { return connectedShown(); })) << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); })) << "the RTCP channel never spoke";
  }
  bool pushState(uint8_t status) {
    const auto g = TCPProtocolManager::sideChannelGreeting(info);
    return peer.push(Channel::Rtcp, Bytes{g[0], g[1], g[2], g[3], 0, status, 0, 0, 0, 0, 0, 0, 0, 0});
  }

  std::unique_ptr<AlertWatch> alerts;
};

TEST_F(HomeSessionTest, ATypedAddressOpensTheConnectedScreenAndItsDisconnectButtonClosesTheSession) {
  // A code left from an earlier session must not go to this receiver.
  info.setCode(std::string("OLDCODE1"));
  typeAndEnter(QString::fromStdString(peer.address()));
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
  EXPECT_EQ(peer.requests("OPTIONS")[0].header("Code"), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return connectedShown() && !loadingShown(); }));
  ConnectedViewController* screen = home->connectedViewController();
  EXPECT_EQ(screen->deviceNameLabel()->text(), "Pivra Test Receiver");
  EXPECT_FALSE(fieldUncovered());
  EXPECT_TRUE(info.connectedIPContains(peer.address()));
  EXPECT_EQ(alerts->shown, 0);

  test::click(screen->disconnectBtn());
  ASSERT_TRUE(peer.waitForRequests("TEARDOWN", 1));
  ASSERT_TRUE(waitFor([&] { return !connectedShown() && fieldUncovered(); }));
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  EXPECT_TRUE(info.connectedIP().empty());
  EXPECT_EQ(alerts->shown, 0);
}

TEST_F(HomeSessionTest, TheReceiversEndRemovesTheScreenWithNoTeardownFromIt) {
  connect();
  ASSERT_TRUE(pushState(0));
  ASSERT_TRUE(waitFor([&] { return !connectedShown() && fieldUncovered(); }));
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  test::runFor(200ms);
  // At most the session manager's own; the screen adds none.
  EXPECT_LE(peer.requests("TEARDOWN").size(), 1u);
  EXPECT_EQ(alerts->shown, 0);
}

TEST_F(HomeSessionTest, EachRefusalShowsItsOutcomeAndOpensNoSession) {
  enum Shown { Toast, Alert, CodeEntry };
  struct Case {
    const char* name;
    std::function<void(ReceiverPeer&)> script;
    Shown shown;
  };
  const std::vector<Case> cases{
      {"busy: the toast", [](ReceiverPeer& p) { p.answerNext("OPTIONS", Answer::busy()); }, Toast},
      {"OPTIONS failed: the alert", [](ReceiverPeer& p) { p.answerNext("OPTIONS", Answer::failure()); }, Alert},
      {"nobody listening: the alert", [](ReceiverPeer& p) { p.stopListening(Channel::Session); }, Alert},
      {"a code wanted: the code entry alone", [](ReceiverPeer& p) { p.answerNext("OPTIONS", Answer::codeWrong()); },
       CodeEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverPeer own;
    c.script(own);
    const int before = alerts->shown;
    typeAndEnter(QString::fromStdString(own.address()));
    if (c.shown == Toast) {
      ASSERT_TRUE(waitFor([&] { return !toast().isEmpty() && !loadingShown(); }));
      EXPECT_EQ(toast(), views::LocalizedQString("tips_max_connect_count"));
      EXPECT_EQ(alerts->shown, before);
    } else if (c.shown == CodeEntry) {
      ASSERT_TRUE(waitFor([&] { return home->hasEnterView() && home->enterView()->isShown() && !loadingShown(); }));
      test::runFor(100ms);
      EXPECT_EQ(alerts->shown, before) << "the receiver only asked for its code";
    } else {
      ASSERT_TRUE(waitFor([&] { return alerts->shown == before + 1 && !loadingShown(); }));
      EXPECT_EQ(home->alert()->text(), views::LocalizedQString("connect_error_tips"));
      home->alert()->accept();
    }
    EXPECT_EQ(home->hasEnterView() && home->enterView()->isShown(), c.shown == CodeEntry);
    if (home->hasEnterView()) home->enterView()->clickCloseBtn();
    EXPECT_FALSE(connectedShown());
    EXPECT_EQ(home->inputField()->text().toStdString(), own.address()) << "the field keeps its text";
    EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
    test::runFor(100ms);
    EXPECT_EQ(own.connectionCount(Channel::Rtcp), 0);
    EXPECT_TRUE(own.requests("ACTIVE").empty());
    rtsp->stop();
  }
}

TEST_F(HomeSessionTest, AWrongCodeAnswerAsksForTheCodeAndTheCodeGoesWithTheNextOptions) {
  peer.answerNext("OPTIONS", Answer::codeWrong());
  typeAndEnter(QString::fromStdString(peer.address()));
  ASSERT_TRUE(waitFor([&] { return home->hasEnterView() && home->enterView()->isShown(); }));
  EXPECT_FALSE(alertShown()) << "no code was sent yet: the overlay alone";
  HomeEnterView* overlay = home->enterView();
  overlay->textField()->setFocus();
  test::typeText(overlay->textField(), "abcd1234");
  test::key(overlay->textField(), Qt::Key_Return);
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 2));
  EXPECT_EQ(peer.requests("OPTIONS")[1].header("Code"), std::optional<std::string>("ABCD1234"));
  ASSERT_TRUE(waitFor([&] { return connectedShown(); }));
  EXPECT_FALSE(home->hasEnterView());
}

TEST_F(HomeSessionTest, ATypedEightLetterCodeConnectsToTheAddressItStandsFor) {
  const std::string code = castingcode::code8ForAddress(peer.address()).value();
  typeAndEnter(QString::fromStdString(code).toLower());
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
  EXPECT_EQ(peer.requests("OPTIONS")[0].header("Code"), std::optional<std::string>(code));
  ASSERT_TRUE(waitFor([&] { return connectedShown(); }));
  EXPECT_EQ(info.serviceIP(), std::optional<std::string>(peer.address()));
}

TEST_F(HomeSessionTest, TheOverlayStaysUntilTheReceiverAnswersAndAnotherEnterOpensNoSecondConnection) {
  // Connected, but the receiver keeps its answer to OPTIONS back.
  peer.answerNext("OPTIONS", Answer::silence());
  typeAndEnter(QString::fromStdString(peer.address()));
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
  test::runFor(300ms);
  EXPECT_TRUE(loadingShown()) << "the overlay went with the TCP connection, before any answer";
  // Enter again (the field keeps its focus under the overlay): no second session starts.
  test::key(home->inputField(), Qt::Key_Return);
  home->controller().clickConnect();
  test::runFor(200ms);
  EXPECT_EQ(peer.connectionCount(Channel::Session), 1);
  EXPECT_EQ(peer.requests("OPTIONS").size(), 1u);
  // The unanswered OPTIONS fails in its time: the error, the overlay gone, the field free.
  clock.advance(9s);
  test::runFor(100ms);
  EXPECT_TRUE(loadingShown());
  clock.advance(1s);
  ASSERT_TRUE(waitFor([&] { return alerts->shown == 1 && !loadingShown(); }));
  EXPECT_EQ(home->alert()->text(), views::LocalizedQString("connect_error_tips"));
  home->alert()->accept();
  EXPECT_FALSE(connectedShown());
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  // The next Enter connects again.
  typeAndEnter(QString::fromStdString(peer.address()));
  ASSERT_TRUE(waitFor([&] { return connectedShown() && !loadingShown(); }));
  EXPECT_EQ(peer.connectionCount(Channel::Session), 2);
}

TEST_F(HomeSessionTest, TheLoadingOverlayCoversTheWaitAndItsClickEndsTheAttempt) {
  // The overlay stays until the receiver answers; this receiver takes no connection, so the
  // wait lasts.
  test::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  typeAndEnter(QString::fromStdString(silent.address()));
  ASSERT_TRUE(waitFor([&] { return loadingShown(); })) << "no loading overlay while connecting";
  test::runFor(300ms);
  ASSERT_TRUE(loadingShown());
  auto* overlay = views::LoadingView::sharedIntance();
  EXPECT_EQ(overlay->parentWidget(), window);
  EXPECT_EQ(overlay->geometry(), window->rect());
  test::click(overlay);
  EXPECT_FALSE(loadingShown());
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  ASSERT_TRUE(waitFor([&] { return rtsp->asyncSocket() && rtsp->asyncSocket()->isDisconnected(); }))
      << "the session channel was not stopped";
  EXPECT_FALSE(connectedShown());
}

// The receiver drops the session and then refuses every new connection, takes each and answers
// nothing, or takes each and closes it: the reconnection gives up after its attempts, the screen
// ends, and one alert tells that the connection was lost.
TEST_F(HomeSessionTest, ALostReceiverEndsTheScreenAndShowsOneAlertAfterIt) {
  const struct {
    const char* name;
    std::function<void(ReceiverPeer&)> afterTheDrop;
    int connections;  // the session's own, then one per attempt taken
  } cases[] = {
      {"refuses each connection", [](ReceiverPeer& p) { p.stopListening(Channel::Session); }, 1},
      {"answers nothing", [](ReceiverPeer& p) { p.answerAlways("OPTIONS", Answer::silence()); }, 7},
      {"closes each connection", [](ReceiverPeer& p) { p.answerAlways("OPTIONS", Answer::close()); }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverPeer own;
    own.setChannelHandler(Channel::Rtcp, FramedChannelHandler::rtcp(false));
    typeAndEnter(QString::fromStdString(own.address()));
    ASSERT_TRUE(waitFor([&] { return connectedShown() && !loadingShown(); })) << "no connected screen";
    const int alertsBefore = alerts->shown, overBefore = alerts->overAConnectedScreen;
    std::atomic<int> ended{0};
    m->severChangeEndAction([&] { ++ended; });
    ASSERT_TRUE(own.waitForRequests("ACTIVE", 1));
    own.answerAlways("ACTIVE", Answer::silence());
    c.afterTheDrop(own);
    own.drop(Channel::Session);
    // Every 5 s a heartbeat tick makes an attempt, until the channel gives up; an unanswered
    // replay fails after its 10 s.
    for (int i = 0; i < 60 && connectedShown(); ++i) {
      clock.advance(2500ms);
      test::runFor(60ms);
    }
    ASSERT_TRUE(waitFor([&] { return !connectedShown() && alerts->shown > alertsBefore; }));
    test::runFor(200ms);
    EXPECT_EQ(alerts->shown, alertsBefore + 1) << "one error";
    EXPECT_EQ(alerts->overAConnectedScreen, overBefore) << "never over the screen being removed";
    EXPECT_EQ(ended.load(), 1);
    ASSERT_TRUE(alertShown());
    // It tells the session was lost, naming the receiver, rather than a failed connect.
    EXPECT_EQ(home->alert()->text().toStdString(),
              views::filledIn(views::LocalizedString(kKeyConnectionLost), {{"name", "Pivra Test Receiver"}}));
    EXPECT_TRUE(waitFor([&] { return !loadingShown(); })) << "the reconnect's overlay is gone";
    EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
    // Six attempts, no more and no fewer.
    EXPECT_EQ(own.connectionCount(Channel::Session), c.connections);
    home->alert()->accept();
    EXPECT_TRUE(fieldUncovered()) << "the home window is back";
    m->severChangeEndAction(nullptr);
  }
}

}  // namespace
}  // namespace pivra::home
