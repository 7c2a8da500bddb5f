// The share of a Wayland session's cast, opened through the desktop portal before the receiver
// is told to play: the system's dialog (or the kept choice of the desktop) answers first, and
// the running stream waits here for the cast's grabber.
#include <map>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/wayland/wayland_screens.h"

namespace pivra::wayland {

namespace {

// Texts of what this desktop lacks (localisation keys), each naming what was asked: the
// screen or a window.
constexpr const char* kNoPortal = "screenShareNoPortal";
constexpr const char* kNoPortalWindow = "screenShareNoPortalWindow";
constexpr const char* kNoScreenCast = "screenShareNoScreenCast";
constexpr const char* kNoScreenCastWindow = "screenShareNoScreenCastWindow";
constexpr const char* kNoWindows = "screenShareNoWindows";

std::mutex& slotMutex() {
  static std::mutex m;
  return m;
}
std::map<x11::ShareSource, std::shared_ptr<PortalCapture>>& prepared() {
  static std::map<x11::ShareSource, std::shared_ptr<PortalCapture>> p;
  return p;
}

class WaylandScreenShare final : public x11::ScreenShare, public std::enable_shared_from_this<WaylandScreenShare> {
 public:
  explicit WaylandScreenShare(SessionBusPtr bus) : bus_(std::move(bus)) {}

  std::string unavailableReason(x11::ShareSource source) override {
    const bool window = source == x11::ShareSource::Window;
    if (!bus_ || bus_->nameOwner(kPortalName).empty()) return window ? kNoPortalWindow : kNoPortal;
    const PortalCapabilities caps = queryPortalCapabilities(*bus_);
    if (!caps.screenCast()) return window ? kNoScreenCastWindow : kNoScreenCast;
    if (window && !caps.windows()) return kNoWindows;
    return {};
  }

  void open(x11::ShareSource source, std::function<void(x11::ShareOutcome)> done) override {
    if (const std::string reason = unavailableReason(source); !reason.empty()) {
      LOG_INFO("nothing can be shared here: {}", reason);
      if (done) done(x11::ShareOutcome::Unavailable);
      return;
    }
    const PortalCapabilities caps = queryPortalCapabilities(*bus_);
    auto capture = source == x11::ShareSource::Desktop
                       ? std::make_shared<PortalCapture>(bus_, desktopCaptureOptions(caps), kScreenCastRestoreTokenKey)
                       : std::make_shared<PortalCapture>(bus_, windowCaptureOptions(caps));
    const uint64_t attempt = ++attempts_;
    std::shared_ptr<PortalCapture> replaced;
    {
      std::lock_guard lock(slotMutex());
      // An earlier question of the same source is given up; its answer will count for no one.
      auto& slot = pending_[source];
      replaced = std::move(slot.second);
      slot = {attempt, capture};
    }
    replaced.reset();
    std::weak_ptr<WaylandScreenShare> weak = shared_from_this();
    PortalCapture* raw = capture.get();
    // The answer comes on the capture's own thread; what it holds is handed on from the main
    // queue, where dropping a capture (which joins that thread) is safe.
    capture->ensureStarted([weak, source, attempt, raw, done = std::move(done)](bool running) {
      const bool refused = !running && raw->refused();
      dispatch::mainQueue()->async([weak, source, attempt, running, refused, done] {
        auto self = weak.lock();
        std::shared_ptr<PortalCapture> answered;
        if (self) {
          std::lock_guard lock(slotMutex());
          auto it = self->pending_.find(source);
          if (it != self->pending_.end() && it->second.first == attempt) {
            answered = std::move(it->second.second);
            self->pending_.erase(it);
          }
        }
        // Released or replaced meanwhile: this answer is no one's any more.
        if (!answered) return;
        if (running) {
          std::lock_guard lock(slotMutex());
          prepared()[source] = answered;
        }
        LOG_INFO("the desktop's share {}", running ? "is open" : (refused ? "was refused" : "failed"));
        if (done) done(running ? x11::ShareOutcome::Ready : x11::ShareOutcome::Refused);
      });
    });
  }

  void release() override {
    std::map<x11::ShareSource, std::pair<uint64_t, std::shared_ptr<PortalCapture>>> pending;
    std::map<x11::ShareSource, std::shared_ptr<PortalCapture>> ready;
    {
      std::lock_guard lock(slotMutex());
      pending.swap(pending_);
      ready.swap(prepared());
    }
    if (!pending.empty() || !ready.empty()) LOG_INFO("the share opened for a cast is closed unused");
    // Dropped here, outside the lock: each closes its portal session (and its dialog).
  }

 private:
  SessionBusPtr bus_;
  std::atomic<uint64_t> attempts_{0};
  std::map<x11::ShareSource, std::pair<uint64_t, std::shared_ptr<PortalCapture>>> pending_;
};

}  // namespace

std::shared_ptr<PortalCapture> takePreparedCapture(x11::ShareSource source) {
  std::shared_ptr<PortalCapture> capture;
  {
    std::lock_guard lock(slotMutex());
    auto it = prepared().find(source);
    if (it == prepared().end()) return nullptr;
    capture = std::move(it->second);
    prepared().erase(it);
  }
  // One that ended while it waited is of no use.
  if (capture && capture->state() != PortalCapture::State::Running) return nullptr;
  return capture;
}

x11::ScreenSharePtr makeWaylandScreenShare(SessionBusPtr bus) { return std::make_shared<WaylandScreenShare>(std::move(bus)); }

}  // namespace pivra::wayland
