#pragma once
// A checker whose answers a test sets; it counts and orders the questions it was asked.
#include <mutex>
#include <string>
#include <vector>

#include "platform/permissions/permissions.h"

namespace pivra::permissions {

class FakePermissionChecker final : public PermissionChecker {
 public:
  bool accessibilityTrusted() override;
  bool microphoneAuthorized() override;
  std::optional<WindowList> onScreenWindowList() override;
  std::string screenRecordingMissingReason() override;
  std::string accessibilityMissingReason() override;

  void setAccessibility(bool v);
  void setMicrophone(bool v);
  void setWindowList(std::optional<WindowList> list);
  void setScreenRecordingMissingReason(std::string key);
  void setAccessibilityMissingReason(std::string key);
  // Every granted: accessibility and microphone true, an empty window list.
  void grantAll();

  // "accessibility", "microphone", "screen" in the order asked.
  std::vector<std::string> asked() const;
  void clearAsked();

 private:
  mutable std::mutex mutex_;
  bool accessibility_ = true;
  bool microphone_ = true;
  std::optional<WindowList> windows_ = WindowList{};
  std::string screenReason_;
  std::string accessibilityReason_;
  std::vector<std::string> asked_;
};

}  // namespace pivra::permissions
