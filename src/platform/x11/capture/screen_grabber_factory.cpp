/*
 * Picks the grabber backend for the process: the installed factory, or X11 when none is set.
 */
#include <mutex>

#include "platform/x11/capture/screen_grabber.h"

namespace pivra::x11 {

namespace {
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
std::function<ScreenGrabberPtr()>& factory() {
  static std::function<ScreenGrabberPtr()> f;
  return f;
}
}  // namespace

ScreenGrabberPtr createScreenGrabber() {
  std::function<ScreenGrabberPtr()> f;
  {
    std::lock_guard lock(factoryMutex());
    // Copied so that it runs without the lock; a factory that calls back into these functions does
    // not deadlock.
    f = factory();
  }
  return f ? f() : createX11ScreenGrabber();
}

void setScreenGrabberFactory(std::function<ScreenGrabberPtr()> f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

}  // namespace pivra::x11
