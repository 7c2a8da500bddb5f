// A quitting application in miniature: opens a session with the receiver at argv[1] through
// the real session manager (connect, OPTIONS), prints the result, then quits the way the
// application does (the delegate's termination runs from the application's about-to-quit) and
// exits at once.
#include <QApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "frame/AppDelegate.h"
#include "platform/dispatch/qt/main_queue_qt.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/TCPProtocolManager.h"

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

  // The block runs again (1) if the channel gives up later; the first result quits.
  auto once = std::make_shared<std::atomic<bool>>(false);
  pivra::TCPProtocolManager::sharedManager().connectRTSPWithIpBlock(std::string(argv[1]), [once](int64_t result) {
    if (once->exchange(true)) return;
    std::printf("connect %lld\n", static_cast<long long>(result));
    std::fflush(stdout);
    pivra::dispatch::mainQueue()->async([] { QCoreApplication::quit(); });
  });
  const int rc = app.exec();
  // Straight out, as the application leaves after its event loop.
  std::_Exit(rc);
}
