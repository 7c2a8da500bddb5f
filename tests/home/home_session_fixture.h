#pragma once
// The home window (its real controllers and Qt views, offscreen) over the real session manager
// and channels, against the scripted receiver on loopback. Timers run on the manual clock; the
// receiver answers in real time.
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>

#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "frame/AppDelegate.h"
#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "protocol/scratch_config.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"
#include "views/QtOverlayService.h"

namespace pivra::home {

class HomeSessionFixture : public ::testing::Test, protected test::SessionStack {
 protected:
  // The session stack, the receiver's RTCP peer and the home window, shown; codes are looked up
  // through `discovery`. `panels` fills in the panels' dependencies once the stack is built.
  void openHome(std::shared_ptr<HomeDiscoveryPort> discovery,
                const std::function<void(HomePanels::Dependencies&)>& panels = {}) {
    peer.setChannelHandler(test::receiver::Channel::Rtcp, rtcpPeer);
    build(info);
    HomeController::Dependencies d;
    d.reuqestVersionUpdate = [] {};  // the version check has tests of its own
    d.session = &info;
    d.manager = makeHomeSessionPort(m.get());
    d.discovery = std::move(discovery);
    d.sound = std::make_shared<test::home::FakeSound>(soundLog);
    ConnectedScreenController::Dependencies c;
    c.session = &info;
    c.manager = makeConnectedSessionPort(m.get());
    c.systemScreens = [] { return ScreenList{}; };
    HomePanels::Dependencies p;
    if (panels) panels(p);
    windowController = std::make_unique<HomeWindowController>(d, c, listFakes.deps(), p);
    window = windowController->window();
    frame::AppDelegate::shareAppDelegate().setShowWindow(window);
    window->show();
    home = windowController->contentViewController();
  }
  void TearDown() override {
    windowController.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stop();
    test::runFor(std::chrono::milliseconds(50));
    views::setOverlayService(nullptr);
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return test::runUntil(
        [&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return pred();
        },
        timeout);
  }

  test::ScratchConfig config;
  test::ManualClockScope clock;  // before any timer is made
  NetServiceInfo info;
  test::receiver::ReceiverPeer peer;
  std::shared_ptr<test::receiver::FramedChannelHandler> rtcpPeer = test::receiver::FramedChannelHandler::rtcp(false);
  test::home::Log soundLog;
  test::home::HomeListFakes listFakes;
  std::unique_ptr<HomeWindowController> windowController;
  QWidget* window = nullptr;
  HomeViewController* home = nullptr;
};

}  // namespace pivra::home
