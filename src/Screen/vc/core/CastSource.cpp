/*
 * Guards one cast source with a mutex; readers copy it and work on the copy without the lock, so a
 * later write does not reach them.
 */
#include "Screen/vc/core/CastSource.h"

namespace pivra {

ScreenModelPtr CastSource::capturedScreen() const {
  // With one screen in the list both choices give the same one; front() and back() on an empty
  // list would be undefined.
  if (screens.empty()) return nullptr;
  return isMainScreen ? screens.front() : screens.back();
}

CastSource CastSourceRecord::snapshot() const {
  std::lock_guard lock(m_);
  return source_;
}

CastType CastSourceRecord::castType() const {
  std::lock_guard lock(m_);
  return source_.castType;
}

void CastSourceRecord::set(CastSource source) {
  std::lock_guard lock(m_);
  source_ = std::move(source);
}

void CastSourceRecord::setCastType(CastType type) {
  std::lock_guard lock(m_);
  source_.castType = type;
}

void CastSourceRecord::setScreens(ScreenList screens) {
  std::lock_guard lock(m_);
  source_.screens = std::move(screens);
}

void CastSourceRecord::setIsMainScreen(bool isMainScreen) {
  std::lock_guard lock(m_);
  source_.isMainScreen = isMainScreen;
}

void CastSourceRecord::setWindowId(int64_t windowId) {
  std::lock_guard lock(m_);
  source_.windowId = windowId;
}

}  // namespace pivra
