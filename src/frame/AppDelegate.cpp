#include "frame/AppDelegate.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include <mutex>

#include "platform/log/log.h"

namespace pivra::frame {
namespace {

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
AppDelegate::WindowControllerFactory& factory() {
  static AppDelegate::WindowControllerFactory f;
  return f;
}

}  // namespace

AppDelegate& AppDelegate::shareAppDelegate() {
  static AppDelegate* delegate = new AppDelegate();  // lives as long as the process
  return *delegate;
}

void AppDelegate::setRootViewControllerFactory(WindowControllerFactory f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

WindowController* AppDelegate::rootViewController() {
  if (!rootViewController_) {
    WindowControllerFactory make;
    {
      std::lock_guard lock(factoryMutex());
      make = factory();
    }
    rootViewController_ = make ? make() : nullptr;
    if (!rootViewController_) rootViewController_ = std::make_unique<PlaceholderHomeWindowController>();
  }
  return rootViewController_.get();
}

void AppDelegate::resetRootViewControllerForTesting() { rootViewController_.reset(); }

void AppDelegate::setShowWindow(QWidget* window) {
  // Only a top-level window can be kept; a child is taken as the window that holds it.
  showWindow_ = window ? window->window() : nullptr;
}

QWidget* AppDelegate::showWindowContentView() const { return showWindow_.data(); }

bool AppDelegate::bringShowWindowToFront() const {
  QWidget* w = showWindow_.data();
  if (!w) {
    LOG_INFO("no kept window to bring to the front");
    return false;
  }
  if (w->isMinimized()) w->showNormal();
  w->show();
  w->raise();
  w->activateWindow();
  return true;
}

QSystemTrayIcon* AppDelegate::statusItem() const { return statusItem_.data(); }
void AppDelegate::setStatusItem(QSystemTrayIcon* item) { statusItem_ = item; }

std::shared_ptr<void> AppDelegate::activity() const {
  std::lock_guard lock(activityMutex_);
  return activity_;
}
void AppDelegate::setActivity(std::shared_ptr<void> token) {
  std::lock_guard lock(activityMutex_);
  activity_ = std::move(token);
}

PlaceholderHomeWindowController::~PlaceholderHomeWindowController() {
  if (window_) delete window_.data();
}

QWidget* PlaceholderHomeWindowController::window() {
  if (!window_) {
    auto* w = new QMainWindow();
    auto* content = new QWidget(w);
    content->setAutoFillBackground(true);
    QPalette p = content->palette();
    p.setColor(QPalette::Window, Qt::white);
    content->setPalette(p);
    w->setCentralWidget(content);
    w->resize(691, 520);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    window_ = w;
  }
  return window_.data();
}

}  // namespace pivra::frame
