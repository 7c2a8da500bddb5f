// X11 backend: each virtual display is a RandR 1.5 monitor without outputs, placed right of the
// existing monitors on a framebuffer enlarged for it. Removing it deletes the monitor and
// shrinks the framebuffer back to the monitors that remain.
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"

namespace pivra::x11 {

namespace {

constexpr const char* kMonitorPrefix = "PivraCast-";

// Names of the monitors live handles of this process hold, across backend instances. Never
// destroyed: handles may still be released while the process exits.
std::mutex& liveMutexRef() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::string>& liveNames() {
  static auto* names = new std::set<std::string>;
  return *names;
}
std::atomic<uint32_t> monitorCounter{0};

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

struct Monitor {
  xcb_atom_t atom = 0;
  std::string name;
  bool primary = false;
  DisplayRect rect;
  std::vector<xcb_randr_output_t> outputs;
};

bool isOurName(const std::string& name) { return name.rfind(kMonitorPrefix, 0) == 0; }

}  // namespace

class X11DisplayBackend;

struct X11Impl : std::enable_shared_from_this<X11Impl> {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint8_t randrEventBase = 0;
  double mmPerPixelX = 25.4 / 96.0;
  double mmPerPixelY = 25.4 / 96.0;
  xcb_atom_t edidAtom = 0;

  std::mutex mutex;  // guards the fields below and orders our request sequences
  struct Owned {
    std::string name;
    VirtualDisplayConfig config;
    DisplayRect rect;
  };
  std::map<xcb_atom_t, Owned> owned;
  std::function<void()> callback;
  dispatch::IoSourcePtr source;

  ~X11Impl() {
    if (conn) xcb_disconnect(conn);
  }

  xcb_atom_t intern(const std::string& name, bool onlyIfExists) {
    auto ck = xcb_intern_atom(conn, onlyIfExists, uint16_t(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, ck, nullptr));
    return r ? r->atom : 0;
  }

  std::string atomName(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
  }

  std::optional<std::vector<Monitor>> monitors() {
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
    if (!r) return std::nullopt;
    std::vector<Monitor> list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      Monitor m;
      m.atom = it.data->name;
      m.primary = it.data->primary;
      m.rect = {it.data->x, it.data->y, it.data->width, it.data->height};
      auto* outs = xcb_randr_monitor_info_outputs(it.data);
      m.outputs.assign(outs, outs + xcb_randr_monitor_info_outputs_length(it.data));
      list.push_back(std::move(m));
    }
    for (auto& m : list) m.name = atomName(m.atom);
    return list;
  }

  std::optional<DisplayRect> rootSize() {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
    if (!g) return std::nullopt;
    return DisplayRect{0, 0, g->width, g->height};
  }

