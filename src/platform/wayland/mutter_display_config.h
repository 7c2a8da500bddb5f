#pragma once
// GNOME's monitor layout (org.gnome.Mutter.DisplayConfig GetCurrentState): the logical monitors
// with their place in the compositor's space, the primary one marked, and a signal when the
// layout changes. Other compositors have no such interface: there the list stays empty.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/session_bus.h"

namespace pivra::wayland {

struct LogicalMonitor {
  std::string connector;    // "Meta-0", "HDMI-1", ...
  std::string displayName;  // as the compositor names it for people
  std::string vendor, product, serial;
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;  // logical size
  double scale = 1;
  bool primary = false;
  bool isVirtual = false;  // a virtual monitor (a screen-cast's, or the headless compositor's own)
};

// nullopt when the interface does not answer.
std::optional<std::vector<LogicalMonitor>> mutterLogicalMonitors(SessionBus& bus);

// Calls `changed` (on the bus queue) after every layout change; the subscription ends with the token.
std::shared_ptr<void> watchMutterMonitors(SessionBus& bus, std::function<void()> changed);

}  // namespace pivra::wayland
