// The displays of a Wayland session. On GNOME the compositor's monitor layout, and virtual
// monitors through its own screen cast (RecordVirtual): the monitor exists while its stream
// runs and takes the size our stream asks for. Elsewhere the one monitor the user shares
// through the portal, and no virtual display.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/wayland/mutter_display_config.h"
#include "platform/wayland/mutter_screencast.h"
#include "platform/wayland/wayland_backends.h"
#include "platform/wayland/wayland_screens.h"

namespace pivra::wayland {

namespace {

using namespace std::chrono_literals;

class WaylandDisplayBackend;

// Keeps a virtual monitor alive by owning its screen-cast session and stream, and publishes the
// stream under the display id for as long as the object exists. bounds() is the place found at
// creation and does not follow later layout changes.
class WaylandVirtualDisplay final : public x11::VirtualDisplay {
 public:
  WaylandVirtualDisplay(uint32_t id, x11::DisplayRect bounds, x11::VirtualDisplayConfig config,
                        std::unique_ptr<MutterScreenCastSession> session, std::shared_ptr<PipewireStream> stream)
      : id_(id), bounds_(bounds), config_(std::move(config)), session_(std::move(session)), stream_(std::move(stream)) {
    registerVirtualScreen({id_, bounds_, stream_});
  }
  ~WaylandVirtualDisplay() override {
    // Unregistering comes first, so that the id no longer leads to a stream that is being torn
    // down.
    unregisterVirtualScreen(id_);
    stream_.reset();
    // Ending the session removes the monitor.
    session_.reset();
    LOG_INFO("virtual monitor {} removed", id_);
  }
  uint32_t displayID() const override { return id_; }
  x11::DisplayRect bounds() const override { return bounds_; }
  const x11::VirtualDisplayConfig& config() const override { return config_; }
  // A monitor of the compositor's own: the pointer and windows enter it.
  x11::DisplayKind kind() const override { return x11::DisplayKind::virtualOutput; }

 private:
  uint32_t id_;
  x11::DisplayRect bounds_;
  x11::VirtualDisplayConfig config_;
  std::unique_ptr<MutterScreenCastSession> session_;
  std::shared_ptr<PipewireStream> stream_;
};

// Lists the displays and makes virtual ones, remembering by connector name which id a monitor has
// and which monitors are its own. m_ guards ids_, own_ and nextId_; generation_ is atomic and read
// without it.
class WaylandDisplayBackend final : public x11::DisplayBackend {
 public:
  explicit WaylandDisplayBackend(SessionBusPtr bus) : bus_(std::move(bus)) {
    // Both answers are settled once, here. If Mutter's layout cannot be read later,
    // onlineDisplays() returns nullopt and does not fall back to the portal's monitor. Without a
    // bus both stay false.
    gnome_ = bus_ && mutterLogicalMonitors(*bus_).has_value();
    virtualMonitors_ = gnome_ && mutterScreenCastAvailable(*bus_);
    LOG_INFO("Wayland displays: {}", gnome_ ? (virtualMonitors_ ? "GNOME, virtual monitors available"
                                                                 : "GNOME, no virtual monitors")
                                            : "the portal's shared monitor only");
  }

