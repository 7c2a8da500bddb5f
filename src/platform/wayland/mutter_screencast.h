#pragma once
// GNOME's own screen-cast interface (org.gnome.Mutter.ScreenCast): no dialog, and RecordVirtual
// makes a virtual monitor that lives exactly as long as its stream (its size is the size the
// PipeWire consumer asks for). Only GNOME's compositor offers it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/wayland/session_bus.h"

namespace pivra::wayland {

inline constexpr const char* kMutterScreenCastName = "org.gnome.Mutter.ScreenCast";

// Cursor modes of the compositor's interface (not the portal's numbers).
inline constexpr uint32_t kMutterCursorHidden = 0;
inline constexpr uint32_t kMutterCursorEmbedded = 1;
inline constexpr uint32_t kMutterCursorMetadata = 2;

// The interface answers on this bus.
bool mutterScreenCastAvailable(SessionBus& bus);

struct MutterStreamInfo {
  std::string path;
  uint32_t nodeId = 0;
  bool hasPosition = false;
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
};

class MutterScreenCastSession {
 public:
  // `remoteDesktopSessionId`: ties the session to one of the compositor's remote-desktop
  // sessions (input in this session's stream coordinates). Null when the call fails.
  // `disableAnimations`: the compositor leaves out its animations while the session runs.
  static std::unique_ptr<MutterScreenCastSession> create(SessionBusPtr bus, const std::string& remoteDesktopSessionId = {},
                                                         bool disableAnimations = false);
  ~MutterScreenCastSession();  // stops the session: a virtual monitor goes with it

  // A stream of a new virtual monitor, or of one monitor by connector ("Meta-0").
  bool recordVirtual(uint32_t cursorMode);
  bool recordMonitor(const std::string& connector, uint32_t cursorMode);
  // Starts the session (without a remote-desktop session tied to it) and waits for the stream's
  // PipeWire node.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the node when another party (the tied remote-desktop session) started it.
  bool waitForNode(std::chrono::milliseconds timeout);
  // The stream's node and, once the compositor knows them, its position and size.
  MutterStreamInfo stream();
  void stop();

 private:
  MutterScreenCastSession(SessionBusPtr bus, std::string path);
  bool record(const std::string& method, const std::string& connector, uint32_t cursorMode, bool virtualMonitor);

  SessionBusPtr bus_;
  std::string path_;
  std::string owner_;
  std::string streamPath_;
  std::shared_ptr<void> nodeMatch_;
  std::mutex m_;
  std::condition_variable cv_;
  uint32_t nodeId_ = 0;
  bool stopped_ = false;
};

}  // namespace pivra::wayland
