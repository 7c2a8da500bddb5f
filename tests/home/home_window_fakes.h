#pragma once
// The home window over fakes of what lies below it: the session manager, discovery, sound,
// overlays, the connected screen's port and the receiver list's services.
#include <QCoreApplication>
#include <QEvent>

#include <memory>

#include "Screen/vc/connected/connected_fakes.h"
#include "home/home_fakes.h"
#include "home/home_list_fakes.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "support/test_main_loop.h"

namespace pivra::test::home {

struct HomeWindowFakes : HomeFakes {
  // Makes the window over the fakes and shows it; its home view.
  pivra::home::HomeViewController* openWindow() {
    pivra::home::HomeController::Dependencies d;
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
    windowController = std::make_unique<pivra::home::HomeWindowController>(d, c, listFakes.deps());
    window = windowController->window();
    window->show();
    return windowController->contentViewController();
  }
  void closeWindow() {
    windowController.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainMainQueue();
  }

  connected::Log connectedLog;
  std::shared_ptr<connected::FakePort> connectedPort = std::make_shared<connected::FakePort>(connectedLog);
  HomeListFakes listFakes;
  std::unique_ptr<pivra::home::HomeWindowController> windowController;
  QWidget* window = nullptr;
};

}  // namespace pivra::test::home
