#include "views/WindowFront.h"

#include <QGuiApplication>
#include <QWidget>

namespace pivra::views {

namespace {
uint64_t fronts = 0;
}  // namespace

uint64_t windowFrontCount() { return fronts; }

void makeKeyAndOrderFront(QWidget* window, const app::ReopenRequest& launch) {
  if (!window) return;
  ++fronts;
  QWidget* w = window->window();
  // Minimised windows count as shown: the window manager knows them and activates them.
  const bool known = w->isVisible();
  if (w->windowState() & Qt::WindowMinimized) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) {
    if (!launch.startupId.empty()) app::completeX11Startup(launch.startupId);
    // The window manager de-iconifies, raises and focuses on _NET_ACTIVE_WINDOW, with a time
    // its focus rules accept (the second start's, else the server's now); Qt's own request
    // carries the time of the last event it saw, which a window manager may find too old.
    // A window just mapped again is not managed yet: Qt activates it once it is.
    if (known && app::activateX11Window(uint32_t(w->winId()), app::startupIdTimestamp(launch.startupId))) return;
  } else if (platform.startsWith(QLatin1String("wayland")) && !launch.activationToken.empty()) {
    // Qt's Wayland window hands this token to the compositor at its next activation request.
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(launch.activationToken));
  }
  w->activateWindow();
}

}  // namespace pivra::views
