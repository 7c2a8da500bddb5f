// A quitting application in miniature: connects the real session channel to the receiver at
// argv[1], then quits the way the application does (the delegate's termination runs from the
// application's about-to-quit) and exits at once.
#include <QApplication>

#include <csignal>
#include <cstdio>

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "frame/AppDelegate.h"
#include "platform/dispatch/qt/main_queue_qt.h"
#include "protocol/NetServiceInfo.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  pivra::dispatch::bindMainQueueToQt();
  pivra::RTSPSocketServeManager::sharedInstance();

  auto& delegate = pivra::frame::AppDelegate::shareAppDelegate();
  auto hooks = pivra::frame::AppDelegate::defaultHooks();
  hooks.initLog = nullptr;
  const bool drain = !(argc > 2 && std::string(argv[2]) == "--no-drain");
  if (drain) {
    hooks.sessionWritesPending = [] {
      const auto& socket = pivra::RTSPSocketServeManager::sharedInstance()->asyncSocket();
      return socket && socket->hasPendingWrites();
    };
  }
  delegate.setHooks(hooks);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });

  auto& info = pivra::NetServiceInfo::sharedManager();
  info.setServiceIP(std::string(argv[1]));
  pivra::TCPSocketRequest::requestSocketTypeInfoStatusType(pivra::SessionRequestConnect, info, [](int64_t result) {
    std::printf("connect %lld\n", static_cast<long long>(result));
    std::fflush(stdout);
    pivra::dispatch::mainQueue()->async([] { QCoreApplication::quit(); });
  });
  const int rc = app.exec();
  // Straight out, as the application leaves after its event loop.
  std::_Exit(rc);
}
