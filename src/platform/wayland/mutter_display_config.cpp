/*
 * Asks the compositor for its state and joins two lists from the one reply: the physical monitors,
 * gathered by connector, and the logical monitors, each of which takes names and size from the
 * first connector it shows. Members are picked by position, with defaults where one is absent or
 * of another type. The watcher only tells that something changed; its callback has to lead to a
 * fresh query to learn what.
 */
#include "platform/wayland/mutter_display_config.h"

#include <cmath>
#include <map>

namespace pivra::wayland {

namespace {
// Serves as bus name and as interface name in the calls below.
constexpr const char* kName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";

std::string str(const DbusValue* v) { return v ? v->string().value_or("") : ""; }
}  // namespace

std::optional<std::vector<LogicalMonitor>> mutterLogicalMonitors(SessionBus& bus) {
  auto r = bus.call(kName, kPath, kName, "GetCurrentState");
  // The first value goes unread, but the three after it are indexed without a further check.
  if (!r.ok || r.values.size() < 4) return std::nullopt;
  const DbusValue& monitors = r.values[1];
  const DbusValue& logical = r.values[2];
  const DbusValue& props = r.values[3];
  // Mode 2 means that the layout is in physical pixels; an absent property counts as the logical
  // layout.
  const bool physicalLayout = props.get("layout-mode") && props.get("layout-mode")->integer().value_or(1) == 2;

  struct Mon {
    std::string vendor, product, serial, name;
    int w = 0, h = 0;
    bool isVirtual = false;
  };
  std::map<std::string, Mon> byConnector;
  if (monitors.array()) {
    for (const auto& m : *monitors.array()) {
      // Each monitor is a struct of spec, modes and properties; the spec holds connector, vendor,
      // product and serial in this order.
      const DbusValue* spec = m.at(0);
      const DbusValue* modes = m.at(1);
      const DbusValue* mprops = m.at(2);
      if (!spec) continue;
      Mon mon;
      mon.vendor = str(spec->at(1));
      mon.product = str(spec->at(2));
      mon.serial = str(spec->at(3));
      if (mprops) mon.name = str(mprops->get("display-name"));
      if (modes && modes->array()) {
        for (const auto& mode : *modes->array()) {
          const DbusValue* mp = mode.at(6);
          const DbusValue* cur = mp ? mp->get("is-current") : nullptr;
          // Only the mode in use gives the size. Without one, width and height stay 0.
          if (cur && cur->boolean().value_or(false)) {
            mon.w = int(mode.at(1) ? mode.at(1)->integer().value_or(0) : 0);
            mon.h = int(mode.at(2) ? mode.at(2)->integer().value_or(0) : 0);
          }
        }
      }
      const std::string connector = str(spec->at(0));
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      mon.isVirtual = connector.rfind("Meta-", 0) == 0 || connector.rfind("Virtual-", 0) == 0;
      byConnector[connector] = mon;
    }
  }
  std::vector<LogicalMonitor> out;
  if (logical.array()) {
    for (const auto& l : *logical.array()) {
      LogicalMonitor lm;
      lm.x = int32_t(l.at(0) ? l.at(0)->integer().value_or(0) : 0);
      lm.y = int32_t(l.at(1) ? l.at(1)->integer().value_or(0) : 0);
      lm.scale = l.at(2) ? l.at(2)->number().value_or(1) : 1;
      // Written as a negation so that NaN is caught along with zero and negative values; the size
      // is divided by the scale below.
      if (!(lm.scale > 0)) lm.scale = 1;
      lm.primary = l.at(4) && l.at(4)->boolean().value_or(false);
      const DbusValue* specs = l.at(5);
      const DbusValue* first = specs ? specs->at(0) : nullptr;
      // A logical monitor that shows no physical one is left out. When several mirror each other,
      // the first stands for all.
      if (!first) continue;
      lm.connector = str(first->at(0));
      auto it = byConnector.find(lm.connector);
      if (it != byConnector.end()) {
        lm.vendor = it->second.vendor;
        lm.product = it->second.product;
        lm.serial = it->second.serial;
        lm.displayName = it->second.name;
        lm.isVirtual = it->second.isVirtual;
        // A mode 3840 wide at scale 2 gives a width of 1920 in the logical layout and stays 3840
        // in the physical one.
        const double s = physicalLayout ? 1.0 : lm.scale;
        lm.width = int32_t(std::lround(it->second.w / s));
        lm.height = int32_t(std::lround(it->second.h / s));
      }
      out.push_back(lm);
    }
  }
  return out;
}

std::shared_ptr<void> watchMutterMonitors(SessionBus& bus, std::function<void()> changed) {
  // The signal's sender and arguments are dropped.
  return bus.matchSignal("", kPath, kName, "MonitorsChanged",
                         [changed = std::move(changed)](const std::string&, const DbusArray&) { changed(); });
}

}  // namespace pivra::wayland
