#pragma once
// Drives a program's windows on an X server of the test's own, as a user would: finds its
// top-level windows, clicks and types through XTEST, and reads back what a window shows.
#include <xcb/xcb.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pivra::test {

struct TopWindow {
  xcb_window_t id = 0;
  int pid = 0;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

class X11Driver {
 public:
  X11Driver();  // $DISPLAY
  ~X11Driver();
  X11Driver(const X11Driver&) = delete;
  X11Driver& operator=(const X11Driver&) = delete;
  bool connected() const { return c_ != nullptr; }

  // The viewable top-level windows; under a window manager, the client windows inside its frames.
  std::vector<TopWindow> viewableTopWindows();
  std::optional<TopWindow> find(int pid, const std::function<bool(const TopWindow&)>& pred);

  // What a window manager keeps (all empty or zero without one).
  enum class WmState { Withdrawn = 0, Normal = 1, Iconic = 3, None = -1 };
  // Every window the window manager manages (_NET_CLIENT_LIST), viewable or not.
  std::vector<TopWindow> managedWindows();
  WmState wmState(xcb_window_t client);
  // The atom names of _NET_WM_STATE (e.g. "_NET_WM_STATE_HIDDEN").
  std::vector<std::string> netWmState(xcb_window_t client);
  bool hasNetWmState(xcb_window_t client, const std::string& name);
  // Shown by the window manager (WM_STATE Normal, not _NET_WM_STATE_HIDDEN); minimised (Iconic
  // and hidden). Neither says whether it is in front or active.
  bool shownNormally(xcb_window_t client);
  bool minimised(xcb_window_t client);
  // What the window manager says of a window, for failure messages.
  std::string describeWmState(xcb_window_t client);
  xcb_window_t activeWindow();
  // The whole screen as the person sees it.
  QImage grabScreen();
  // Asks a window to close, as a window manager's close button does.
  void closeWindow(xcb_window_t w);
  // Asks the window manager to minimise a client window, as its minimise button does.
  void iconify(xcb_window_t client);
  // Asks the window manager to bring a window front and focus it, as a pager or Alt+Tab does.
  void activate(xcb_window_t client);
  // A left click at a point of the root window.
  void click(int x, int y);
  // Types the text (letters in lower case; other printable ASCII with Shift where the keyboard
  // map has it only shifted), then nothing else.
  void type(const std::string& text);
  void pressReturn();
  // A key pressed with modifiers held (keysyms, e.g. {0xffe3 /* Control_L */}, 'q').
  void chord(const std::vector<uint32_t>& modifiers, uint32_t keysym);
  // Asks the window manager to move a top-level window (its client area) to a root position.
  void moveWindow(xcb_window_t w, int x, int y);
  // The window that has the keyboard focus (0: none).
  xcb_window_t focusedWindow();
  // Whether the keyboard focus is on `w` or a window inside it.
  bool focusWithin(xcb_window_t w);
  // What the window shows now (its own pixels), or a null image.
  QImage grab(const TopWindow& w);

 private:
  void key(uint32_t keysym);
  // A 32-bit client message about window `about`, sent to `to` with `mask`.
  void sendClientMessage(xcb_window_t about, xcb_window_t to, const char* type, uint32_t data0, uint32_t mask);
  TopWindow describe(xcb_window_t w);
  // The client window (the one carrying WM_STATE) at or below `w`, or `w` itself without one.
  xcb_window_t clientOf(xcb_window_t w, int depth = 3);
  // `shifted` (may be null: unshifted only) tells whether Shift must be held.
  uint8_t keycodeFor(uint32_t keysym, bool* shifted);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// Polls `done` every 20 ms until it holds or `timeout` passed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Whether a picture of a home-sized window shows a toast: a dark grey box across its middle, more
// than `minDark` pixels of its middle row.
bool showsToast(const QImage& window, int minDark = 60);

// Looks at a window from its start on, on a connection of its own and as often as it can, until
// `shows` holds for its picture: what shows for a second or two (a toast, a short wait) can come
// and go between two looks of a test that a loaded machine keeps busy elsewhere.
class WindowWatch {
 public:
  WindowWatch(const TopWindow& window, std::function<bool(const QImage&)> shows);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;
  bool seenWithin(std::chrono::milliseconds wait) const;
  // The picture that showed it, once seen.
  QImage shot() const { return seen_ ? shot_ : QImage(); }

 private:
  void run();
  const TopWindow window_;
  const std::function<bool(const QImage&)> shows_;
  QImage shot_;
  std::atomic<bool> stop_{false}, seen_{false};
  std::thread thread_;
};

}  // namespace pivra::test
