/*
 * Holds one process-wide factory behind a mutex and falls back to the X11 list while none is set.
 */
#include <mutex>

#include "platform/x11/windows/window_list.h"

namespace pivra::x11 {

namespace {
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
std::function<WindowListPtr()>& factory() {
  static std::function<WindowListPtr()> f;
  return f;
}
}  // namespace

WindowListPtr createWindowList() {
  std::function<WindowListPtr()> f;
  {
    // Copied under the lock but called outside it, so a factory may itself call
    // setWindowListFactory() without deadlock.
    std::lock_guard lock(factoryMutex());
    f = factory();
  }
  return f ? f() : createXcbWindowList();
}

void setWindowListFactory(std::function<WindowListPtr()> f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

}  // namespace pivra::x11
