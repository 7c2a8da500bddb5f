// The display-server choice at start, the Wayland window list (none can be read: the window is
// picked in the system's dialog) and what a Wayland session allows.
#include <cstdlib>
#include <cstring>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/x11/capture/screen_share.h"
#include "platform/wayland/wayland_screens.h"

namespace pivra::wayland {

namespace {

class WaylandWindowList final : public x11::WindowList {
 public:
  bool listsWindows() const override { return false; }
  std::vector<x11::WindowRecord> windows() override { return {}; }
  std::optional<x11::WindowImage> windowImage(uint32_t) override { return std::nullopt; }
};

// Screen recording: the portal offers monitors (the system asks when a cast starts).
// Accessibility: it offers the pointer, and the user did not leave remote interaction off the
// last time the system asked. Microphone: as on X11, a PulseAudio (PipeWire-pulse) source opens.
class WaylandPermissionChecker final : public permissions::PermissionChecker {
 public:
  bool accessibilityTrusted() override {
    auto bus = sharedSessionBus();
    if (!bus || !queryPortalCapabilities(*bus).pointer()) {
      LOG_INFO("the desktop portal offers no remote pointer: input events cannot be posted");
      return false;
    }
    auto& d = defaults::Defaults::standard();
    if (d.objectForKey(kRemoteInputAllowedKey) && !d.boolForKey(kRemoteInputAllowedKey)) {
      LOG_INFO("remote interaction was not allowed at the system's last question");
      return false;
    }
    return true;
  }
  bool microphoneAuthorized() override {
    return permissions::pulseSourceOpens({}, std::chrono::milliseconds(1500));
  }
  std::optional<permissions::WindowList> onScreenWindowList() override {
    auto bus = sharedSessionBus();
    if (!bus) return std::nullopt;
    permissions::WindowEntry screen;
    if (queryPortalCapabilities(*bus).screenCast()) {
      screen.name = "desktop portal screen cast";
    } else {
      LOG_INFO("the desktop portal offers no screen cast: the screen cannot be read");
    }
    return permissions::WindowList{screen};
  }
  std::string screenRecordingMissingReason() override {
    return x11::sharedScreenShare()->unavailableReason(x11::ShareSource::Desktop);
  }
  // No portal at all, a portal without a remote pointer, and a refusal are three different
  // things to tell.
  std::string accessibilityMissingReason() override {
    auto bus = sharedSessionBus();
    if (!bus || bus->nameOwner(kPortalName).empty()) return "accessibilityNoPortalHelp";
    if (!queryPortalCapabilities(*bus).pointer()) return "accessibilityMissingPortalHelp";
    auto& d = defaults::Defaults::standard();
    if (d.objectForKey(kRemoteInputAllowedKey) && !d.boolForKey(kRemoteInputAllowedKey)) return "accessibilityDeclinedHelp";
    return {};
  }
  std::string accessibilityMissingHelp() override {
    const std::string reason = accessibilityMissingReason();
    return reason.empty() ? "accessibilityDeclinedHelp" : reason;
  }
};

}  // namespace

DisplayServer displayServerOfSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (type && std::strcmp(type, "wayland") == 0 && display && *display) return DisplayServer::Wayland;
  return DisplayServer::X11;
}

const char* preferredQtPlatform() {
  const char* named = std::getenv("QT_QPA_PLATFORM");
  const char* x11 = std::getenv("DISPLAY");
  if ((named && *named) || !x11 || !*x11) return nullptr;
  return displayServerOfSession() == DisplayServer::Wayland ? "xcb" : nullptr;
}

const char* displayServerName(DisplayServer server) { return server == DisplayServer::Wayland ? "Wayland" : "X11"; }

void installWaylandBackends() {
  x11::DisplayBackend::setShared(sharedWaylandDisplayBackend());
  x11::PointerInjector::setShared(createPortalPointerInjector());
  x11::setScreenGrabberFactory([] { return createWaylandScreenGrabber(); });
  x11::setWindowListFactory([] { return createWaylandWindowList(); });
  x11::setSharedScreenShare(makeWaylandScreenShare(sharedSessionBus()));
  permissions::setSharedChecker(makeWaylandPermissionChecker());
}

DisplayServer chooseDisplayServerBackends() {
  const DisplayServer server = displayServerOfSession();
  LOG_INFO("display server: {}", displayServerName(server));
  if (server == DisplayServer::Wayland) installWaylandBackends();
  return server;
}

x11::WindowListPtr createWaylandWindowList() { return std::make_shared<WaylandWindowList>(); }

std::shared_ptr<permissions::PermissionChecker> makeWaylandPermissionChecker() {
  return std::make_shared<WaylandPermissionChecker>();
}

}  // namespace pivra::wayland
