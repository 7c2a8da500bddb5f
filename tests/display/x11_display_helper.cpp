// Two runs that end with a virtual display up, on $DISPLAY:
//   (no argument)  makes one through the backend, prints "ready <id>" and waits to be killed;
//   engine         asks the display engine for an extended screen, prints "ready <id>" and
//                  returns from main, as a program that quits normally.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "display/virDisplay.h"
#include "platform/dispatch/dispatch.h"
#include "platform/x11/display_backend.h"

int main(int argc, char** argv) {
  // Nothing here needs the main queue's work; it only has to accept blocks.
  pivra::dispatch::bindMainQueue([](pivra::dispatch::Block) {}, [] { return true; });
  if (argc > 1 && std::strcmp(argv[1], "engine") == 0) {
    pivra::display::virDisplay::setSleepWatcherFactory(nullptr);
    auto& engine = pivra::display::virDisplay::sharedInstance();
    engine.createXXWithSize(1920, 1080, nullptr);
    auto list = pivra::x11::DisplayBackend::shared()->onlineDisplays();
    if (!list || list->size() < 2) return 3;
    std::printf("ready %u\n", list->back().id);
    std::fflush(stdout);
    return 0;
  }
  auto backend = pivra::x11::createX11DisplayBackend();
  if (!backend) return 2;
  pivra::x11::VirtualDisplayConfig config;
  config.name = "Pivra Cast 16:9";
  config.modes = {{1920, 1080, 60.0}};
  auto display = backend->createVirtualDisplay(config);
  if (!display) return 3;
  std::printf("ready %u\n", display->displayID());
  std::fflush(stdout);
  for (;;) pause();
}
