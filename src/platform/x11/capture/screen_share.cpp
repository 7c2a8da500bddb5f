/*
 * Keeps the process's one screen share behind a mutex, with an X11 default that grants every
 * request.
 */
#include "platform/x11/capture/screen_share.h"

#include <mutex>

namespace pivra::x11 {

namespace {

// The X server hands out any picture without asking.
class X11ScreenShare final : public ScreenShare {
 public:
  std::string unavailableReason(ShareSource) override { return {}; }
  void open(ShareSource, std::function<void(ShareOutcome)> done) override {
    // Runs before open returns, on the caller's thread.
    if (done) done(ShareOutcome::Ready);
  }
  void release() override {}
};

std::mutex& shareMutex() {
  static std::mutex m;
  return m;
}
ScreenSharePtr& shareSlot() {
  static ScreenSharePtr s;
  return s;
}

}  // namespace

ScreenSharePtr sharedScreenShare() {
  std::lock_guard lock(shareMutex());
  // Made on first use, and again after a null was set.
  if (!shareSlot()) shareSlot() = std::make_shared<X11ScreenShare>();
  return shareSlot();
}

void setSharedScreenShare(ScreenSharePtr share) {
  std::lock_guard lock(shareMutex());
  // Holders of the earlier share keep it alive.
  shareSlot() = std::move(share);
}

}  // namespace pivra::x11
