/*
 * Turns the window system's list into the windows a user may pick. collectAppWindows reads the
 * list once, asks exclusionOf about each record, then fetches pictures for those that pass.
 * Windows whose picture cannot be read are dropped, so a record in the result has one.
 */
#include "views/core/picker/AppWindowInfo.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "platform/log/log.h"

namespace pivra::views {

// The first rule that matches is the answer, and the order matters: collectAppWindows logs the
// windows it considers except those ruled out by owner name.
WindowExclusion exclusionOf(const x11::WindowRecord& window, const WindowPickerFilter& filter) {
  const auto& owners = filter.excludedOwners;
  if (std::find(owners.begin(), owners.end(), window.ownerName) != owners.end()) return WindowExclusion::OwnerName;
  const pid_t own = filter.ownPid != 0 ? filter.ownPid : getpid();
  // A process id is unique only on its own machine, so a remote client with the same number is
  // kept.
  if (window.pid == own && window.localProcess) return WindowExclusion::OwnProcess;
  if (window.kind == x11::WindowKind::Dock || window.kind == x11::WindowKind::Desktop)
    return WindowExclusion::DockOrDesktop;
  // The comparison is strict: an unmanaged 120 x 300 window is too small. A managed one skips this
  // test and need only not be empty.
  if (!window.managed && !(window.height > filter.minimumSide && window.width > filter.minimumSide))
    return WindowExclusion::TooSmall;
  if (window.width == 0 || window.height == 0) return WindowExclusion::TooSmall;
  return WindowExclusion::None;
}

AppWindowList collectAppWindows(x11::WindowList& list, const WindowPickerFilter& filter) {
  AppWindowList out;
  const std::vector<x11::WindowRecord> windows = list.windows();
  out.systemListEmpty = windows.empty();
  std::unordered_set<uint32_t> seen;
  for (const x11::WindowRecord& w : windows) {
    const WindowExclusion why = exclusionOf(w, filter);
    if (why == WindowExclusion::OwnerName) continue;
    LOG_INFO("应用名称: {}, 应用windowID: {}", w.ownerName, w.windowId);
    // An id counts as seen once its window passes the filter and before its picture is read, so a
    // repeat is not tried again.
    if (why != WindowExclusion::None || !seen.insert(w.windowId).second) continue;
    auto image = list.windowImage(w.windowId);
    if (!image) continue;
    AppWindowInfo info;
    info.bgImage = std::make_shared<const x11::WindowImage>(std::move(*image));
    info.name = w.ownerName;
    info.x = static_cast<float>(w.x);
    info.y = static_cast<float>(w.y);
    info.width = static_cast<float>(w.width);
    info.height = static_cast<float>(w.height);
    info.windowId = w.windowId;
    out.records.push_back(std::move(info));
  }
  if (!windows.empty()) {
    const x11::WindowRecord& first = windows.front();
    LOG_INFO("x = {:f}, y = {:f}, width = {:f}, height = {:f}", static_cast<double>(first.x),
             static_cast<double>(first.y), static_cast<double>(first.width), static_cast<double>(first.height));
  }
  return out;
}

}  // namespace pivra::views
