// The application's entry point.
#include <QApplication>

#include <csignal>

#include "frame/AppDelegate.h"
#include "platform/dispatch/qt/main_queue_qt.h"
#include "platform/log/log.h"
#include "views/JPFont.h"
#include "views/QtOverlayService.h"

int main(int argc, char** argv) {
  // A receiver that drops a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("pivracast"));
  pivra::dispatch::bindMainQueueToQt();
  pivra::log::setup();

  pivra::views::JPFont::loadJPFont();
  pivra::views::installQtOverlayService();

  auto& delegate = pivra::frame::AppDelegate::shareAppDelegate();
  QWidget* window = delegate.rootViewController()->window();
  window->show();
  window->raise();
  window->activateWindow();
  delegate.setShowWindow(window);
  delegate.showWindow()->setWindowTitle(QStringLiteral("Pivra Cast"));

  return app.exec();
}