  std::vector<uint8_t> edidOf(xcb_randr_output_t output) {
    if (!edidAtom) return {};
    auto ck = xcb_randr_get_output_property(conn, output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0);
    Reply<xcb_randr_get_output_property_reply_t> r(xcb_randr_get_output_property_reply(conn, ck, nullptr));
    if (!r || r->format != 8) return {};
    auto* data = xcb_randr_get_output_property_data(r.get());
    return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(r.get()));
  }

  bool setScreenSize(uint32_t w, uint32_t h) {
    auto ck = xcb_randr_set_screen_size_checked(conn, root, uint16_t(w), uint16_t(h),
                                                uint32_t(w * mmPerPixelX + 0.5), uint32_t(h * mmPerPixelY + 0.5));
    Reply<xcb_generic_error_t> err(xcb_request_check(conn, ck));
    if (err) {
      LOG_WARN("RandR refused the framebuffer size {}x{} (error {})", w, h, int(err->error_code));
      return false;
    }
    return true;
  }

  // Shrinks the framebuffer to the bounding box of the monitors left (never below the minimum).
  void shrinkToMonitors() {
    auto list = monitors();
    if (!list || list->empty()) return;
    int32_t right = 0, bottom = 0;
    for (const auto& m : *list) {
      right = std::max<int32_t>(right, m.rect.x + int32_t(m.rect.width));
      bottom = std::max<int32_t>(bottom, m.rect.y + int32_t(m.rect.height));
    }
    Reply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(conn, xcb_randr_get_screen_size_range(conn, root), nullptr));
    if (range) {
      right = std::max<int32_t>(right, range->min_width);
      bottom = std::max<int32_t>(bottom, range->min_height);
    }
    auto cur = rootSize();
    if (cur && (cur->width != uint32_t(right) || cur->height != uint32_t(bottom))) setScreenSize(right, bottom);
  }

  // RRSetMonitor built by hand: with libxcb 1.15 the generated xcb_randr_set_monitor aborts
  // now and then on the request-length assertion in xcb_send_request (the first call passes, a
  // later one with the same 24-byte monitor record fails). The request is small and fixed.
  xcb_void_cookie_t setMonitor(const xcb_randr_monitor_info_t& info) {
    struct {
      uint8_t majorOpcode;
      uint8_t minorOpcode;
      uint16_t length;
      xcb_window_t window;
      xcb_randr_monitor_info_t info;
    } req{};
    static_assert(sizeof(req) == 32);
    req.window = root;
    req.info = info;
    req.info.nOutput = 0;
    struct iovec parts[4];
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof(req);
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    xcb_protocol_request_t pr{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    return xcb_void_cookie_t{xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &pr)};
  }

  bool deleteMonitor(xcb_atom_t atom) {
    Reply<xcb_generic_error_t> err(xcb_request_check(conn, xcb_randr_delete_monitor_checked(conn, root, atom)));
    return !err;
  }

  void removeOwned(xcb_atom_t atom) {
    {
      std::lock_guard lock(mutex);
      auto it = owned.find(atom);
      if (it == owned.end()) return;
      if (!deleteMonitor(atom)) LOG_WARN("Could not delete the monitor {}", it->second.name);
      LOG_INFO("Removed virtual monitor {}", it->second.name);
      {
        std::lock_guard l(liveMutexRef());
        liveNames().erase(it->second.name);
      }
      owned.erase(it);
      shrinkToMonitors();
      xcb_flush(conn);
    }
    scheduleDrain();
  }

  // Events that arrived while we waited for replies sit in xcb's queue, where the descriptor
  // source cannot see them; look at them on the main queue.
  void scheduleDrain() {
    {
      std::lock_guard lock(mutex);
      if (!callback) return;  // nobody listens (and at exit the main loop is gone)
    }
    std::weak_ptr<X11Impl> weak = weak_from_this();
    dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->drainEvents();
    });
  }

  void drainEvents() {
    bool changed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      uint8_t type = ev->response_type & 0x7F;
      if (type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase + XCB_RANDR_NOTIFY)
        changed = true;
      std::free(ev);
    }
    if (xcb_connection_has_error(conn)) {
      std::lock_guard lock(mutex);
      if (source) {
        LOG_WARN("Lost the X server connection; display reconfiguration is no longer reported");
        source->cancel();
        source.reset();
      }
      return;
    }
    if (!changed) return;
    std::function<void()> cb;
    {
      std::lock_guard lock(mutex);
      cb = callback;
    }
    if (cb) cb();
  }
};

namespace {

class X11VirtualDisplay : public VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<X11Impl> impl, xcb_atom_t atom, DisplayRect rect, VirtualDisplayConfig config)
      : impl_(std::move(impl)), atom_(atom), rect_(rect), config_(std::move(config)) {}
  ~X11VirtualDisplay() override { impl_->removeOwned(atom_); }
  uint32_t displayID() const override { return atom_; }
  DisplayRect bounds() const override { return rect_; }
  const VirtualDisplayConfig& config() const override { return config_; }

 private:
  std::shared_ptr<X11Impl> impl_;
  xcb_atom_t atom_;
  DisplayRect rect_;
  VirtualDisplayConfig config_;
};

}  // namespace

class X11DisplayBackend : public DisplayBackend {
 public:
  explicit X11DisplayBackend(std::shared_ptr<X11Impl> impl) : impl_(std::move(impl)) {}

  ~X11DisplayBackend() override {
    std::lock_guard lock(impl_->mutex);
    if (impl_->source) {
      // Keep the connection open until the source is really gone.
      auto keep = impl_;
      impl_->source->setCancelHandler([keep]() mutable { keep.reset(); });
      impl_->source->cancel();
      impl_->source.reset();
    }
  }

  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override {
    auto out = listDisplays();
    // Waiting for these replies may have pulled events into xcb's queue.
    impl_->scheduleDrain();
    return out;
  }

