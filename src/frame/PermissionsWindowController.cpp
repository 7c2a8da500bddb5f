#include "frame/PermissionsWindowController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "frame/PermissionsViewController.h"
#include "platform/log/log.h"
#include "views/WindowFront.h"

namespace pivra::frame {

PermissionsWindowController::PermissionsWindowController(QObject* parent) : QObject(parent) {
  QWidget* w = myWindow();
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(permissionsViewController());
  // The relaunch hangs on the application's quit itself, not on a window that may be gone.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] {
      if (content_) content_->applicationAboutToQuit();
    });
  }
}

PermissionsWindowController::~PermissionsWindowController() = default;

QWidget* PermissionsWindowController::myWindow() {
  if (!window_) {
    auto w = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                    Qt::WindowCloseButtonHint);
    w->setFixedSize(kWidth, kHeight);
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, Qt::white);
    w->setPalette(p);
    // Closing only hides it.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    // Titled as every window of the program; an untitled window gets no WM_NAME under X, and
    // window lists and older window managers show it nameless.
    w->setWindowTitle(QStringLiteral("Pivra Cast"));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      w->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
    }
    window_ = std::move(w);
  }
  return window_.get();
}

PermissionsViewController* PermissionsWindowController::permissionsViewController() {
  if (!content_) content_ = new PermissionsViewController(myWindow());
  return content_;
}

void PermissionsWindowController::showWindow() {
  views::makeKeyAndOrderFront(myWindow());
}

PermissionsWindowController* PermissionsWindowController::presentPermissionWindow() {
  LOG_INFO("a permission is missing: showing the permission window");
  // Held by the application: nothing else keeps it, and it must outlive its window's closing.
  auto* controller = new PermissionsWindowController(QCoreApplication::instance());
  controller->showWindow();
  return controller;
}

}  // namespace pivra::frame
