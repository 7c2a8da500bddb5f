#pragma once
// Pictures from the X server for a cast: a rectangle of the root window (the desktop, or one
// display's part of it), one application window, and the pointer with its image.
//
// Pictures are 32 bits per pixel, bytes B, G, R, X in memory (libyuv calls this "ARGB"); the
// fourth byte is not meaningful. A grabbed picture lives in the grabber's own buffer (a shared
// memory segment with the X server when MIT-SHM works): it stays valid, and may be drawn on,
// until the next grab on the same grabber. Use one grabber from one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pivra::x11 {

struct GrabRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const GrabRect&) const = default;
};

struct GrabSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const GrabSize&) const = default;
};

// A borrowed BGRX picture.
struct GrabbedImage {
  uint8_t* data = nullptr;
  int stride = 0;  // bytes per row
  int width = 0;
  int height = 0;
};

// The pointer as the server shows it: its position on the root window and its picture.
struct CursorImage {
  int32_t x = 0;  // pointer position, root coordinates
  int32_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t xhot = 0;  // the picture's point that sits on the pointer position
  uint16_t yhot = 0;
  uint32_t serial = 0;          // changes when the picture changes
  std::vector<uint32_t> argb;   // width x height pixels, premultiplied alpha, 0xAARRGGBB
};

// What became of a window that gives no picture.
enum class WindowPresence {
  Shown,   // there and viewable (or the backend cannot tell)
  Hidden,  // there but not viewable: unmapped, minimised
  Gone,    // destroyed: closed, or its client went away
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Size of the root window; nullopt without a server.
  virtual std::optional<GrabSize> rootSize() = 0;
  // The rectangle of the root window, clipped to the root; nullopt when nothing of it is on
  // the root or the server cannot be asked.
  virtual std::optional<GrabbedImage> grabRootRect(const GrabRect& rect) = 0;
  // One window's picture: its own contents when the window is held (holdWindow) or redirected
  // by someone else (a compositing manager), else the root's pixels where the window lies (what
  // covers it included), clipped to the root. nullopt when the window is gone or not viewable.
  virtual std::optional<GrabbedImage> grabWindow(uint32_t window) = 0;
  // One window's picture as its application draws it, for a thumbnail: its own pixmap when
  // someone redirects it, else the screen's pixels where it is shown, and, where another window
  // covers it or the screen's edge cuts it, its application's own drawing (on X11 the window is
  // redirected for a moment, asked to draw those parts, and let go; the parts not drawn within a
  // third of a second are black). Without Composite, or while this grabber holds a window for a
  // cast, what grabWindow gives.
  virtual std::optional<GrabbedImage> grabWindowAsDrawn(uint32_t window) { return grabWindow(window); }
  // The size grabWindow would give now, without grabbing.
  virtual std::optional<GrabSize> windowImageSize(uint32_t window) = 0;
  // Whether `window` is still there and viewable; a backend that cannot tell says Shown.
  virtual WindowPresence windowPresence(uint32_t window) {
    (void)window;
    return WindowPresence::Shown;
  }
  // For the length of a window's cast: grabWindow(window) gives the window's own contents, whole,
  // also where other windows cover it and where it lies beyond the root's edge. On X11 the
  // window is redirected off-screen (Composite, automatic: the server still shows it as before)
  // until it is let go. Its off-screen picture starts as a copy of the screen (what covered the
  // window included) whenever the server makes it anew (at the hold, a new size, a new mapping),
  // so its application is asked to redraw it all, and the grab gives nothing until it has
  // (DAMAGE tells), for half a second at most; then it gives the window with the parts still
  // undrawn black. One window at a time: holding another, or 0, lets the one before go; a
  // window destroyed meanwhile is let go by itself. Without Composite nothing changes.
  virtual void holdWindow(uint32_t window) { (void)window; }
  // The pointer's position and picture; nullopt without XFIXES.
  virtual std::optional<CursorImage> cursorImage() = 0;
  // Where the desktop shares pictures only while the user lets it (a Wayland portal), `ended`
  // runs, on any thread, when the share this grabber reads ends without us: the user stopped
  // it from the desktop's own indicator, or refused it when it was asked at a grab. The X
  // server's pictures never end so.
  virtual void setShareEndedHandler(std::function<void()> ended) { (void)ended; }
};
using ScreenGrabberPtr = std::shared_ptr<ScreenGrabber>;

// The X11 grabber for `displayName` (null: $DISPLAY); null when no server can be reached or
// its root window is not 32 bits per pixel.
ScreenGrabberPtr createX11ScreenGrabber(const char* displayName = nullptr);

// The grabber of the session's window server: X11 unless another backend was installed at
// start (a Wayland session's); on Wayland the "root" is the compositor's logical space.
ScreenGrabberPtr createScreenGrabber();
void setScreenGrabberFactory(std::function<ScreenGrabberPtr()> factory);  // empty: X11 again

// An in-process grabber for tests: a root of a given size whose pixels are a function of
// position and of a frame number, windows of given sizes, and a settable pointer.
class FakeScreenGrabber : public ScreenGrabber {
 public:
  explicit FakeScreenGrabber(GrabSize root = {1920, 1080});

  void setRootSize(GrabSize size);
  // Pixel (x, y) of the root reads pixelAt(x, y, frame); the frame moves on with each grab.
  static uint32_t pixelAt(int32_t x, int32_t y, uint32_t frame);
  void addWindow(uint32_t window, GrabSize size, uint32_t colour);  // 0x00RRGGBB
  void removeWindow(uint32_t window);  // destroyed: Gone
  // Unmapped (minimised) or mapped again: a hidden window gives no picture.
  void setWindowShown(uint32_t window, bool shown);
  void setCursor(std::optional<CursorImage> cursor);
  // Makes the next grabs fail (a server that went away).
  void setFailing(bool failing);

  int grabCount() const { return grabs_; }
  std::optional<GrabRect> lastRect() const { return lastRect_; }

  std::optional<GrabSize> rootSize() override;
  std::optional<GrabbedImage> grabRootRect(const GrabRect& rect) override;
  std::optional<GrabbedImage> grabWindow(uint32_t window) override;
  std::optional<GrabSize> windowImageSize(uint32_t window) override;
  WindowPresence windowPresence(uint32_t window) override;
  std::optional<CursorImage> cursorImage() override;
  void holdWindow(uint32_t window) override;
  // The window held now (0: none), and every holdWindow call in order.
  uint32_t heldWindow() const;
  std::vector<uint32_t> holdCalls() const;

 private:
  struct Window {
    uint32_t id;
    GrabSize size;
    uint32_t colour;
    bool shown = true;
  };
  GrabbedImage fill(int width, int height);

  GrabSize root_;
  std::mutex windowsMutex_;  // windows_ is changed by the test while ticks grab
  std::vector<Window> windows_;
  std::optional<CursorImage> cursor_;
  bool failing_ = false;
  uint32_t frame_ = 0;
  int grabs_ = 0;
  std::optional<GrabRect> lastRect_;
  std::vector<uint8_t> buffer_;
  // Held windows are asked for from the capture queue and read by tests on theirs.
  mutable std::mutex holdMutex_;
  std::vector<uint32_t> holdCalls_;
};

// Clips `rect` to a root of `root` size; nullopt when nothing is left.
std::optional<GrabRect> clipToRoot(const GrabRect& rect, GrabSize root);

}  // namespace pivra::x11
