/*
 * Forwards the overlay interface's calls to the static functions of the loading view and the
 * toast, turning UTF-8 strings into QString on the way. The service keeps no state. Installing it
 * registers one shared instance, then the approval-wait and invitation overlays.
 */
#include "views/QtOverlayService.h"

#include <QString>

#include "views/AuthorView.h"
#include "views/GiveAuthorView.h"
#include "views/LoadingView.h"
#include "views/ToastHUD.h"
#include "views/core/OverlayService.h"

namespace pivra::views {
namespace {

class QtOverlayService final : public OverlayService {
 public:
  void showLoading(LoadingFinishBlock block) override { LoadingView::show(std::move(block)); }
  void showLoadingWithText(const std::string& text, LoadingFinishBlock block) override {
    // The view takes the block first and the text second, the reverse of the interface.
    LoadingView::show(std::move(block), QString::fromStdString(text));
  }
  void hideLoading() override { LoadingView::hide(); }
  // Texts reach the main thread as UTF-8 copies; the toast posts itself when needed.
  void showErrorMessage(const std::string& text) override { ToastHUD::showErrorMessage(QString::fromStdString(text)); }
  void showInfoMessage(const std::string& text) override { ToastHUD::showInfoMessage(QString::fromStdString(text)); }
};

}  // namespace

void installQtOverlayService() {
  setOverlayService(std::make_shared<QtOverlayService>());
  installQtApprovalWaitOverlay();
  installQtInvitationOverlay();
}

}  // namespace pivra::views
