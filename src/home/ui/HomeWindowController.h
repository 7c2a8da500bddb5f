#pragma once
// The home window's controller: what the application delegate makes as its root view
// controller. Its window is the main window, white, centred, of a fixed size; its content is
// the HomeViewController, whose start-up runs when the window is first made.
//
// Main thread only.

#include <QPointer>
#include <QWidget>

#include <memory>

#include "Screen/vc/connected/ConnectedScreenController.h"
#include "frame/AppDelegate.h"
#include "home/HomeController.h"
#include "home/ui/HomeViewController.h"

class QMainWindow;

namespace pivra::home {

inline constexpr int kHomeWindowWidth = 691;
inline constexpr int kHomeWindowHeight = 520;

class HomeWindowController final : public frame::WindowController {
 public:
  // Over the process's managers.
  HomeWindowController();
  HomeWindowController(HomeController::Dependencies deps, ConnectedScreenController::Dependencies connected,
                       HomeListDependencies list = {});
  ~HomeWindowController() override;

  // Made on the first call (and the content's start-up run), then kept.
  QWidget* window() override;
  HomeViewController* contentViewController() const;

  // What the application installs before its launch.
  static frame::AppDelegate::WindowControllerFactory factory();

 private:
  HomeController::Dependencies deps_;
  ConnectedScreenController::Dependencies connectedDeps_;
  HomeListDependencies listDeps_;
  QPointer<QMainWindow> window_;
  QPointer<HomeViewController> content_;
};

}  // namespace pivra::home