  std::optional<std::vector<OnlineDisplay>> listDisplays() {
    std::lock_guard lock(impl_->mutex);
    auto list = impl_->monitors();
    if (!list) return std::nullopt;
    std::vector<OnlineDisplay> out;
    for (const auto& m : *list) {
      OnlineDisplay d;
      d.id = m.atom;
      d.bounds = m.rect;
      d.connectorName = m.name;
      d.isPrimary = m.primary;
      auto own = impl_->owned.find(m.atom);
      if (own != impl_->owned.end()) {
        const auto& c = own->second.config;
        d.isOwn = d.isVirtual = true;
        d.productName = c.name;
        d.vendorNumber = c.vendorID;
        d.modelNumber = c.productID;
        d.serialNumber = c.serialNum;
      } else {
        d.isVirtual = m.outputs.empty() || isOurName(m.name);
        if (!m.outputs.empty()) d.edid = impl_->edidOf(m.outputs.front());
        if (auto info = parseEdid(d.edid)) {
          d.vendorNumber = info->vendorNumber;
          d.modelNumber = info->modelNumber;
          d.serialNumber = info->serialNumber;
          d.productName = info->name;
        }
      }
      d.name = d.productName.value_or(d.connectorName);
      out.push_back(std::move(d));
    }
    orderDisplays(out);
    return out;
  }

  VirtualDisplayPtr createVirtualDisplay(const VirtualDisplayConfig& config) override {
    auto& I = *impl_;
    VirtualDisplayPtr result;
    {
      std::lock_guard lock(I.mutex);
      auto list = I.monitors();
      auto cur = I.rootSize();
      Reply<xcb_randr_get_screen_size_range_reply_t> range(
          xcb_randr_get_screen_size_range_reply(I.conn, xcb_randr_get_screen_size_range(I.conn, I.root), nullptr));
      if (!list || !cur || !range) {
        LOG_WARN("Cannot read the screen layout; no virtual display made");
        return nullptr;
      }
      int32_t right = 0, bottom = 0;
      for (const auto& m : *list) {
        right = std::max<int32_t>(right, m.rect.x + int32_t(m.rect.width));
        bottom = std::max<int32_t>(bottom, m.rect.y + int32_t(m.rect.height));
      }
      auto fits = [&](const VirtualDisplayMode& m) {
        return right + int64_t(m.width) <= range->max_width && int64_t(m.height) <= range->max_height;
      };
      // The largest offered mode within 1920x1080 that fits, else the smallest that fits.
      std::optional<VirtualDisplayMode> mode;
      for (const auto& m : config.modes)
        if (m.width <= 1920 && m.height <= 1080 && fits(m) &&
            (!mode || uint64_t(m.width) * m.height > uint64_t(mode->width) * mode->height))
          mode = m;
      if (!mode)
        for (const auto& m : config.modes)
          if (fits(m) && (!mode || uint64_t(m.width) * m.height < uint64_t(mode->width) * mode->height)) mode = m;
      if (!mode) {
        LOG_WARN("No mode of {} fits the framebuffer (maximum {}x{})", config.name, range->max_width, range->max_height);
        return nullptr;
      }
      uint32_t newW = std::max<uint32_t>(cur->width, uint32_t(right) + mode->width);
      uint32_t newH = std::max<uint32_t>({cur->height, uint32_t(bottom), mode->height});
      bool grown = newW != cur->width || newH != cur->height;
      if (grown && !I.setScreenSize(newW, newH)) return nullptr;

      std::string name = std::string(kMonitorPrefix) + std::to_string(getpid()) + "-" + std::to_string(++monitorCounter);
      xcb_atom_t atom = I.intern(name, false);
      DisplayRect rect{right, 0, mode->width, mode->height};
      xcb_randr_monitor_info_t info{};
      info.name = atom;
      info.primary = 0;
      info.automatic = 0;
      info.nOutput = 0;
      info.x = int16_t(rect.x);
      info.y = 0;
      info.width = uint16_t(rect.width);
      info.height = uint16_t(rect.height);
      info.width_in_millimeters = uint32_t(std::max(0.0, config.widthMillimeters) + 0.5);
      info.height_in_millimeters = uint32_t(std::max(0.0, config.heightMillimeters) + 0.5);
      Reply<xcb_generic_error_t> err(atom ? xcb_request_check(I.conn, I.setMonitor(info)) : nullptr);
      if (!atom || err) {
        LOG_WARN("RandR refused the monitor {} ({})", name, err ? int(err->error_code) : -1);
        if (grown) I.setScreenSize(cur->width, cur->height);
        return nullptr;
      }
      {
        std::lock_guard l(liveMutexRef());
        liveNames().insert(name);
      }
      I.owned[atom] = {name, config, rect};
      LOG_INFO("Added virtual monitor {} ({}) at {}x{}+{}+{}", name, config.name, rect.width, rect.height, rect.x, rect.y);
      result = std::make_unique<X11VirtualDisplay>(impl_, atom, rect, config);
      xcb_flush(I.conn);
    }
    I.scheduleDrain();
    return result;
  }

