#include "home/ui/HomeWindowController.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include "home/ui/HomeViewController.h"

namespace pivra::home {

HomeWindowController::HomeWindowController() = default;

HomeWindowController::HomeWindowController(HomeController::Dependencies deps,
                                           ConnectedScreenController::Dependencies connected, HomeListDependencies list)
    : deps_(std::move(deps)), connectedDeps_(std::move(connected)), listDeps_(std::move(list)) {}

HomeWindowController::~HomeWindowController() {
  if (window_) delete window_.data();
}

QWidget* HomeWindowController::window() {
  if (window_) return window_.data();
  auto* w = new QMainWindow();
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::white);
  w->setPalette(p);
  auto* content = new HomeViewController(deps_, connectedDeps_, w, listDeps_);
  w->setCentralWidget(content);
  // The layout places its views for this size.
  w->setFixedSize(kHomeWindowWidth, kHomeWindowHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  window_ = w;
  content_ = content;
  content->viewDidLoad();
  return w;
}

HomeViewController* HomeWindowController::contentViewController() const { return content_.data(); }

frame::AppDelegate::WindowControllerFactory HomeWindowController::factory() {
  return [] { return std::make_unique<HomeWindowController>(); };
}

}  // namespace pivra::home
