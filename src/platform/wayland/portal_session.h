#pragma once
// The desktop portal's screen-cast and remote-desktop sessions (org.freedesktop.portal.ScreenCast
// and .RemoteDesktop): the system asks the user what to share in its own dialog, then hands out
// PipeWire streams of the chosen monitors or windows and, for remote desktop, takes pointer
// input in the coordinates of those streams.
//
// start() runs the whole question (CreateSession, SelectDevices, SelectSources, Start) on the
// calling thread and waits for the user; cancel() from another thread ends that wait. Input
// calls and close() may come from any thread once start() returned Started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/session_bus.h"

namespace pivra::wayland {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Source types and cursor modes as the portal numbers them.
inline constexpr uint32_t kSourceMonitor = 1;
inline constexpr uint32_t kSourceWindow = 2;
inline constexpr uint32_t kSourceVirtual = 4;
inline constexpr uint32_t kCursorHidden = 1;
inline constexpr uint32_t kCursorEmbedded = 2;
inline constexpr uint32_t kCursorMetadata = 4;
inline constexpr uint32_t kDeviceKeyboard = 1;
inline constexpr uint32_t kDevicePointer = 2;
// persist_mode: 0 none, 1 while the application runs, 2 until revoked.
inline constexpr uint32_t kPersistUntilRevoked = 2;

// What the portal offers on this desktop; zero everywhere without a portal.
struct PortalCapabilities {
  uint32_t screenCastVersion = 0;
  uint32_t sourceTypes = 0;
  uint32_t cursorModes = 0;
  uint32_t remoteDesktopVersion = 0;
  uint32_t deviceTypes = 0;
  bool screenCast() const { return screenCastVersion > 0 && (sourceTypes & kSourceMonitor); }
  bool windows() const { return screenCastVersion > 0 && (sourceTypes & kSourceWindow); }
  bool pointer() const { return remoteDesktopVersion > 0 && (deviceTypes & kDevicePointer); }
};
PortalCapabilities queryPortalCapabilities(SessionBus& bus);

struct PortalStream {
  uint32_t nodeId = 0;
  // Where the source lies in the compositor's logical space, when the portal says so.
  bool hasPosition = false;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;  // logical size; 0 when not given
  int32_t height = 0;
  uint32_t sourceType = 0;
};

// The window the system's dialogs belong to, as the portal names a window: "x11:<hex id>" for an
// X11 window (the program's windows go through Xwayland), "" for none. The dialog is then
// attached to that window and not lost behind it. Set from the main thread as the kept window
// changes; read by every request, from any thread.
void setPortalParentWindow(std::string handle);
std::string portalParentWindow();
// The handle of an X11 window.
std::string x11ParentWindowHandle(uint64_t windowId);

// Told on the asking thread when the system's dialog of a session's start opens (true) and
// when it was answered or given up (false), for the window it belongs to: a desktop may bring
// that window back to hold the dialog. Returns an id for removePortalDialogObserver.
uint64_t addPortalDialogObserver(std::function<void(bool open)> observer);
void removePortalDialogObserver(uint64_t id);

struct PortalOptions {
  bool remoteDesktop = false;   // a remote-desktop session (input), else screen cast only
  uint32_t devices = kDevicePointer;  // remote desktop: the devices asked for
  uint32_t sourceTypes = kSourceMonitor;  // 0: no sources (remote desktop without streams)
  uint32_t cursorMode = kCursorEmbedded;
  uint32_t persistMode = 0;     // screen cast only: remote-desktop sessions cannot persist
  std::string restoreToken;     // from an earlier session with persist_mode
};

struct PortalStartResult {
  enum class Outcome { Started, Cancelled, Failed };
  Outcome outcome = Outcome::Failed;
  std::string error;  // why, for the log
  std::vector<PortalStream> streams;
  uint32_t devices = 0;                     // granted (remote desktop)
  std::optional<std::string> restoreToken;  // a new token to keep
  int pipewireFd = -1;                      // the PipeWire remote; the caller owns it
};

class PortalSession {
 public:
  explicit PortalSession(SessionBusPtr bus);
  ~PortalSession();  // closes the session
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Waits at most `userTimeout` for the user's answer in the system's dialog.
  PortalStartResult start(const PortalOptions& options,
                          std::chrono::milliseconds userTimeout = std::chrono::minutes(5));
  void cancel();
  void close();
  bool started() const { return started_.load(); }

  // Remote desktop input; x and y in the stream's logical coordinates. False when refused.
  bool notifyPointerMotionAbsolute(uint32_t stream, double x, double y);
  // Linux button codes (BTN_LEFT 0x110).
  bool notifyPointerButton(int32_t button, bool pressed);

  // The portal closed the session (the user stopped sharing, the compositor went away); runs
  // on the bus queue.
  void setClosedHandler(std::function<void()> handler);

  static constexpr int32_t kButtonLeft = 0x110;

 private:
  struct Response {
    bool arrived = false;
    uint32_t code = 2;
    DbusValue results;
  };
  // One portal request: the call, then its Response signal (or a time-out / cancel).
  std::optional<Response> request(const std::string& interface, const std::string& method,
                                  const std::function<int(sd_bus_message*, const std::string& token)>& append,
                                  std::chrono::milliseconds timeout, std::string& error);
  std::string newToken();

  SessionBusPtr bus_;
  std::string portalOwner_;
  std::string sessionPath_;
  std::shared_ptr<void> closedMatch_;
  std::function<void()> closedHandler_;
  bool remoteDesktop_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::mutex closeMutex_;
};

}  // namespace pivra::wayland
