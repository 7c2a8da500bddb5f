#include "views/core/InvitationOverlay.h"

#include <mutex>

#include "platform/log/log.h"

namespace pivra::views {
namespace {

class LoggingInvitation final : public InvitationOverlay {
 public:
  void show(const std::string&, InvitationFinishBlock) override {
    LOG_INFO("overlay: no view installed, invitation not shown");
  }
  void hide() override { LOG_INFO("overlay: no view installed, invitation not hidden"); }
};

std::mutex& overlayMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<InvitationOverlay>& installed() {
  static std::shared_ptr<InvitationOverlay> o;
  return o;
}

}  // namespace

std::shared_ptr<InvitationOverlay> invitationOverlay() {
  std::lock_guard lock(overlayMutex());
  if (installed()) return installed();
  static const auto fallback = std::make_shared<LoggingInvitation>();
  return fallback;
}

void setInvitationOverlay(std::shared_ptr<InvitationOverlay> overlay) {
  std::lock_guard lock(overlayMutex());
  installed() = std::move(overlay);
}

}  // namespace pivra::views
