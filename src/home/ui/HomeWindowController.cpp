/*
 * Makes the home window on the first call to window() and returns the same one while it lives: a
 * fixed-size QMainWindow around a HomeViewController, centred on a chosen screen. The stored
 * dependencies are copied into the content, whose start-up runs last. The window is not shown
 * here.
 */
#include "home/ui/HomeWindowController.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include "home/ui/HomeViewController.h"
#include "platform/x11/display_backend.h"

namespace pivra::home {

namespace {

// The screen the window opens on: a real one (see x11::screenForWindows). Without a primary
// output the toolkit takes the first screen the server lists, which can be a virtual display.
QScreen* screenForTheWindow() {
  QScreen* primary = QGuiApplication::primaryScreen();
  // Only on X11 is there a display list to consult.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return primary;
  auto backend = x11::DisplayBackend::shared();
  // No backend, one that is not real, or no list: each ends at the primary screen.
  auto list = backend && backend->isReal() ? backend->onlineDisplays() : std::nullopt;
  auto real = list ? x11::screenForWindows(*list) : std::nullopt;
  if (!real) return primary;
  // Matched by connector name; without a match the primary is used.
  for (QScreen* s : QGuiApplication::screens())
    if (s->name().toStdString() == real->connectorName) return s;
  return primary;
}

}  // namespace

HomeWindowController::HomeWindowController() = default;

HomeWindowController::HomeWindowController(HomeController::Dependencies deps,
                                           ConnectedScreenController::Dependencies connected, HomeListDependencies list,
                                           HomePanels::Dependencies panels)
    : deps_(std::move(deps)), connectedDeps_(std::move(connected)), listDeps_(std::move(list)),
      panelDeps_(std::move(panels)) {}

HomeWindowController::~HomeWindowController() {
  // Null if Qt has already destroyed it. Deleting the window takes its content along.
  if (window_) delete window_.data();
}

QWidget* HomeWindowController::window() {
  if (window_) return window_.data();
  auto* w = new QMainWindow();
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::white);
  w->setPalette(p);
  auto* content = new HomeViewController(deps_, connectedDeps_, w, listDeps_, panelDeps_);
  w->setCentralWidget(content);
  // The layout places its views for this size.
  w->setFixedSize(kHomeWindowWidth, kHomeWindowHeight);
  if (QScreen* screen = screenForTheWindow()) {
    const QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  // Stored before start-up, so a nested window() call gets this window and not a second one.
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
