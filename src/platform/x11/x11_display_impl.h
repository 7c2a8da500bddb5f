#pragma once
// Inside of the X11 display backend, shared by its two halves: x11_display_backend.cpp (the
// display list, monitor-only virtual displays, reconfiguration events) and x11_randr_outputs.cpp
// (virtual displays on spare RandR outputs). Not for use outside src/platform/x11.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/x11/display_backend.h"

namespace pivra::x11::detail {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Monitors are named "PivraCast-<pid>-<token>", modes "PivraCast-<pid>-<token>-<w>x<h>".
inline constexpr const char* kNamePrefix = "PivraCast-";
// Output properties: the owner (pid, token) while a virtual display of ours is on the output,
// and a lasting mark that the output's "connected" state is our doing (the dummy driver keeps
// an output it once drove connected for good).
inline constexpr const char* kOwnerProperty = "PIVRA_CAST_OWNER";
inline constexpr const char* kUsedProperty = "PIVRA_CAST_OUTPUT";

// A token per virtual display of this process, unique across backend instances; the live ones
// are remembered so a sweep never takes a display that a handle still holds.
uint32_t newToken();
void setTokenLive(uint32_t token, bool live);
bool isTokenLive(uint32_t token);
// Marks a token live for its scope, or for good once kept.
class TokenReservation {
 public:
  explicit TokenReservation(uint32_t token) : token_(token) { setTokenLive(token_, true); }
  ~TokenReservation() {
    if (!kept_) setTokenLive(token_, false);
  }
  void keep() { kept_ = true; }
  TokenReservation(const TokenReservation&) = delete;
  TokenReservation& operator=(const TokenReservation&) = delete;

 private:
  uint32_t token_;
  bool kept_ = false;
};
// Whether the process of a pid (this one: the token) still runs.
bool ownerAlive(uint32_t pid, uint32_t token);
// "PivraCast-<pid>-<token>..." read back; nullopt for other names.
std::optional<std::pair<uint32_t, uint32_t>> parseOwnName(const std::string& name);

// What the choice of a spare output looks at.
struct OutputFacts {
  std::string name;
  bool hasCrtc = false;
  bool freePossibleCrtc = false;  // one of the CRTCs that can drive it is unused
  bool nonDesktop = false;        // a head-mounted display and the like
  uint8_t connection = XCB_RANDR_CONNECTION_UNKNOWN;
  bool ownerMarked = false;  // a run of ours holds it (or held it, and crashed)
  bool usedMarked = false;   // we drove it before: its "connected" is our doing
};
// By default only outputs made to be driven without a monitor: the dummy driver's and
// drivers' VIRTUAL ones; other disconnected ports only when allowed.
bool isVirtualKindOutput(const std::string& name);
bool isSpareOutput(const OutputFacts& output, bool anyDisconnectedOutput);

struct Monitor {
  xcb_atom_t atom = 0;
  std::string name;
  bool primary = false;
  DisplayRect rect;
  std::vector<xcb_randr_output_t> outputs;
};

// One virtual display a handle of this backend holds.
struct OwnedDisplay {
  DisplayKind kind = DisplayKind::virtualMonitor;
  uint32_t token = 0;
  std::string name;  // the monitor's name, or the output's
  VirtualDisplayConfig config;
  DisplayRect rect;
  xcb_randr_output_t output = 0;  // output kind only
  xcb_randr_crtc_t crtc = 0;
  xcb_randr_mode_t mode = 0;
  // The output's size properties (the dummy driver has them) before we set ours.
  std::optional<std::pair<uint32_t, uint32_t>> previousMillimeters;
};

struct X11Impl : std::enable_shared_from_this<X11Impl> {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint8_t randrEventBase = 0;
  double mmPerPixelX = 25.4 / 96.0;
  double mmPerPixelY = 25.4 / 96.0;
  xcb_atom_t edidAtom = 0;
  xcb_atom_t ownerAtom = 0;
  xcb_atom_t usedAtom = 0;
  xcb_atom_t nonDesktopAtom = 0;
  xcb_atom_t widthMmAtom = 0;
  xcb_atom_t heightMmAtom = 0;

  std::mutex mutex;  // guards the fields below and orders our request sequences
  std::map<xcb_atom_t, OwnedDisplay> owned;  // by display id (the monitor's name atom)
  std::function<void()> callback;
  dispatch::IoSourcePtr source;
  std::atomic<uint64_t> generation{0};

  ~X11Impl();

  // ---- x11_display_backend.cpp ----
  xcb_atom_t intern(const std::string& name, bool onlyIfExists);
  std::string atomName(xcb_atom_t atom);
  std::optional<std::vector<Monitor>> monitors();
  std::optional<DisplayRect> rootSize();
  bool setScreenSize(uint32_t w, uint32_t h);
  // Right and bottom edge of everything shown: monitors (which cover the active CRTCs).
  std::optional<std::pair<int32_t, int32_t>> contentExtent();
  // Shrinks the framebuffer to the monitors left (never below the server's minimum).
  void shrinkToMonitors();
  xcb_void_cookie_t setMonitor(const xcb_randr_monitor_info_t& info);
  bool deleteMonitor(xcb_atom_t atom);
  // Puts one of our monitors at x (`exists`: it is there now, elsewhere).
  bool placeMonitor(const OwnedDisplay& d, int32_t x, bool exists);
  std::vector<uint8_t> outputProperty(xcb_randr_output_t output, xcb_atom_t property, uint8_t wantFormat);
  void removeOwned(xcb_atom_t id);
  // The places of our displays as the server has them now (mutex held).
  void refreshOwnedRectsLocked();
  void bump() { generation.fetch_add(1, std::memory_order_relaxed); }
  // Starts reading the server's RandR reports (idempotent); mutex held.
  void watchLocked();
  void scheduleDrain();
  void drainEvents();

  // ---- x11_randr_outputs.cpp ----
  // A virtual display on a spare output (mutex held); nullopt when there is none or the server
  // refused, the layout then being as before.
  std::optional<OwnedDisplay> createOnSpareOutputLocked(const VirtualDisplayConfig& config, const VirtualDisplayMode& mode);
  // CRTC off; the mode and the owner mark go. The caller shrinks the screen.
  void releaseOutputLocked(const OwnedDisplay& d);
  std::optional<OwnedDisplay> driveOutputLocked(const VirtualDisplayConfig& config, const ModeTimings& timings,
                                                xcb_randr_output_t output, xcb_randr_crtc_t crtc, const std::string& name,
                                                bool marked, uint32_t configTimestamp);
  bool placeOutput(const OwnedDisplay& d, int32_t x);
  void setOutputMillimeters(xcb_randr_output_t output, std::pair<uint32_t, uint32_t> mm);
  // Owner of a marked output: (pid, token).
  std::optional<std::pair<uint32_t, uint32_t>> ownerOf(xcb_randr_output_t output);
  int sweepStaleOutputsLocked();
};

// Takes the server for the length of a layout change, so no other client sees (or makes) a
// half-done one.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
  ~ServerGrab() {
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  xcb_connection_t* c_;
};

}  // namespace pivra::x11::detail