  int sweepStaleVirtualDisplays() override {
    auto& I = *impl_;
    int removed = 0;
    {
      std::lock_guard lock(I.mutex);
      auto list = I.monitors();
      if (!list) return 0;
      for (const auto& m : *list) {
        if (!isOurName(m.name) || I.owned.count(m.atom)) continue;
        {
          std::lock_guard l(liveMutexRef());
          if (liveNames().count(m.name)) continue;
        }
        // "PivraCast-<pid>-<n>": leave the monitors of another running instance alone.
        long pid = std::strtol(m.name.c_str() + std::strlen(kMonitorPrefix), nullptr, 10);
        if (pid > 0 && pid != getpid() && (kill(pid_t(pid), 0) == 0 || errno == EPERM)) continue;
        if (I.deleteMonitor(m.atom)) {
          LOG_INFO("Removed the virtual monitor {} left by an earlier run", m.name);
          ++removed;
        }
      }
      if (removed) I.shrinkToMonitors();
      xcb_flush(I.conn);
    }
    if (removed) I.scheduleDrain();
    return removed;
  }

  void setReconfigurationCallback(std::function<void()> callback) override {
    auto& I = *impl_;
    std::lock_guard lock(I.mutex);
    I.callback = std::move(callback);
    if (I.callback && !I.source) {
      xcb_randr_select_input(I.conn, I.root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
      xcb_flush(I.conn);
      I.source = dispatch::createIoSource(xcb_get_file_descriptor(I.conn), dispatch::IoDirection::Read,
                                          dispatch::mainQueue());
      std::weak_ptr<X11Impl> weak = impl_;
      I.source->setEventHandler([weak] {
        if (auto self = weak.lock()) self->drainEvents();
      });
      I.source->resume();
    }
  }

  bool isReal() const override { return true; }

 private:
  std::shared_ptr<X11Impl> impl_;
};

DisplayBackendPtr createX11DisplayBackend(const char* displayName) {
  auto impl = std::make_shared<X11Impl>();
  int screenNum = 0;
  impl->conn = xcb_connect(displayName, &screenNum);
  if (!impl->conn || xcb_connection_has_error(impl->conn)) {
    LOG_INFO("Cannot connect to the X server {}", displayName ? displayName : "");
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(impl->conn);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  impl->root = it.data->root;
  if (it.data->width_in_pixels && it.data->width_in_millimeters) {
    impl->mmPerPixelX = double(it.data->width_in_millimeters) / it.data->width_in_pixels;
    impl->mmPerPixelY = double(it.data->height_in_millimeters) / it.data->height_in_pixels;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(impl->conn, &xcb_randr_id);
  if (!ext || !ext->present) {
    LOG_INFO("The X server has no RandR");
    return nullptr;
  }
  impl->randrEventBase = ext->first_event;
  Reply<xcb_randr_query_version_reply_t> ver(
      xcb_randr_query_version_reply(impl->conn, xcb_randr_query_version(impl->conn, 1, 5), nullptr));
  if (!ver || ver->major_version < 1 || (ver->major_version == 1 && ver->minor_version < 5)) {
    LOG_INFO("The X server's RandR is older than 1.5");
    return nullptr;
  }
  impl->edidAtom = impl->intern("EDID", true);
  return std::make_shared<X11DisplayBackend>(std::move(impl));
}

}  // namespace pivra::x11
