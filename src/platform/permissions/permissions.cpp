/*
 * Provides the process-wide permission checker and the system implementation behind it, which
 * forwards each question to the X11 and PulseAudio checks. It caches no answer, so every question
 * probes the servers again. The shared slot is filled on first use, and one mutex guards both
 * reading and replacing it.
 */
#include "platform/permissions/permissions.h"

#include <mutex>

#include "platform/log/log.h"

namespace pivra::permissions {

bool everyWindowNamed(const WindowList& windows) {
  for (const auto& w : windows) {
    if (!w.name) return false;
  }
  return true;
}

namespace {

class SystemChecker final : public PermissionChecker {
 public:
  explicit SystemChecker(SystemCheckerOptions o) : o_(std::move(o)) {}
  bool accessibilityTrusted() override { return xtestPresent(o_.display); }
  std::string accessibilityMissingReason() override {
    return xtestPresent(o_.display) ? std::string() : "accessibilityMissingHelp";
  }
  bool microphoneAuthorized() override { return pulseSourceOpens(o_.pulseServer, o_.microphoneTimeout); }
  std::optional<WindowList> onScreenWindowList() override { return rootWindowList(o_.display); }

 private:
  SystemCheckerOptions o_;
};

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PermissionChecker>& sharedSlot() {
  static std::shared_ptr<PermissionChecker> s;
  return s;
}

}  // namespace

std::shared_ptr<PermissionChecker> makeSystemChecker(SystemCheckerOptions options) {
  return std::make_shared<SystemChecker>(std::move(options));
}

std::shared_ptr<PermissionChecker> sharedChecker() {
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = makeSystemChecker();
  // The copy is made before the lock is released, so a caller keeps its checker alive even if
  // another thread replaces it.
  return sharedSlot();
}

void setSharedChecker(std::shared_ptr<PermissionChecker> checker) {
  std::lock_guard lock(sharedMutex());
  // After a null, the next sharedChecker() call builds a new system checker.
  sharedSlot() = std::move(checker);
}

}  // namespace pivra::permissions
