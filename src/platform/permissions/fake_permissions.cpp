/*
 * Answers permission questions from values a test has set, without probing an X server or sound
 * server. The three permission queries log their key under the same lock that guards the answers,
 * so the log keeps the order in which concurrent callers were answered. The setters and the two
 * missing-reason getters leave that log untouched.
 */
#include "platform/permissions/fake_permissions.h"

namespace pivra::permissions {

bool FakePermissionChecker::accessibilityTrusted() {
  std::lock_guard lock(mutex_);
  asked_.push_back("accessibility");
  return accessibility_;
}
bool FakePermissionChecker::microphoneAuthorized() {
  std::lock_guard lock(mutex_);
  asked_.push_back("microphone");
  return microphone_;
}
std::optional<WindowList> FakePermissionChecker::onScreenWindowList() {
  std::lock_guard lock(mutex_);
  asked_.push_back("screen");
  return windows_;
}
void FakePermissionChecker::setAccessibility(bool v) {
  std::lock_guard lock(mutex_);
  accessibility_ = v;
}
void FakePermissionChecker::setMicrophone(bool v) {
  std::lock_guard lock(mutex_);
  microphone_ = v;
}
std::string FakePermissionChecker::screenRecordingMissingReason() {
  std::lock_guard lock(mutex_);
  return screenReason_;
}

void FakePermissionChecker::setScreenRecordingMissingReason(std::string key) {
  std::lock_guard lock(mutex_);
  screenReason_ = std::move(key);
}

std::string FakePermissionChecker::accessibilityMissingReason() {
  std::lock_guard lock(mutex_);
  return accessibilityReason_;
}

void FakePermissionChecker::setAccessibilityMissingReason(std::string key) {
  std::lock_guard lock(mutex_);
  accessibilityReason_ = std::move(key);
}

void FakePermissionChecker::setWindowList(std::optional<WindowList> list) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(list);
}
// The two reason strings stay as they were, so a reason set earlier is still returned afterwards.
void FakePermissionChecker::grantAll() {
  std::lock_guard lock(mutex_);
  accessibility_ = microphone_ = true;
  // An empty list, not nullopt: everyWindowNamed() is true for it, while nullopt means there is no
  // window server.
  windows_ = WindowList{};
}
std::vector<std::string> FakePermissionChecker::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}
void FakePermissionChecker::clearAsked() {
  std::lock_guard lock(mutex_);
  asked_.clear();
}

}  // namespace pivra::permissions
