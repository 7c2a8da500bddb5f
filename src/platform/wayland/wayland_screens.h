#pragma once
// What a Wayland session shows, as the capture, pointer and display backends share it: the
// session bus, what the portal offers, a portal screen cast started once and then read for
// frames, and the virtual monitors this process made (each with its own stream).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_session.h"
#include "platform/wayland/session_bus.h"
#include "platform/x11/capture/screen_share.h"
#include "platform/x11/display_backend.h"

namespace pivra::wayland {

// The process's connection to the session bus (null without one).
SessionBusPtr sharedSessionBus();

// The settings-store key of the restore token of the desktop's screen cast.
inline constexpr const char* kScreenCastRestoreTokenKey = "screenCastRestoreToken";
// Whether the user let the receiver's pointer in at the last remote-desktop question.
inline constexpr const char* kRemoteInputAllowedKey = "remoteInputAllowed";

// What the portal is asked for the desktop's and a window's cast on this desktop (the pointer
// as metadata where offered, the choice of the desktop kept until revoked where it can be).
PortalOptions desktopCaptureOptions(const PortalCapabilities& caps);
PortalOptions windowCaptureOptions(const PortalCapabilities& caps);

// How long the share's stream may stay paused before the share counts as gone.
inline constexpr std::chrono::milliseconds kLongestSharePause{5000};

// One portal session, asked for once: the question runs on a thread of its own (the user may
// take minutes), then the stream is read. A refused or ended session is not asked again.
// Never drop the last reference to it on its own worker (its callbacks): the destructor joins it.
class PortalCapture {
 public:
  enum class State { Idle, Asking, Running, Ended };
  // `tokenKey`: where the restore token lives in the settings store (empty: none is kept).
  PortalCapture(SessionBusPtr bus, PortalOptions options, std::string tokenKey = {});
  ~PortalCapture();
  PortalCapture(const PortalCapture&) = delete;
  PortalCapture& operator=(const PortalCapture&) = delete;

  // Asks, unless asked before. `answered` runs once, on the asking thread (at once when the
  // answer is in already), with whether the share runs.
  void ensureStarted(std::function<void(bool running)> answered = {});
  State state() const;
  // The question was answered with the dialog's Cancel (not a failure of the portal).
  bool refused() const;
  // Runs once, on a thread of the capture's own, when a share that was asked for ends: refused
  // or failed at its question, closed by the portal while it ran (the user stopped it from the
  // desktop's indicator), or its stream gone (the node removed, the remote closed, paused
  // longer than kLongestSharePause). At once when that happened before.
  void setEndedHandler(std::function<void()> ended);
  // The stream of the first source; null unless running.
  std::shared_ptr<PipewireStream> stream() const;
  std::optional<PortalStream> source() const;
  uint32_t grantedDevices() const;
  PortalSession& session() { return *session_; }
  // Until the question is answered (tests, benchmarks).
  bool waitUntilAnswered(std::chrono::milliseconds timeout) const;

 private:
  void run();

  SessionBusPtr bus_;
  PortalOptions options_;
  std::string tokenKey_;
  std::unique_ptr<PortalSession> session_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  State state_ = State::Idle;
  std::shared_ptr<PipewireStream> stream_;
  std::optional<PortalStream> source_;
  uint32_t devices_ = 0;
  bool refused_ = false;
  std::vector<std::function<void(bool)>> answered_;
  std::function<void()> ended_;
  bool endedReported_ = false;
  std::thread worker_;

  void reportEnded();
  // The running share has ended (`why` is logged).
  void shareGone(const char* why);
};

// The share opened for the next cast before the receiver was told to play (the portal's
// answer, the stream running); the cast's grabber takes it. Null when none waits.
std::shared_ptr<PortalCapture> takePreparedCapture(x11::ShareSource source);
// The Wayland session's ScreenShare (installed with the backends).
x11::ScreenSharePtr makeWaylandScreenShare(SessionBusPtr bus);

// A virtual monitor this process made, as the grabber reads it.
struct VirtualScreen {
  uint32_t displayID = 0;
  x11::DisplayRect bounds;
  std::shared_ptr<PipewireStream> stream;
};
void registerVirtualScreen(const VirtualScreen& screen);
void unregisterVirtualScreen(uint32_t displayID);
std::vector<VirtualScreen> virtualScreens();

// The desktop's screen cast of the process: one per cast (the grabber holds it); the pointer
// injector's remote-desktop session reads where the shared monitor lies from it.
void setCurrentDesktopCapture(std::weak_ptr<PortalCapture> capture);
std::shared_ptr<PortalCapture> currentDesktopCapture();

}  // namespace pivra::wayland
