#pragma once
// The window server's displays as the display engine and the casting screens see them: the
// online displays with id, bounds, EDID and kind in screen order, virtual displays that live as
// long as their handle, and a callback for every reconfiguration.
//
// Two backends: X11 and an in-process fake for tests and for sessions without an X server. On
// X11 a virtual display is a spare RandR output given a mode of ours where the server has one
// (the dummy video driver's outputs, drivers' VIRTUAL outputs): a real CRTC, which the pointer
// and windows enter like any monitor. Elsewhere (Xvfb, most drivers) it is a RandR 1.5 monitor
// on an enlarged framebuffer: shown and captured, but the server keeps the pointer off it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pivra::x11 {

struct DisplayRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// What stands behind a display.
enum class DisplayKind {
  physical,        // an output of the server's own (or another program's monitor over outputs)
  virtualOutput,   // a virtual display on a spare RandR output: the pointer and windows enter it
  virtualMonitor,  // a RandR monitor without a CRTC: the pointer and windows cannot enter it
};
const char* displayKindName(DisplayKind kind);

struct OnlineDisplay {
  uint32_t id = 0;  // unique while the display is online; a new virtual display gets a new id
  DisplayRect bounds;
  std::string name;                        // for screen lists: the product name, else the connector name
  std::string connectorName;               // output or monitor name ("screen", "HDMI-1", ...)
  std::optional<std::string> productName;  // EDID monitor name, or the name a virtual display was made with
  std::optional<uint32_t> vendorNumber;    // EDID manufacturer id (or the virtual display's vendor id)
  std::optional<uint32_t> modelNumber;     // EDID product code
  std::optional<uint32_t> serialNumber;    // EDID serial number
  std::vector<uint8_t> edid;               // raw EDID, empty when the display has none
  bool isVirtual = false;                  // a virtual display (ours or another program's)
  DisplayKind kind = DisplayKind::physical;
  bool isPrimary = false;
  bool isOwn = false;  // made by this process through createVirtualDisplay
};

struct VirtualDisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  double refreshRate = 60.0;
};

// What a virtual display is made from. The modes are those it offers, smallest first.
struct VirtualDisplayConfig {
  std::string name;
  uint32_t serialNum = 0;
  uint32_t vendorID = 0;
  uint32_t productID = 0;
  uint32_t maxPixelsWide = 0;
  uint32_t maxPixelsHigh = 0;
  double widthMillimeters = 0;
  double heightMillimeters = 0;
  bool hiDPI = false;
  std::vector<VirtualDisplayMode> modes;
  // Besides the virtual kinds of output (DUMMY*, VIRTUAL*), any disconnected port may be
  // used; some drivers refuse or misbehave on those, so it is a setting.
  bool anyDisconnectedOutput = false;
};

// Why the last createVirtualDisplay() made nothing, in terms a person can act on.
struct VirtualDisplayFailure {
  enum class Reason {
    noModeFits,          // the framebuffer cannot grow to hold the smallest mode beside the screens
    framebufferRefused,  // the server refused to grow the framebuffer to `needed`
    refused,             // the server refused the display itself (or its layout could not be read)
  };
  Reason reason = Reason::refused;
  // The framebuffer's largest size, and the size it would need for the display.
  uint32_t maxWidth = 0, maxHeight = 0;
  uint32_t neededWidth = 0, neededHeight = 0;
  // What the screens there are now take (the display would go right of it).
  uint32_t currentWidth = 0, currentHeight = 0;
  bool operator==(const VirtualDisplayFailure&) const = default;
};

