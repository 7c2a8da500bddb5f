// The receiver's pointer in a Wayland session: the desktop portal's remote desktop. Its session
// is asked for at the receiver's first event (the system asks the user once per session, remote
// interaction off by default; remote-desktop sessions cannot keep a choice) and kept while the
// portal keeps it; after a refusal or its end the next cast asks again, never the same one.
// Events go to the monitor the user shared there, in that stream's coordinates. Events that come
// while the question is open are dropped, as on a pointer nobody may move yet.
#include <mutex>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/wayland/wayland_screens.h"

namespace pivra::wayland {

namespace {

class PortalPointerInjector final : public x11::PointerInjector {
 public:
  explicit PortalPointerInjector(SessionBusPtr bus) : bus_(std::move(bus)) {}

  bool moveTo(x11::RootPoint p) override {
    std::lock_guard lock(m_);
    return moveLocked(p);
  }

  bool pressLeft(x11::RootPoint p) override {
    std::lock_guard lock(m_);
    if (!moveLocked(p)) return false;
    if (!capture_->session().notifyPointerButton(PortalSession::kButtonLeft, true)) return false;
    pressed_ = true;
    return true;
  }

  bool releaseLeft(x11::RootPoint p) override {
    std::lock_guard lock(m_);
    const bool moved = moveLocked(p);
    if (!pressed_) return false;
    // Our press is always released, wherever the pointer is now.
    pressed_ = false;
    return capture_->session().notifyPointerButton(PortalSession::kButtonLeft, false) && moved;
  }

  std::optional<x11::RootPoint> position() override {
    std::lock_guard lock(m_);
    return last_;
  }

  bool isReal() const override { return true; }

 private:
  bool ready() {
    if (capture_ && capture_->state() == PortalCapture::State::Ended) {
      auto cast = currentDesktopCapture();
      if (cast && cast != askedDuring_.lock()) {
        capture_.reset();
        recorded_ = false;
        pressed_ = false;
      }
    }
    if (!capture_) {
      askedDuring_ = currentDesktopCapture();
      PortalOptions o;
      o.remoteDesktop = true;
      o.devices = kDevicePointer;
      o.sourceTypes = kSourceMonitor;
      o.cursorMode = kCursorHidden;
      capture_ = std::make_unique<PortalCapture>(bus_, o);
    }
    const auto state = capture_->state();
    if (state == PortalCapture::State::Idle) {
      capture_->ensureStarted();
      LOG_INFO("the receiver's pointer waits for the user's answer in the system's remote-desktop dialog");
      return false;
    }
    if (state != PortalCapture::State::Running) return false;
    if (!recorded_) {
      recorded_ = true;
      const bool allowed = capture_->grantedDevices() & kDevicePointer;
      defaults::Defaults::standard().setBool(kRemoteInputAllowedKey, allowed);
      if (!allowed) LOG_INFO("the user did not allow remote interaction: the receiver's pointer is not applied");
    }
    return capture_->grantedDevices() & kDevicePointer;
  }

  bool moveLocked(x11::RootPoint p) {
    if (!ready()) return false;
    auto s = capture_->source();
    if (!s) return false;
    const int32_t x0 = s->hasPosition ? s->x : 0, y0 = s->hasPosition ? s->y : 0;
    if (s->width > 0 && (p.x < x0 || p.y < y0 || p.x >= x0 + s->width || p.y >= y0 + s->height)) {
      if (!warnedOutside_) {
        warnedOutside_ = true;
        LOG_INFO("pointer events outside the monitor shared for remote interaction are dropped");
      }
      return false;
    }
    if (!capture_->session().notifyPointerMotionAbsolute(s->nodeId, p.x - x0, p.y - y0)) return false;
    last_ = p;
    return true;
  }

  SessionBusPtr bus_;
  std::mutex m_;
  std::unique_ptr<PortalCapture> capture_;
  std::weak_ptr<PortalCapture> askedDuring_;  // the cast during which the question was asked
  std::optional<x11::RootPoint> last_;
  bool pressed_ = false;
  bool recorded_ = false;
  bool warnedOutside_ = false;
};

}  // namespace

x11::PointerInjectorPtr createPortalPointerInjector() {
  return std::make_shared<PortalPointerInjector>(sharedSessionBus());
}

}  // namespace pivra::wayland
