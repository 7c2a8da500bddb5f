#pragma once
// The window the shared overlays (the loading overlay, the toasts) are laid on. The views do not
// know the frame above them: the frame installs the provider at start-up, as it installs the
// overlay service. Main thread only.
#include <functional>

class QWidget;

namespace pivra::views {

using OverlayWindowProvider = std::function<QWidget*()>;

// The window to cover now: the installed provider's answer; null without a provider.
QWidget* overlayWindow();
// Installs `provider` for the whole process; null removes it.
void setOverlayWindowProvider(OverlayWindowProvider provider);

}  // namespace pivra::views
