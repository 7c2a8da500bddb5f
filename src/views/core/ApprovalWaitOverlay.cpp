#include "views/core/ApprovalWaitOverlay.h"

#include <mutex>

#include "platform/log/log.h"

namespace pivra::views {
namespace {

class LoggingApprovalWait final : public ApprovalWaitOverlay {
 public:
  void show(AuthorFinishBlock) override { LOG_INFO("overlay: no view installed, approval wait not shown"); }
  void setTitle(const std::string&) override {}
  void hide() override { LOG_INFO("overlay: no view installed, approval wait not hidden"); }
};

std::mutex& overlayMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ApprovalWaitOverlay>& installed() {
  static std::shared_ptr<ApprovalWaitOverlay> o;
  return o;
}

}  // namespace

std::shared_ptr<ApprovalWaitOverlay> approvalWaitOverlay() {
  std::lock_guard lock(overlayMutex());
  if (installed()) return installed();
  static const auto fallback = std::make_shared<LoggingApprovalWait>();
  return fallback;
}

void setApprovalWaitOverlay(std::shared_ptr<ApprovalWaitOverlay> overlay) {
  std::lock_guard lock(overlayMutex());
  installed() = std::move(overlay);
}

}  // namespace pivra::views