  std::optional<std::vector<x11::OnlineDisplay>> onlineDisplays() override {
    std::vector<x11::OnlineDisplay> out;
    if (gnome_) {
      // Asked before m_ is taken, so a slow bus call does not hold up other users of the maps.
      auto monitors = mutterLogicalMonitors(*bus_);
      if (!monitors) return std::nullopt;
      std::lock_guard lock(m_);
      for (const auto& lm : *monitors) {
        x11::OnlineDisplay d;
        d.id = idOf(lm.connector);
        // A negative size becomes 0; cast directly, -1 would turn into 4294967295.
        d.bounds = {lm.x, lm.y, uint32_t(std::max(lm.width, 0)), uint32_t(std::max(lm.height, 0))};
        d.connectorName = lm.connector;
        auto own = own_.find(lm.connector);
        if (own != own_.end()) {
          d.isOwn = true;
          d.isVirtual = true;
          d.productName = own->second;
        } else if (!lm.displayName.empty()) {
          d.productName = lm.displayName;
        }
        // A virtual monitor that some other client made keeps isVirtual but is not isOwn, so its
        // kind below is physical.
        d.isVirtual = d.isVirtual || lm.isVirtual;
        d.kind = d.isOwn ? x11::DisplayKind::virtualOutput : x11::DisplayKind::physical;
        d.isPrimary = lm.primary;
        d.name = d.productName.value_or(lm.connector);
        out.push_back(std::move(d));
      }
    } else {
      // The single portal monitor has the fixed id 1. Its bounds stay at their default until a
      // capture reports a source with a width; a source without a position is placed at 0,0.
      x11::OnlineDisplay d;
      d.id = 1;
      d.name = d.connectorName = "screen";
      d.isPrimary = true;
      if (auto c = currentDesktopCapture()) {
        if (auto s = c->source(); s && s->width > 0)
          d.bounds = {s->hasPosition ? s->x : 0, s->hasPosition ? s->y : 0, uint32_t(s->width), uint32_t(s->height)};
      }
      out.push_back(std::move(d));
    }
    x11::orderDisplays(out);
    return out;
  }

  // Blocks the caller: up to 5 s for the session to start, then about 5 s more for the monitor to
  // show up, besides the bus calls. On an early return the local session and stream are released.
  x11::VirtualDisplayPtr createVirtualDisplay(const x11::VirtualDisplayConfig& config) override {
    if (!virtualMonitors_) {
      LOG_INFO("this desktop makes no virtual monitors for applications");
      return nullptr;
    }
    // The largest offered mode within 1920 x 1080, as on X11.
    uint32_t w = 0, h = 0;
    // With modes 2560x1440, 1280x720 and 1920x1080 the first is skipped as too large, the second
    // is taken with 921600 pixels and the third replaces it with 2073600. Of two equal areas the
    // earlier stays. The 64-bit product cannot overflow.
    for (const auto& m : config.modes)
      if (m.width <= 1920 && m.height <= 1080 && uint64_t(m.width) * m.height > uint64_t(w) * h) {
        w = m.width;
        h = m.height;
      }
    // No modes, or none that fits.
    if (w == 0) {
      w = 1920;
      h = 1080;
    }
    // The new monitor is recognised as the connector missing from this list, so the list has to be
    // taken before the session starts.
    std::vector<std::string> before;
    if (auto monitors = mutterLogicalMonitors(*bus_))
      for (const auto& lm : *monitors) before.push_back(lm.connector);
    auto session = MutterScreenCastSession::create(bus_);
    if (!session || !session->recordVirtual(kMutterCursorMetadata) || !session->start(5s)) return nullptr;
    const MutterStreamInfo info = session->stream();
    std::shared_ptr<PipewireStream> stream =
        PipewireStream::connect({.nodeId = info.nodeId, .width = w, .height = h, .name = "pivracast-extended"});
    if (!stream) return nullptr;
    // The monitor appears once our stream has settled its size.
    std::optional<LogicalMonitor> made;
    // 100 rounds of 50 ms; a failed stream ends the wait early, since the monitor depends on it.
    for (int i = 0; i < 100 && !made && !stream->failed(); ++i) {
      if (auto monitors = mutterLogicalMonitors(*bus_)) {
        for (const auto& lm : *monitors)
          if (std::find(before.begin(), before.end(), lm.connector) == before.end()) made = lm;
      }
      if (!made) std::this_thread::sleep_for(50ms);
    }
    if (!made) {
      LOG_INFO("the compositor made no virtual monitor for our stream");
      return nullptr;
    }
    uint32_t id;
    {
      std::lock_guard lock(m_);
      id = idOf(made->connector);
      own_[made->connector] = config.name;
    }
    // Raised after own_ is filled, so whoever sees the new generation also finds the monitor
    // marked as ours.
    ++generation_;
    LOG_INFO("virtual monitor {} ({}) at {},{} {}x{}", id, made->connector, made->x, made->y, made->width, made->height);
    const x11::DisplayRect bounds{made->x, made->y, uint32_t(made->width), uint32_t(made->height)};
    auto display = std::make_unique<OwnedDisplay>(this, made->connector, id, bounds, config, std::move(session),
                                                  std::move(stream));
    return display;
  }

