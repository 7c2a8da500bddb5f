#pragma once
// What non-UI code (the connected screen's controller, the file push) drives of the approval-wait
// overlay that covers the kept window while the receiver's moderator decides on a request. The
// Qt side installs AuthorView behind it at start-up; until then (and in tests without UI) a
// default one only logs.
//
// show() and hide() may be called from any thread; the implementation does its work on the main
// queue in the order of the calls, and runs the finish block there. setTitle() is for the main
// thread.

#include <functional>
#include <memory>
#include <string>

namespace pivra::views {

// YES (true): the user cancelled the wait (clicked the overlay); NO: hide() closed it. The
// opposite sense from the loading overlay's block.
using AuthorFinishBlock = std::function<void(bool cancelled)>;

class ApprovalWaitOverlay {
 public:
  virtual ~ApprovalWaitOverlay() = default;
  // Covers the kept window; `block` replaces the stored one without calling it. The stored
  // block survives hiding: every later hide() calls it again with NO.
  virtual void show(AuthorFinishBlock block) = 0;
  // The title line (plain text).
  virtual void setTitle(const std::string& text) = 0;
  // Calls the stored block with NO (when one is stored), then removes the overlay.
  virtual void hide() = 0;
};

// The implementation in force: the installed one, else the logging no-op. Never null.
std::shared_ptr<ApprovalWaitOverlay> approvalWaitOverlay();
// Installs `overlay` for the whole process; null restores the logging no-op.
void setApprovalWaitOverlay(std::shared_ptr<ApprovalWaitOverlay> overlay);

}  // namespace pivra::views
