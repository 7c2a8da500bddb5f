// The application's entry point.
#include <QApplication>
#include <QIcon>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "frame/AppDelegate.h"
#include "display/ui/QtEngineUi.h"
#include "frame/ApplicationHooks.h"
#include "frame/QuitShortcut.h"
#include "home/ui/HomeWindowController.h"
#include "platform/app/app.h"
#include "platform/dispatch/qt/main_queue_qt.h"
#include "platform/log/log.h"
#include "platform/wayland/portal_session.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/workspace/workspace.h"
#include "platform/x11/display_backend.h"
#include "pivra_version.h"
#include "protocol/NetServiceInfo.h"
#include "views/Images.h"
#include "views/QtOverlayService.h"
#include "views/QtTranslations.h"

namespace {

constexpr const char* kUsage =
    "Usage: pivracast [--help] [--version] [Qt's options]\n"
    "Casts this computer's desktop, a window or an extended screen to a receiver on the local\n"
    "network, and shows the receiver's picture in return. Started again while it runs, it\n"
    "brings its window to the front.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Qt's standard options, such as -platform, are understood. See pivracast(1).\n";

// Qt's own options, which Qt takes from the command line itself (with one dash or two, a value
// after a blank or an "="): those that take a value, and those that stand alone.
bool isQtOption(std::string_view arg, bool& takesNext) {
  static constexpr std::string_view kValued[] = {
      "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
      "qwindowtitle", "session", "display", "geometry", "name", "title", "visual", "style", "stylesheet", "im",
      "qmljsdebugger"};
  static constexpr std::string_view kAlone[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "cmap"};
  takesNext = false;
  if (arg.size() < 2 || arg[0] != '-') return false;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  const size_t equals = arg.find('=');
  const std::string_view name = arg.substr(0, equals);
  for (std::string_view v : kValued) {
    if (name == v) {
      takesNext = equals == std::string_view::npos;
      return true;
    }
  }
  for (std::string_view a : kAlone)
    if (name == a && equals == std::string_view::npos) return true;
  return false;
}

// --help and --version, and an option neither ours nor Qt's, are answered before anything else:
// no hand-over to a running instance, no settings read, no log written.
std::optional<int> answerInformationOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("pivracast %s\n", PIVRA_VERSION_TEXT);
      return 0;
    }
  }
  // Anything else is neither ours nor Qt's: said so, and nothing starts (no hand-over either).
  for (int i = 1; i < argc; ++i) {
    bool takesNext = false;
    if (isQtOption(argv[i], takesNext)) {
      if (takesNext) ++i;
      continue;
    }
    std::fprintf(stderr, "pivracast: unknown option '%s'\nTry 'pivracast --help' for what it takes.\n", argv[i]);
    return 2;
  }
  return std::nullopt;
}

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

// Every quit of the user's (Ctrl+Q) and of the session's (SIGTERM at log-out, Ctrl-C) takes
// this one path, so the receiver still hears TEARDOWN.
void quitApplication() { QCoreApplication::quit(); }

void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalFds) != 0) return;
  auto* notifier = new QSocketNotifier(quitSignalFds[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    char c;
    (void)!::read(quitSignalFds[0], &c, 1);
    notifier->setEnabled(false);
    quitApplication();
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
  if (const auto answered = answerInformationOption(argc, argv)) return *answered;
  qInstallMessageHandler(logQtMessage);
  // A receiver that drops a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A second start is how a user reopens the application: it hands over to the running
  // instance (whose kept window comes to the front) before it reads any setting, and ends.
  pivra::app::StartResult instance = pivra::app::claimOrHandOver(
      pivra::app::instanceAddressFromEnvironment(), pivra::app::ReopenRequest::fromEnvironment(),
      [](const pivra::app::ReopenRequest& launch) { pivra::frame::AppDelegate::shareAppDelegate().handOver(launch); },
      pivra::dispatch::mainQueue());
  if (instance.role == pivra::app::StartResult::Role::HandedOver) {
    std::fprintf(stderr, "pivracast is already running: its window is brought to the front\n");
    return 0;
  }
  if (instance.role == pivra::app::StartResult::Role::Failed) {
    std::fprintf(stderr, "pivracast is already running but does not answer (%s)\n", instance.message.c_str());
    return 1;
  }
  pivra::workspace::setLaunchArguments(argc, argv);
  // Virtual displays that a run which crashed left on the X server go before the toolkit reads
  // the screens, so no window of this run opens on one that nobody sees.
  if (pivra::wayland::displayServerOfSession() == pivra::wayland::DisplayServer::X11) {
    if (auto backend = pivra::x11::DisplayBackend::shared()) backend->sweepStaleVirtualDisplays();
  }
  // On a Wayland session the windows go through Xwayland (see preferredQtPlatform), and Qt
  // does not first look for a Wayland plugin it would not use.
  if (const char* platform = pivra::wayland::preferredQtPlatform()) ::setenv("QT_QPA_PLATFORM", platform, 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("pivracast"));
  // What every window and dialog without a title of its own is titled (the permission
  // window, the alerts, the open panel's window).
  QApplication::setApplicationDisplayName(QStringLiteral("Pivra Cast"));
  // Ties the windows to the installed desktop entry and its icon in the icon theme.
  QGuiApplication::setDesktopFileName(QStringLiteral("pivracast"));
  // The theme's icon where installed, else the compiled-in one (a start from the build folder).
  QApplication::setWindowIcon(pivra::views::applicationIcon());
  // The file dialog and the standard buttons speak the language of the program's texts.
  pivra::views::installQtTranslations();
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
  // The desktop portal's share dialog belongs to the kept window (through Xwayland an X11 one),
  // so it stays attached to it rather than behind it.
  delegate.setKeptWindowObserver([](QWidget* kept) {
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    pivra::wayland::setPortalParentWindow(kept && x11 ? pivra::wayland::x11ParentWindowHandle(kept->winId()) : std::string());
  });
  // A desktop may bring the window back to hold its dialog (GNOME does with the remote-desktop
  // question during a cast, when the window is in the task bar); the answer puts it back.
  pivra::wayland::addPortalDialogObserver([](bool open) {
    pivra::dispatch::mainQueue()->async([open] { pivra::frame::AppDelegate::shareAppDelegate().systemDialogAsked(open); });
  });
  // The main window is the home window.
  pivra::frame::AppDelegate::setRootViewControllerFactory(pivra::home::HomeWindowController::factory());
  // A quitting instance takes no more hand-overs: a start from now on (the permission
  // window's relaunch among them) runs by itself.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&instance] { instance.claim.reset(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });
  pivra::frame::installQuitShortcut(quitApplication);
  delegate.applicationDidFinishLaunching();
  LOG_INFO("{}", instance.message);

  return app.exec();
}
