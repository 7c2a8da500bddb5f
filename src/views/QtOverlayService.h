#pragma once
// Installs the real overlays behind views/core/OverlayService.h (the loading overlay and the
// toasts over the kept window) and views/core/ApprovalWaitOverlay.h (AuthorView). Called once
// at start-up, on the main thread.
namespace pivra::views {

void installQtOverlayService();

}  // namespace pivra::views
