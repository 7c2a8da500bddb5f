#pragma once
// The application windows now on screen, as the window manager lists them, and a picture of
// one of them. The casting screen's window picker and the window capture both read it.
//
// Windows come front to back (the topmost first). Bounds are in root-window coordinates (the
// origin at the top left of the root), without the window manager's frame. Pictures are
// 32 bits per pixel, bytes B, G, R, X in memory, and are owned by the caller.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pivra::x11 {

// What the window says it is (_NET_WM_WINDOW_TYPE, the first type it names that we know).
enum class WindowKind { Normal, Dialog, Dock, Desktop, Other };

struct WindowRecord {
  uint32_t windowId = 0;
  // The owning application: the class part of WM_CLASS, else the name of the process of
  // _NET_WM_PID, else empty.
  std::string ownerName;
  // _NET_WM_NAME, else WM_NAME; nullopt when the window has neither.
  std::optional<std::string> title;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // _NET_WM_PID; 0 when unset.
  pid_t pid = 0;
  // True when WM_CLIENT_MACHINE is absent or names this host, so `pid` is a local process.
  bool localProcess = true;
  WindowKind kind = WindowKind::Normal;
  // Listed by the window manager as one of its clients (_NET_CLIENT_LIST_STACKING): an
  // application's window whatever its size.
  bool managed = false;
  bool operator==(const WindowRecord&) const = default;
};

struct WindowImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<uint8_t> bgrx;
};

// The window the user picks in the system's own dialog, where the window server does not let
// applications list windows (Wayland): the picker hands this id over and the capture asks.
inline constexpr uint32_t kSystemPickedWindow = 0xFFFFFFFEu;

class WindowList {
 public:
  virtual ~WindowList() = default;
  // False where the session does not let applications list windows; windows() is then empty
  // and the window is picked in the system's dialog (kSystemPickedWindow).
  virtual bool listsWindows() const { return true; }
  // The viewable top-level application windows, topmost first. Empty without a server.
  virtual std::vector<WindowRecord> windows() = 0;
  // A picture of the window, of its own size; nullopt when it is gone, not viewable or
  // cannot be read.
  virtual std::optional<WindowImage> windowImage(uint32_t windowId) = 0;
};
using WindowListPtr = std::shared_ptr<WindowList>;

// The X11 list for `displayName` (null: $DISPLAY); null when no server can be reached.
// The list is the window manager's _NET_CLIENT_LIST_STACKING; without a window manager that
// keeps it, the root's children (their client windows when they are frames).
WindowListPtr createXcbWindowList(const char* displayName = nullptr);

// The session's list: X11's unless another backend was installed at start (Wayland's).
WindowListPtr createWindowList();
void setWindowListFactory(std::function<WindowListPtr()> factory);  // empty: X11 again

// An in-process list for tests: windows as given (topmost first) and pictures of a plain
// colour, of the window's size.
class FakeWindowList : public WindowList {
 public:
  void setWindows(std::vector<WindowRecord> windows) { windows_ = std::move(windows); }
  void addWindow(WindowRecord window, bool imageReadable = true);
  // Pictures of this window cannot be read from now on.
  void setImageUnreadable(uint32_t windowId);
  int imageReads() const { return imageReads_; }

  std::vector<WindowRecord> windows() override;
  std::optional<WindowImage> windowImage(uint32_t windowId) override;

  // The colour every pixel of a window's picture has (0x00RRGGBB), derived from its id.
  static uint32_t colourOf(uint32_t windowId);

 private:
  std::vector<WindowRecord> windows_;
  std::vector<uint32_t> unreadable_;
  int imageReads_ = 0;
};

}  // namespace pivra::x11