  int sweepStaleVirtualDisplays() override { return 0; }  // the compositor ends them with their client

  void setReconfigurationCallback(std::function<void()> callback) override {
    // The old watch ends first, so a null callback simply unsubscribes. Without a watch the
    // compositor's changes do not advance generation_.
    watch_.reset();
    if (!callback || !gnome_) return;
    watch_ = watchMutterMonitors(*bus_, [this, callback] {
      // Counted at once, before the callback is queued, so the callback on the main queue already
      // sees the new generation.
      ++generation_;
      dispatch::mainQueue()->async(callback);
    });
  }

  // Our own changes count at once, the compositor's when its report is read.
  uint64_t layoutGeneration() override { return generation_.load(); }

  bool isReal() const override { return true; }
  bool canCreateVirtualDisplays() const override { return virtualMonitors_; }

  void forget(const std::string& connector) {
    ++generation_;
    std::lock_guard lock(m_);
    own_.erase(connector);
    // Ids are not handed out again: the same connector appearing later gets a new one.
    ids_.erase(connector);
  }

 private:
  // The handle also tells the backend its monitor is gone.
  class OwnedDisplay final : public x11::VirtualDisplay {
   public:
    OwnedDisplay(WaylandDisplayBackend* backend, std::string connector, uint32_t id, x11::DisplayRect bounds,
                 x11::VirtualDisplayConfig config, std::unique_ptr<MutterScreenCastSession> session,
                 std::shared_ptr<PipewireStream> stream)
        : backend_(backend),
          connector_(std::move(connector)),
          inner_(id, bounds, std::move(config), std::move(session), std::move(stream)) {}
    // This body runs before inner_ is destroyed, so the connector is forgotten first and the
    // session ends after it. The backend is held by a plain pointer and must outlive the display.
    ~OwnedDisplay() override { backend_->forget(connector_); }
    uint32_t displayID() const override { return inner_.displayID(); }
    x11::DisplayRect bounds() const override { return inner_.bounds(); }
    const x11::VirtualDisplayConfig& config() const override { return inner_.config(); }
    x11::DisplayKind kind() const override { return inner_.kind(); }

   private:
    WaylandDisplayBackend* backend_;
    std::string connector_;
    WaylandVirtualDisplay inner_;
  };

  // Call with m_ held. Ids count up from 1 in the order connectors are first seen, and a repeated
  // connector gets its earlier id.
  uint32_t idOf(const std::string& connector) {
    auto it = ids_.find(connector);
    if (it != ids_.end()) return it->second;
    const uint32_t id = nextId_++;
    ids_[connector] = id;
    return id;
  }

  SessionBusPtr bus_;
  bool gnome_ = false;
  bool virtualMonitors_ = false;
  std::mutex m_;
  // Entries of unplugged monitors stay, so a monitor that returns on the same connector keeps its
  // id; only forget() removes one.
  std::map<std::string, uint32_t> ids_;
  std::map<std::string, std::string> own_;  // connector -> the name it was made with
  uint32_t nextId_ = 1;
  std::shared_ptr<void> watch_;
  std::atomic<uint64_t> generation_{1};
};

}  // namespace

std::shared_ptr<x11::DisplayBackend> sharedWaylandDisplayBackend() {
  static std::mutex m;
  static std::shared_ptr<x11::DisplayBackend> backend;
  // The first caller builds the backend, bus queries included, under this lock; others wait and
  // get the same object.
  std::lock_guard lock(m);
  if (!backend) backend = std::make_shared<WaylandDisplayBackend>(sharedSessionBus());
  return backend;
}

}  // namespace pivra::wayland
