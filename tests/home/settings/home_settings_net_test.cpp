// The settings panel in the real home window (its controllers and Qt views, offscreen) over the
// real session manager and channels, against the scripted receiver on loopback: a committed
// name is what the next OPTIONS carries (the empty name too), and the aspect-ratio box changes
// byte 11 of the state packet as it shows, in a session and at the next session's start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/home_session_fixture.h"
#include "home/home_test_support.h"
#include "home/ui/ColorLineTextField.h"
#include "home/ui/HomeSettingView.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "platform/defaults/defaults.h"
#include "protocol/scratch_config.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"
#include "views/FlatButton.h"
#include "views/QtOverlayService.h"

namespace pivra::home {
namespace {

using namespace std::chrono_literals;
using test::receiver::Channel;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;

class NoDiscovery : public HomeDiscoveryPort {
 public:
  mdns::ServicePtr getServiceWithCode(const std::string&) override { return nullptr; }
  void resolvingIPAddressesAddress(const mdns::ServicePtr&, AddressBlock) override {}
  std::string analysisCode6BitToIp(const std::string&) override { return ""; }
};

class SettingsSessionTest : public HomeSessionFixture {
 protected:
  void SetUp() override {
    views::installQtOverlayService();
    openHome(std::make_shared<NoDiscovery>(), [this](HomePanels::Dependencies& p) {
      p.settings.session = settings::makeAspectRatioPort(m.get());
      p.settings.computerName = [] { return std::string("Test Computer"); };
    });
    home->controller().clickSetting();
    panel = home->panels().settingView();
    ASSERT_TRUE(panel->isShown());
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 276, home->height())) << "over the window's left edge";
    // The first build's choices, as the controls show them.
    EXPECT_EQ(panel->standardBtn()->imageName(), "已选择");
    EXPECT_EQ(panel->weakNetworkBtn()->imageName(), "未选择");
    EXPECT_EQ(panel->autoConfirmBtn()->imageName(), "已选择");
    EXPECT_EQ(panel->needAuthorBtn()->imageName(), "未选择");
    EXPECT_EQ(panel->editNameBtn()->imageName(), "修改");
    EXPECT_TRUE(panel->nameLabel()->isReadOnly());
  }
  void connect() {
    const size_t options = peer.requests("OPTIONS").size();
    const int rtcp = peer.connectionCount(Channel::Rtcp);
    home->controller().connectSocketIpInput(peer.address(), true);
    ASSERT_TRUE(peer.waitForRequests("OPTIONS", options + 1));
    ASSERT_TRUE(waitFor([&] { return home->hasConnectedScreen(); })) << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(rtcp + 1).empty(); })) << "the RTCP channel never spoke";
  }
  void disconnect() {
    const size_t teardowns = peer.requests("TEARDOWN").size();
    test::click(home->connectedViewController()->disconnectBtn());
    ASSERT_TRUE(peer.waitForRequests("TEARDOWN", teardowns + 1));
    ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); }));
  }
  // Byte 11 of the newest state packet of RTCP connection `connection`.
  int aspectByte(int connection, size_t index) {
    const auto frames = rtcpPeer->frames(connection);
    return index < frames.size() ? frames[index][11] : -1;
  }
  void commitName(const QString& pasted) {
    test::click(panel->editNameBtn());
    QLineEdit* field = panel->nameLabel();
    ASSERT_FALSE(field->isReadOnly());
    // Pasted over the selected name, as a user would.
    QApplication::clipboard()->setText(pasted);
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
    QApplication::sendEvent(field, &paste);
    test::click(panel->editNameBtn());
    ASSERT_TRUE(field->isReadOnly());
  }

  HomeSettingView* panel = nullptr;
};

TEST_F(SettingsSessionTest, TheCommittedNameIsTheNameOfTheNextOptions) {
  struct Case {
    const char* name;
    QString pasted;
    std::string sent;
  };
  const std::vector<Case> cases{
      {"a plain name", "Board Room", "Board Room"},
      {"trailing blanks and a tab go", "Lab\t2  ", "Lab2"},
      {"cut at 20, the emoji whole", QString(19, 'x') + QString::fromUtf8("\xF0\x9F\x98\x80"), std::string(19, 'x')},
      {"a blank alone goes out empty", "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commitName(c.pasted);
    EXPECT_EQ(defaults::Defaults::standard().stringForKey("deviceName"), c.sent);
    connect();
    const auto options = peer.requests("OPTIONS").back();
    EXPECT_EQ(options.header("Model"), c.sent);
    EXPECT_EQ(options.header("From"), c.sent);
    disconnect();
  }
  // The empty name shows the computer's name in the field.
  EXPECT_EQ(panel->nameLabel()->text(), "Test Computer");
  // Closed and opened again: the same panel, as it was left, on top.
  test::click(panel->closeBtn());
  EXPECT_FALSE(panel->isVisible());
  home->controller().clickSetting();
  EXPECT_EQ(home->panels().settingView(), panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->isAncestorOf(home->childAt(100, 200)) || home->childAt(100, 200) == panel);
  EXPECT_EQ(panel->nameLabel()->text(), "Test Computer");
}

TEST_F(SettingsSessionTest, TheAspectRatioBoxIsByte11InASessionAndAtTheNextStart) {
  ASSERT_EQ(panel->bevelBtn()->imageName(), "icon_multi_selected") << "on at the first build";
  connect();
  EXPECT_EQ(aspectByte(1, 0), 1) << "the session starts with the stored choice: keep";

  size_t before = rtcpPeer->frames(1).size();
  test::click(panel->bevelBtn());
  ASSERT_TRUE(waitFor([&] { return rtcpPeer->frames(1).size() > before; }));
  EXPECT_EQ(aspectByte(1, before), 0) << "off: do not keep";
  EXPECT_EQ(panel->bevelBtn()->imageName(), "icon_multi_normal");
  before = rtcpPeer->frames(1).size();
  test::click(panel->bevelBtn());
  ASSERT_TRUE(waitFor([&] { return rtcpPeer->frames(1).size() > before; }));
  EXPECT_EQ(aspectByte(1, before), 1) << "on: keep";

  // Off between sessions: the next session's first packet says so without a click.
  test::click(panel->bevelBtn());
  disconnect();
  EXPECT_EQ(defaults::Defaults::standard().stringForKey("keepAspectRatio"), "0");
  connect();
  EXPECT_EQ(aspectByte(2, 0), 0);
  disconnect();
  test::click(panel->bevelBtn());
  connect();
  EXPECT_EQ(aspectByte(3, 0), 1);
}

}  // namespace
}  // namespace pivra::home
