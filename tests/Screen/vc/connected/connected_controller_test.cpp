// The connected screen's controller over fakes of the session manager and its view: the load,
// the two ways the screen ends (the user's disconnect, the receiver's end), and the handlers'
// weak hold on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Screen/vc/connected/ConnectedScreenController.h"
#include "Screen/vc/connected/connected_fakes.h"
#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "protocol/NetServiceInfo.h"
#include "support/capture_sink.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using test::connected::FakePort;
using test::connected::Log;

class FakeView : public ConnectedScreenView {
 public:
  explicit FakeView(Log& log) : log_(log) {}
  void setDeviceName(const std::string& n) override { log_.add("name '" + n + "'"); }
  void setVoiceLabel(const std::string& k) override { log_.add("voice " + k); }
  void setBackPlayHidden(bool h) override { log_.add(h ? "hide backPlay" : "show backPlay"); }
  void setFilePushHidden(bool h) override { log_.add(h ? "hide filePush" : "show filePush"); }
  void closeReverseWindow() override { log_.add("close reverse window"); }
  void forgetReverseWindow() override { log_.add("forget reverse window"); }
  void bringHomeWindowToFront() override { log_.add("home to front"); }
  void endShownCastScreen() override { log_.add("end cast screen"); }
  void removeFromParent() override { log_.add("remove"); }

 private:
  Log& log_;
};

ScreenModelPtr screen(std::string name, uint32_t id) {
  auto s = std::make_shared<ScreenModel>();
  s->name = std::move(name);
  s->displayID = id;
  return s;
}

class ConnectedControllerTest : public ::testing::Test {
 protected:
  void load() {
    ConnectedScreenController::Dependencies d;
    d.session = &info;
    d.manager = port;
    d.center = &center;
    d.systemScreens = [] { return ScreenList{screen("main", 11), screen("side", 12)}; };
    controller = ConnectedScreenController::create(d);
    controller->setDisconnectBlock([this] {
      log.add("disconnectBlock");
      connectedWhenBlockRan = info.connectedIP();
    });
    controller->viewDidLoad(view);
  }

  notify::NotificationCenter center;
  NetServiceInfo info;
  Log log;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>(log);
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>(log);
  std::shared_ptr<ConnectedScreenController> controller;
  std::vector<std::string> connectedWhenBlockRan{"unset"};
};

TEST_F(ConnectedControllerTest, LoadShowsTheSessionAndRegistersTheReceiverHandlersInOrder) {
  info.setDeviceName(std::string("Room 7"));
  info.setIsBase(true);
  info.setIs_openVoice(true);
  load();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"name 'Room 7'", "voice screencast_bigScreen", "reg beginReverse",
                                                  "reg disConnect", "reg beginCast", "reg readyToCast",
                                                  "reg moderatorControl", "show filePush", "hide backPlay"}));
  EXPECT_EQ(controller->castType(), CastTypeDesktop);
  EXPECT_FALSE(controller->onOpenVir());
  EXPECT_FALSE(controller->onPush());
  EXPECT_EQ(controller->VDM(), nullptr);
  const auto screens = controller->screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0]->name, "main");
  EXPECT_EQ(screens[1]->displayID, 12u);

  // No name yet, not a base, sound on the computer.
  log.clear();
  info.setDeviceName(std::nullopt);
  info.setIsBase(false);
  info.setIs_openVoice(false);
  load();
  const auto lines = log.all();
  EXPECT_EQ(lines.front(), "name ''");
  EXPECT_EQ(log.count("voice screencast_computer"), 1u);
  EXPECT_EQ(lines.back(), "show backPlay");
}

TEST_F(ConnectedControllerTest, TheDisconnectButtonTakesTheLayoutAwayThenClosesTheSession) {
  info.appendConnectedIP("10.0.0.5");
  load();
  log.clear();
  controller->clickDisconnect();
  EXPECT_EQ(connectedWhenBlockRan, std::vector<std::string>{}) << "the addresses are emptied before the block";
  EXPECT_EQ(log.all(), (std::vector<std::string>{"disconnectBlock", "send disconnect"}));
  test::drainMainQueue();
  // A casting screen is ended by the screen itself (TEARDOWN's reply never comes), before the
  // view goes.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"disconnectBlock", "send disconnect", "close reverse window",
                                                  "end cast screen", "remove"}));
  controller->clickDisconnect();
  test::drainMainQueue();
  EXPECT_EQ(log.count("disconnectBlock"), 1u);
  EXPECT_EQ(log.count("send disconnect"), 1u);
  EXPECT_EQ(log.count("remove"), 1u);
}

TEST_F(ConnectedControllerTest, TheReceiversEndRemovesTheScreenWithoutARequest) {
  info.appendConnectedIP("10.0.0.5");
  load();
  log.clear();
  ASSERT_TRUE(port->disconnect);
  // The session manager calls it on the queue that reported the end.
  std::thread([b = port->disconnect] { b(); }).join();
  EXPECT_TRUE(log.all().empty()) << "the work is posted to the main queue";
  test::drainMainQueue();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"close reverse window", "home to front", "disconnectBlock",
                                                  "close reverse window", "end cast screen", "remove"}));
  EXPECT_TRUE(info.connectedIP().empty());
  // A click that was still on its way sends nothing: the session is over.
  controller->clickDisconnect();
  port->disconnect();
  test::drainMainQueue();
  EXPECT_EQ(log.count("send disconnect"), 0u);
  EXPECT_EQ(log.count("disconnectBlock"), 1u);
  EXPECT_EQ(log.count("remove"), 1u);
}

TEST_F(ConnectedControllerTest, TheReverseWindowsCloseBringsTheHomeWindowBack) {
  load();
  log.clear();
  center.post(reverse::kReverseWindowWillCloseNotification);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"home to front", "forget reverse window"}));
  controller->setOnPush(true);
  controller->viewDidAppear();
  EXPECT_FALSE(controller->onPush());
}

TEST_F(ConnectedControllerTest, HandlersDoNothingOnceTheScreenIsGone) {
  load();
  test::CaptureSink sink;
  auto disconnect = port->disconnect;
  controller.reset();
  EXPECT_TRUE(sink.contains("--- ConnectedViewController dealloc ---"));
  log.clear();
  disconnect();
  port->beginCast();
  port->beginReverse();
  port->readyToCast(true);
  port->moderator();
  center.post(reverse::kReverseWindowWillCloseNotification);
  test::drainMainQueue();
  EXPECT_TRUE(log.all().empty());
}

}  // namespace
}  // namespace pivra
