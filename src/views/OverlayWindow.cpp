/*
 * Keeps one provider function for the whole process and asks it afresh on each overlayWindow()
 * call, so the answer may change between calls.
 */
#include "views/OverlayWindow.h"

namespace pivra::views {
namespace {

OverlayWindowProvider& installed() {
  static OverlayWindowProvider provider;
  return provider;
}

}  // namespace

QWidget* overlayWindow() {
  const OverlayWindowProvider& provider = installed();
  return provider ? provider() : nullptr;
}

void setOverlayWindowProvider(OverlayWindowProvider provider) { installed() = std::move(provider); }

}  // namespace pivra::views
