#pragma once
// The application-window picker's record of one window and the list it offers: the windows
// of other applications now on screen, in the window list's order (topmost first), with a
// picture of each. Kept in one ordered list, so the row shown and the row picked are the same.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/windows/window_list.h"

namespace pivra::views {

struct AppWindowInfo {
  // A picture of the window, of the window's width and height.
  std::shared_ptr<const x11::WindowImage> bgImage;
  // The owning application's name (the window list's owner name).
  std::string name;
  // Bounds in root coordinates, origin at the top left.
  float x = 0, y = 0, width = 0, height = 0;
  // The window's id; 0 only in the empty record that means "no choice".
  uint32_t windowId = 0;

  // The record handed over when the picker was closed without a choice.
  bool isEmpty() const { return windowId == 0; }
};

// Owner names that are never offered, compared exactly. The first eight are the desktop's own
// parts under a Chinese system language and the program's former executable name; the last
// is this program's executable.
inline constexpr std::array<std::string_view, 9> kExcludedOwnerNames = {
    "Window Server", "程序坞", "访达", "SystemUIServer", "聚焦", "TextInputMenuAgent", "控制中心", "PivraCastMacOS",
    "pivracast"};
// A window must be larger than this in both dimensions, unless the window manager lists it as
// an application's window: its list holds no helper windows, and a small dialog (a message
// box) is as castable as any.
inline constexpr double kMinimumWindowSide = 120;

struct WindowPickerFilter {
  std::vector<std::string> excludedOwners{kExcludedOwnerNames.begin(), kExcludedOwnerNames.end()};
  double minimumSide = kMinimumWindowSide;
  // Windows of this (local) process are left out: our own windows cannot be cast.
  pid_t ownPid = 0;  // 0: this process
};

enum class WindowExclusion { None, OwnerName, OwnProcess, DockOrDesktop, TooSmall, NoPicture, Duplicate };

// Why the window is left out (before its picture is read), or None.
WindowExclusion exclusionOf(const x11::WindowRecord& window, const WindowPickerFilter& filter);

struct AppWindowList {
  // The window list had no window at all (the picker then closes at once with no choice).
  bool systemListEmpty = true;
  std::vector<AppWindowInfo> records;
};

// Reads the window list once: every window that passes the filter and whose picture can be
// read, in the list's order. Logs each considered window by owner name and id only (titles of
// other applications stay out of the logs).
AppWindowList collectAppWindows(x11::WindowList& list, const WindowPickerFilter& filter = {});

}  // namespace pivra::views
