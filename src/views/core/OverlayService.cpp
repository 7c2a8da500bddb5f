/*
 * Keeps one process-wide overlay service behind a mutex, with a fallback that logs when none is
 * installed. overlayService() returns a shared_ptr copy, so a caller's service stays alive even if
 * setOverlayService() replaces it meanwhile. The lock covers only the hand-over, not the calls
 * made on the service.
 */
#include "views/core/OverlayService.h"

#include <mutex>

#include "platform/log/log.h"

namespace pivra::views {
namespace {

class LoggingOverlayService final : public OverlayService {
 public:
  void showLoading(LoadingFinishBlock) override { LOG_INFO("overlay: no view installed, loading overlay not shown"); }
  void hideLoading() override { LOG_INFO("overlay: no view installed, loading overlay not hidden"); }
  void showErrorMessage(const std::string& text) override {
    LOG_INFO("overlay: no view installed, error toast not shown: {}", log::redact(text));
  }
  void showInfoMessage(const std::string& text) override {
    LOG_INFO("overlay: no view installed, info toast not shown: {}", log::redact(text));
  }
};

std::mutex& serviceMutex() {
  static std::mutex m;
  return m;
}

// Touch this reference only while serviceMutex() is held; the accessor itself takes no lock.
std::shared_ptr<OverlayService>& installed() {
  static std::shared_ptr<OverlayService> s;
  return s;
}

std::shared_ptr<OverlayService> fallback() {
  static const auto s = std::make_shared<LoggingOverlayService>();
  return s;
}

}  // namespace

std::shared_ptr<OverlayService> overlayService() {
  std::lock_guard lock(serviceMutex());
  if (installed()) return installed();
  return fallback();
}

void setOverlayService(std::shared_ptr<OverlayService> service) {
  std::lock_guard lock(serviceMutex());
  installed() = std::move(service);
}

}  // namespace pivra::views
