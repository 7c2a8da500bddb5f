#pragma once
// The test run's Wayland session (scripts/test-peers.sh start_wayland): entering it, the
// compositor's own input and pictures, the portal's dialogs answered as a user would, and our
// test client's picture and pointer events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/mutter_screencast.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/session_bus.h"
#include "support/child_process.h"

namespace pivra::test::wayland {

// Points this process at the session (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the session bus,
// XDG_SESSION_TYPE=wayland). False when the run has none; the test should skip.
bool enterWaylandSession();

struct DialogBox {
  int x = 0, y = 0, width = 0, height = 0;
};

// The compositor's remote-desktop input (no dialog: GNOME's own interface) and a stream of its
// monitor for pictures of the whole screen.
class CompositorInput {
 public:
  static std::unique_ptr<CompositorInput> open();
  ~CompositorInput();
  bool moveTo(double x, double y);
  bool click(double x, double y);
  // Types printable ASCII through the compositor's keyboard, then, when asked, Return.
  bool type(const std::string& text, bool thenReturn = false);
  // Presses the keys (X keysyms) in order and lets go of them in the reverse: a chord.
  bool chord(const std::vector<uint32_t>& keysyms);
  // A picture of the monitor newer than any taken before (waits up to `timeout`).
  std::optional<pivra::wayland::StreamFrame> screenshot(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The newest picture the compositor sent, possibly one already seen.
  std::optional<pivra::wayland::StreamFrame> current(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // How the picture stream fares, for a failed test's reader: whether it failed, the newest
  // picture's number and how long ago a newer one was last seen.
  std::string describe() const;
  int monitorWidth() const { return width_; }
  int monitorHeight() const { return height_; }
  // An area the dialog helpers below never take for the portal's dialog (another light window).
  void setIgnoredArea(std::optional<DialogBox> area) { ignored_ = area; }
  std::optional<DialogBox> ignoredArea() const { return ignored_; }

 private:
  bool key(uint32_t keysym, bool pressed);
  std::optional<pivra::wayland::StreamFrame> newest(uint64_t after, std::chrono::milliseconds timeout);
  pivra::wayland::SessionBusPtr bus_;
  std::string rdPath_;
  std::unique_ptr<pivra::wayland::MutterScreenCastSession> cast_;
  std::unique_ptr<pivra::wayland::PipewireStream> stream_;
  std::string streamPath_;
  uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point seenAt_;
  int width_ = 0, height_ = 0;
  std::optional<DialogBox> ignored_;
};

// The session's PipeWire graph as pw-dump prints it: the node that feeds a video stream of the
// process `pid` (the compositor's screen-cast source it is linked to), and the removal of a
// node as another client of the daemon may do it (pw-cli destroy).
std::optional<uint32_t> screenCastSourceOf(int pid);
bool destroyPipewireObject(uint32_t id);

// For a failed test's reader: the state of the compositor's picture stream (when the test has
// one) and the end of each log of the run's Wayland session (the compositor, pipewire,
// wireplumber, the portals).
std::string sessionReport(const CompositorInput* input, int lines = 25);

// The portal's dialog in a picture: the large light box on the dark desktop; none when absent.
// What lies in `ignore` (a light window of the test's own) is not taken for it.
std::optional<DialogBox> findDialog(const pivra::wayland::StreamFrame& frame, std::optional<DialogBox> ignore = {});

// How long a dialog may take to come: the session's first starts the portal's backends, which
// on a loaded machine takes well over 10 s.
inline constexpr std::chrono::milliseconds kDialogWait = std::chrono::seconds(30);
// Answers the screen-share dialog: picks the first monitor (or window) in its list and shares.
// Saves what it saw as PNGs under `pngPrefix` (before and after). False when no dialog came.
bool answerShareDialog(CompositorInput& input, const std::string& pngPrefix, std::chrono::milliseconds wait = kDialogWait);
// Refuses the screen-share dialog with its Cancel button. False when no dialog came or it stayed.
bool refuseShareDialog(CompositorInput& input, const std::string& pngPrefix, std::chrono::milliseconds wait = kDialogWait);
// Answers the remote-desktop dialog: switches "Allow remote interaction" on when asked, shares.
bool answerRemoteDesktopDialog(CompositorInput& input, bool allowInteraction, const std::string& pngPrefix,
                               std::chrono::milliseconds wait = kDialogWait);
// True when a dialog shows within `wait`.
bool dialogShows(CompositorInput& input, std::chrono::milliseconds wait);

// Our Wayland client with the test picture (see wayland_test_client.cpp), full screen.
class TestPictureClient {
 public:
  // Started and on screen, or null.
  static std::unique_ptr<TestPictureClient> start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next pointer event line ("button 272 pressed X Y", "motion X Y"), or none in time.
  std::optional<std::string> nextEvent(std::chrono::milliseconds timeout);
  // Waits for a button line; returns its press position.
  std::optional<std::pair<int, int>> waitForPress(std::chrono::milliseconds timeout);
  int width = 0, height = 0;

 private:
  std::unique_ptr<ChildProcess> child_;
};

// A PNG of a BGRX picture (stored, uncompressed deflate), for eyes.
bool writePng(const std::string& path, const uint8_t* bgrx, int width, int height, int stride);
// 0x00RRGGBB of one pixel of a BGRX frame.
uint32_t pixelAt(const pivra::wayland::StreamFrame& f, int x, int y);
// Tiles of the test client's picture that match in `f` (sampled at each tile's centre, within
// `tolerance` per colour), of 16.
int matchingTiles(const pivra::wayland::StreamFrame& f, int tolerance);

}  // namespace pivra::test::wayland
