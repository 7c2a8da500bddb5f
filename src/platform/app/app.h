#pragma once
// The application as the desktop sees it, beyond its windows: one running instance per user and
// display, to which a second start of the program hands over (on a desktop without a dock this
// is how a user reopens the application), and the window manager's part in bringing a window
// to the front.
//
// The hand-over meets at a Unix socket in $XDG_RUNTIME_DIR/pivracast/, named after the display
// the program shows on, with a lock file beside it that the running instance holds for as long
// as it accepts hand-overs. A second start sends its launcher's tokens (the startup id on X11,
// the activation token on Wayland) and waits until the running instance has acted on them. No
// runtime folder (or one that is not the user's own): no hand-over, every start runs alone.
//
// Nothing here uses Qt; the running instance's handler runs on the queue it names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace pivra::app {

// What a second start hands to the running instance: the tokens its launcher gave it, which
// let the running instance take the focus the user asked for. Either may be empty.
struct ReopenRequest {
  std::string startupId;        // DESKTOP_STARTUP_ID (X11 startup notification)
  std::string activationToken;  // XDG_ACTIVATION_TOKEN (Wayland xdg-activation)

  // This process's own tokens, from its environment.
  static ReopenRequest fromEnvironment();
  bool operator==(const ReopenRequest&) const = default;
};

// Where the instances of one user on one display meet.
struct InstanceAddress {
  std::filesystem::path socket;
  std::filesystem::path lock;
};
// The address for a runtime folder and a display name (WAYLAND_DISPLAY, else DISPLAY). Empty
// when the folder is missing, not a folder, not the user's own or open to others, or when the
// socket's path would not fit a Unix socket address. Makes the "pivracast" folder (mode 0700).
std::optional<InstanceAddress> instanceAddress(const std::filesystem::path& runtimeDir, const std::string& display);
// The same from this process's environment ($XDG_RUNTIME_DIR; $WAYLAND_DISPLAY or $DISPLAY).
std::optional<InstanceAddress> instanceAddressFromEnvironment();

// The running instance's hold on its address: while it lives, later starts hand over to it.
// Destroying it stops accepting (the socket and the lock go), so a start from then on runs by
// itself; do that as the application begins to quit.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

using ReopenHandler = std::function<void(const ReopenRequest&)>;

struct StartResult {
  enum class Role {
    Alone,       // no address: run, nobody will hand over
    First,       // the running instance from now on: run, `claim` accepts hand-overs
    HandedOver,  // another instance took the request: exit 0 without starting
    Failed,      // another instance holds the address but did not take the request
  };
  Role role = Role::Alone;
  std::unique_ptr<InstanceClaim> claim;
  std::string message;  // what happened, for a log line (a failure's reason)
};

struct StartOptions {
  // How long a second start waits for the running instance: to answer at all (it may be
  // starting or quitting), and then to have acted on the request.
  std::chrono::milliseconds wait{10000};
};

// Called once, first thing at start (before the settings are read). With an address: when no
// instance holds it, takes it and from then on calls `onReopen` on `handlerQueue` for every
// hand-over (its answer goes back once the handler has returned); when one holds it, hands
// `request` over and reports whether it was taken.
StartResult claimOrHandOver(const std::optional<InstanceAddress>& address, const ReopenRequest& request,
                            ReopenHandler onReopen, dispatch::QueuePtr handlerQueue, StartOptions options = {});

// ---- the window manager's part of bringing a window to the front (X11) ---------------------
// The X server time at the end of a startup id ("..._TIME<n>"), 0 when it has none.
uint32_t startupIdTimestamp(const std::string& startupId);

// Asks the window manager of the X display `display` (empty: $DISPLAY) to activate `window`:
// de-iconify it, raise it and give it the focus (_NET_ACTIVE_WINDOW from an application, with
// `timestamp`, or the server's time now when 0). Without a window manager that offers
// _NET_ACTIVE_WINDOW the window is mapped, raised and focused directly. False when the display
// cannot be reached or the window does not exist.
bool activateX11Window(uint32_t window, uint32_t timestamp, const std::string& display = {});

// Tells the launcher that the start behind `startupId` is complete (the startup notification's
// "remove"), so its busy feedback ends: the running instance says so for the start it took over.
bool completeX11Startup(const std::string& startupId, const std::string& display = {});

}  // namespace pivra::app
