/*
 * Serves windows from a vector in the order given and paints each picture in one colour computed
 * from the window's id, so a test can tell which window a picture shows.
 */
#include <algorithm>

#include "platform/x11/windows/window_list.h"

namespace pivra::x11 {

void FakeWindowList::addWindow(WindowRecord window, bool imageReadable) {
  if (!imageReadable) unreadable_.push_back(window.windowId);
  windows_.push_back(std::move(window));
}

// The id need not be listed yet, and it stays unreadable when setWindows() replaces the list.
void FakeWindowList::setImageUnreadable(uint32_t windowId) { unreadable_.push_back(windowId); }

std::vector<WindowRecord> FakeWindowList::windows() { return windows_; }

uint32_t FakeWindowList::colourOf(uint32_t windowId) {
  // Spread neighbouring ids over clearly different colours.
  return (windowId * 2654435761u) & 0x00ffffffu;
}

std::optional<WindowImage> FakeWindowList::windowImage(uint32_t windowId) {
  // Counted before any check, so failed reads count too.
  ++imageReads_;
  if (std::find(unreadable_.begin(), unreadable_.end(), windowId) != unreadable_.end()) return std::nullopt;
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowRecord& w) { return w.windowId == windowId; });
  if (it == windows_.end() || it->width == 0 || it->height == 0) return std::nullopt;
  WindowImage image;
  image.width = static_cast<int>(it->width);
  image.height = static_cast<int>(it->height);
  image.stride = image.width * 4;
  image.bgrx.resize(static_cast<size_t>(image.stride) * image.height);
  const uint32_t c = colourOf(windowId);
  for (size_t i = 0; i < image.bgrx.size(); i += 4) {
    // Lowest byte first gives B, G, R, X: 0x3779b1 is stored as b1 79 37 ff.
    image.bgrx[i] = c & 0xff;
    image.bgrx[i + 1] = (c >> 8) & 0xff;
    image.bgrx[i + 2] = (c >> 16) & 0xff;
    image.bgrx[i + 3] = 0xff;
  }
  return image;
}

}  // namespace pivra::x11
