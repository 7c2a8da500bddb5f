#pragma once
// What non-UI code (the session channel, discovery) may show over the kept window: the loading
// overlay and the short text toasts. The Qt side installs the real implementation at start-up;
// until then (and in tests without UI) a default one only logs.
//
// Every call may come from any thread. The implementation does its view work on the main
// queue; the loading overlay's finish block runs there too.

#include <functional>
#include <memory>
#include <string>

namespace pivra::views {

// YES (true): the overlay was closed by hideLoading(), the wait is over.
// NO (false): the user clicked the overlay to give up the wait.
using LoadingFinishBlock = std::function<void(bool)>;

class OverlayService {
 public:
  virtual ~OverlayService() = default;
  // Shows the modal loading overlay; `block` (may be empty) replaces the block of an earlier
  // show without calling it.
  virtual void showLoading(LoadingFinishBlock block) = 0;
  // The same overlay saying what the wait is for (`text`, plain, one line) and that a click
  // cancels it. Where a service draws no text, the bare overlay.
  virtual void showLoadingWithText(const std::string& text, LoadingFinishBlock block) {
    (void)text;
    showLoading(std::move(block));
  }
  // Closes the overlay and calls the stored block with true (also when it was not shown).
  virtual void hideLoading() = 0;
  // A 2-second text toast. The two differ in nothing visible.
  virtual void showErrorMessage(const std::string& text) = 0;
  virtual void showInfoMessage(const std::string& text) = 0;
};

// The implementation in force: the installed one, else the logging no-op. Never null.
std::shared_ptr<OverlayService> overlayService();
// Installs `service` for the whole process; null restores the logging no-op.
void setOverlayService(std::shared_ptr<OverlayService> service);

}  // namespace pivra::views