// One virtual display; destroying the handle removes it from the window server.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual uint32_t displayID() const = 0;
  // Where it is now: removing another virtual display moves the ones right of it left.
  virtual DisplayRect bounds() const = 0;
  virtual const VirtualDisplayConfig& config() const = 0;
  virtual DisplayKind kind() const = 0;
};
using VirtualDisplayPtr = std::unique_ptr<VirtualDisplay>;

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;

  // Online displays in screen order: the primary one (or the one at 0,0) first, virtual
  // displays of this process last. nullopt when the list cannot be read.
  virtual std::optional<std::vector<OnlineDisplay>> onlineDisplays() = 0;
  // Bounds of one online display in root-window coordinates.
  virtual std::optional<DisplayRect> boundsOfDisplay(uint32_t displayID);

  // Adds a virtual display right of the existing ones, on a spare output where there is one,
  // else as a monitor; null when the server refuses (no room, no RandR 1.5, no server). The
  // mode used is the largest offered one within 1920x1080. Destroying the handle removes it,
  // moves the virtual displays right of it left so no gap stays, and shrinks the screen.
  virtual VirtualDisplayPtr createVirtualDisplay(const VirtualDisplayConfig& config) = 0;
  // Why the latest createVirtualDisplay() gave null; nullopt after one that succeeded, or when
  // the backend cannot tell.
  virtual std::optional<VirtualDisplayFailure> lastCreateFailure() const { return std::nullopt; }

  // Removes virtual displays of ours left behind by a process that is gone (a crash).
  // Returns how many were removed.
  virtual int sweepStaleVirtualDisplays() = 0;

  // Called on the main queue after every display reconfiguration (ScreenChange and RandR
  // notify events). Empty function stops the reports.
  virtual void setReconfigurationCallback(std::function<void()> callback) = 0;

  // Counts changes of the layout: the backend's own at once, those of other clients once the
  // server's report is read (on the main queue). A list read at another count may be stale.
  // Any thread.
  virtual uint64_t layoutGeneration() = 0;

  // False for the stand-in used when no X server can be reached.
  virtual bool isReal() const = 0;

  // The backend of the process: X11 when $DISPLAY reaches a server with RandR 1.5, else a fake
  // with one 1920x1080 screen on which every create fails. Made at first use.
  static std::shared_ptr<DisplayBackend> shared();
  // Tests install their own (null: back to the automatic choice at the next shared()).
  static void setShared(std::shared_ptr<DisplayBackend> backend);

  // Whether createVirtualDisplay can succeed on this desktop at all (the extended-screen
  // choice asks before offering itself).
  virtual bool canCreateVirtualDisplays() const { return isReal(); }
};
using DisplayBackendPtr = std::shared_ptr<DisplayBackend>;

// The X11 backend for `displayName` (null: $DISPLAY); null when the server cannot be reached
// or lacks RandR 1.5.
DisplayBackendPtr createX11DisplayBackend(const char* displayName = nullptr);

// Fields an EDID block gives (manufacturer id, product code, serial, monitor name).
struct EdidInfo {
  uint32_t vendorNumber = 0;
  uint32_t modelNumber = 0;
  uint32_t serialNumber = 0;
  std::optional<std::string> name;
};
// nullopt when the block is shorter than 128 bytes or its header is wrong. A name that fills a
// whole name descriptor goes on in the next one.
std::optional<EdidInfo> parseEdid(const std::vector<uint8_t>& edid);

// Timings of one mode line (pixel clock in Hz; sync polarity as the flags say).
struct ModeTimings {
  uint32_t width = 0, height = 0;
  uint32_t hsyncStart = 0, hsyncEnd = 0, htotal = 0;
  uint32_t vsyncStart = 0, vsyncEnd = 0, vtotal = 0;
  uint64_t dotClock = 0;
  bool hsyncPositive = false;
  bool vsyncPositive = false;
  bool operator==(const ModeTimings&) const = default;
};
// VESA CVT reduced-blanking timings (as `cvt -r` gives them); the width is rounded down to 8.
ModeTimings cvtReducedBlanking(uint32_t width, uint32_t height, double refreshRate = 60.0);

// A 128-byte EDID 1.4 block that reads back (parseEdid) as the virtual display: vendor and
// product ids, serial, name (over two name descriptors when longer than 13), size, and the
// mode as its preferred timing.
std::vector<uint8_t> buildEdid(const VirtualDisplayConfig& config, const ModeTimings& mode);

// Puts the displays in screen order (see onlineDisplays()).
void orderDisplays(std::vector<OnlineDisplay>& displays);

// The display a window of the program opens on: the primary one when it is a real screen, else
// the first real one. Virtual displays (ours, those a crashed run left, monitors that no output
// drives) are never chosen; nullopt when there is no real screen.
std::optional<OnlineDisplay> screenForWindows(const std::vector<OnlineDisplay>& displays);

}  // namespace pivra::x11
