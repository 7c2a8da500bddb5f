// The application's entry point.
#include <QApplication>
#include <QIcon>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "frame/AppDelegate.h"
#include "display/ui/QtEngineUi.h"
#include "frame/ApplicationHooks.h"
#include "home/ui/HomeWindowController.h"
#include "platform/dispatch/qt/main_queue_qt.h"
#include "platform/log/log.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/workspace/workspace.h"
#include "protocol/NetServiceInfo.h"
#include "views/QtOverlayService.h"

namespace {

int quitSignalFds[2] = {-1, -1};

// Qt's own messages go where the program's lines go: the log file and the journal, at their
// levels, not the terminal.
void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const std::string text = message.toStdString();
  switch (type) {
    case QtDebugMsg:
      LOG_DEBUG("Qt: {}", text);
      break;
    case QtInfoMsg:
      LOG_INFO("Qt: {}", text);
      break;
    case QtWarningMsg:
      LOG_WARN("Qt: {}", text);
      break;
    case QtCriticalMsg:
      LOG_ERROR("Qt: {}", text);
      break;
    case QtFatalMsg:
      LOG_ERROR("Qt: {}", text);
      pivra::log::flush();
      std::abort();
  }
}

void onQuitSignal(int) {
  const char c = 1;
  (void)!::write(quitSignalFds[1], &c, 1);
}

// The session's end (SIGTERM at log-out, Ctrl-C) quits like any other quit, so the receiver
// still hears TEARDOWN.
void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalFds) != 0) return;
  auto* notifier = new QSocketNotifier(quitSignalFds[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    char c;
    (void)!::read(quitSignalFds[0], &c, 1);
    notifier->setEnabled(false);
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(logQtMessage);
  // A receiver that drops a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  pivra::workspace::setLaunchArguments(argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("pivracast"));
  // What every window and dialog without a title of its own is titled (the permission
  // window, the alerts, the open panel's window).
  QApplication::setApplicationDisplayName(QStringLiteral("Pivra Cast"));
  // Ties the windows to the installed desktop entry and its icon in the icon theme.
  QGuiApplication::setDesktopFileName(QStringLiteral("pivracast"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("pivracast")));
  // The status item and a reopen bring the window back; closing it does not quit.
  QApplication::setQuitOnLastWindowClosed(false);
  pivra::dispatch::bindMainQueueToQt();
  // X11 or the Wayland portals, before any screen, grabber or pointer is made.
  pivra::wayland::chooseDisplayServerBackends();
  pivra::views::installQtOverlayService();
  pivra::frame::AppDelegate::installOverlayWindow();
  // The display engine's alert and status item are Qt; it must know before its first use.
  pivra::display::installQtEngineUi();
  // The session state's cast size starts as the main screen's size.
  pivra::NetServiceInfo::setMainScreenSizeProvider([] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return pivra::ScreenSize{};
    return pivra::ScreenSize{double(screen->size().width()), double(screen->size().height())};
  });
  // The session channel plugs itself into the request dispatcher before any request.
  pivra::RTSPSocketServeManager::sharedInstance();
  quitOnSignals(app);

  auto& delegate = pivra::frame::AppDelegate::shareAppDelegate();
  pivra::frame::installApplicationHooks();
  // The main window is the home window.
  pivra::frame::AppDelegate::setRootViewControllerFactory(pivra::home::HomeWindowController::factory());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });
  delegate.applicationDidFinishLaunching();

  return app.exec();
}
