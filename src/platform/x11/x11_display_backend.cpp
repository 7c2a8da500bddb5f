// X11 backend: the online displays are the RandR 1.5 monitors (automatic ones for the active
// CRTCs, and client ones). A virtual display goes on a spare RandR output where the server
// has one (x11_randr_outputs.cpp); else it is a monitor without outputs, placed right of the
// existing ones on a framebuffer enlarged for it. Removing a virtual display moves ours right
// of it left and shrinks the framebuffer to what remains.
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
#include <mutex>
#include <set>
#include <unistd.h>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"
#include "platform/x11/x11_display_impl.h"

namespace pivra::x11 {

namespace detail {

namespace {
// Never destroyed: handles may still be released while the process exits.
std::mutex& tokenMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<uint32_t>& liveTokens() {
  static auto* s = new std::set<uint32_t>;
  return *s;
}
// The first token handed out is 1, so the 0 that an OwnedDisplay starts with doesn't match a token
// in use.
std::atomic<uint32_t> tokenCounter{0};
}  // namespace

uint32_t newToken() { return ++tokenCounter; }

// The set is process-wide with its own mutex, because several backends, each with its own X11Impl
// mutex, may sweep in the same process.
void setTokenLive(uint32_t token, bool live) {
  std::lock_guard lock(tokenMutex());
  if (live) liveTokens().insert(token);
  else liveTokens().erase(token);
}

bool isTokenLive(uint32_t token) {
  std::lock_guard lock(tokenMutex());
  return liveTokens().count(token) != 0;
}

// For this process the pid says nothing, since an earlier handle may be gone while we still run,
// so the token decides. For another process, signal 0 only probes: EPERM means that it exists but
// belongs to a user we may not signal.
bool ownerAlive(uint32_t pid, uint32_t token) {
  if (pid == uint32_t(getpid())) return isTokenLive(token);
  // kill() with pid 0 would address our own process group and succeed, which would make such an
  // owner look alive forever.
  if (pid == 0) return false;
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// "PivraCast-4321-7" gives (4321, 7). Text after the token is ignored, so the mode name
// "PivraCast-4321-7-1920x1080" gives the same pair, while "PivraCast-4321" is rejected for want of
// the second dash.
std::optional<std::pair<uint32_t, uint32_t>> parseOwnName(const std::string& name) {
  const size_t n = std::strlen(kNamePrefix);
  if (name.compare(0, n, kNamePrefix) != 0) return std::nullopt;
  const char* p = name.c_str() + n;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(p, &end, 10);
  if (end == p || *end != '-') return std::nullopt;
  p = end + 1;
  const unsigned long token = std::strtoul(p, &end, 10);
  if (end == p) return std::nullopt;
  return std::make_pair(uint32_t(pid), uint32_t(token));
}

// The early returns of createX11DisplayBackend rely on this to close the connection, including one
// that came up in an error state.
X11Impl::~X11Impl() {
  if (conn) xcb_disconnect(conn);
}

// Returns 0 both when the request fails and when onlyIfExists is set and nobody has interned the
// name yet. Callers treat 0 as "no such atom".
xcb_atom_t X11Impl::intern(const std::string& name, bool onlyIfExists) {
  auto ck = xcb_intern_atom(conn, onlyIfExists, uint16_t(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, ck, nullptr));
  return r ? r->atom : 0;
}

std::string X11Impl::atomName(xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
  if (!r) return {};
  // The reply's name has no terminating zero, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

// The argument 1 asks for active monitors only. A failed request gives nullopt, which callers must
// keep apart from an empty list: the first means the layout is unknown, the second that nothing is
// shown.
std::optional<std::vector<Monitor>> X11Impl::monitors() {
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
  // Each name costs a round trip to the server, so listing n monitors waits for n + 1 replies.
  for (auto& m : list) m.name = atomName(m.atom);
  return list;
}

// Asks for the root window's geometry now, because the size in the connection setup is the one
// from when we connected and doesn't follow later RandR changes.
std::optional<DisplayRect> X11Impl::rootSize() {
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
  if (!g) return std::nullopt;
  return DisplayRect{0, 0, g->width, g->height};
}

bool X11Impl::setScreenSize(uint32_t w, uint32_t h) {
  // The physical size grows with the pixels, so the reported DPI stays the same. At the default
  // 25.4 / 96 mm per pixel, 1920 pixels give 508.0 + 0.5, cut to 508 mm.
  auto ck = xcb_randr_set_screen_size_checked(conn, root, uint16_t(w), uint16_t(h), uint32_t(w * mmPerPixelX + 0.5),
                                              uint32_t(h * mmPerPixelY + 0.5));
  Reply<xcb_generic_error_t> err(xcb_request_check(conn, ck));
  if (err) {
    LOG_WARN("RandR refused the framebuffer size {}x{} (error {})", w, h, int(err->error_code));
    return false;
  }
  return true;
}

// 1920x1080 at 0,0 and 1280x720 at 1920,0 give (3200, 1080). Without monitors the result is (0,
// 0), and only a failed query gives nullopt.
std::optional<std::pair<int32_t, int32_t>> X11Impl::contentExtent() {
  auto list = monitors();
  if (!list) return std::nullopt;
  int32_t right = 0, bottom = 0;
  for (const auto& m : *list) {
    right = std::max<int32_t>(right, m.rect.x + int32_t(m.rect.width));
    bottom = std::max<int32_t>(bottom, m.rect.y + int32_t(m.rect.height));
  }
  return std::make_pair(right, bottom);
}

void X11Impl::shrinkToMonitors() {
  auto extent = contentExtent();
  // An unknown or empty layout leaves the framebuffer alone, since a size of zero can't be set.
  if (!extent || extent->first == 0 || extent->second == 0) return;
  auto [right, bottom] = *extent;
  Reply<xcb_randr_get_screen_size_range_reply_t> range(
      xcb_randr_get_screen_size_range_reply(conn, xcb_randr_get_screen_size_range(conn, root), nullptr));
  if (range) {
    right = std::max<int32_t>(right, range->min_width);
    bottom = std::max<int32_t>(bottom, range->min_height);
  }
  auto cur = rootSize();
  // Skipping an unchanged size spares the server and its clients a pointless screen change.
  if (cur && (cur->width != uint32_t(right) || cur->height != uint32_t(bottom))) setScreenSize(right, bottom);
}

// RRSetMonitor built by hand: with libxcb 1.15 the generated xcb_randr_set_monitor aborts now
// and then on the request-length assertion in xcb_send_request (the first call passes, a later
// one with the same 24-byte monitor record fails). The request is small and fixed.
xcb_void_cookie_t X11Impl::setMonitor(const xcb_randr_monitor_info_t& info) {
  // Mirrors the wire format: an 8-byte header and the 24-byte monitor record. xcb_send_request
  // fills in the opcodes and the length, so they stay zero here.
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
  // No output list follows the record, so the count must be 0 or the server would find the request
  // length wrong.
  req.info.nOutput = 0;
  // xcb_send_request may use the two entries before the vector it is given, so the real parts
  // start at index 2 and the first two stay reserved for it. The empty last part stands for
  // padding, which 32 bytes don't need.
  struct iovec parts[4];
  parts[2].iov_base = &req;
  parts[2].iov_len = sizeof(req);
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  xcb_protocol_request_t pr{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  // The checked flag keeps an error for xcb_request_check on this cookie instead of putting it in
  // the event queue, where drainEvents would throw it away.
  return xcb_void_cookie_t{xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &pr)};
}

bool X11Impl::deleteMonitor(xcb_atom_t atom) {
  Reply<xcb_generic_error_t> err(xcb_request_check(conn, xcb_randr_delete_monitor_checked(conn, root, atom)));
  return !err;
}

// d.rect must still hold the old position when the monitor exists, because that is what a failed
// move falls back to. The caller updates d.rect.x only after this returns true.
bool X11Impl::placeMonitor(const OwnedDisplay& d, int32_t x, bool exists) {
  xcb_randr_monitor_info_t info{};
  info.name = xcb_atom_t(intern(d.name, false));
  if (!info.name) return false;
  info.x = int16_t(x);
  info.y = int16_t(d.rect.y);
  info.width = uint16_t(d.rect.width);
  info.height = uint16_t(d.rect.height);
  // Negative sizes count as 0, and the others are rounded to the nearest millimetre: 508.6 becomes
  // 509.
  info.width_in_millimeters = uint32_t(std::max(0.0, d.config.widthMillimeters) + 0.5);
  info.height_in_millimeters = uint32_t(std::max(0.0, d.config.heightMillimeters) + 0.5);
  // The server refuses a second monitor of a name (BadValue) rather than replacing it.
  if (exists && !deleteMonitor(info.name)) return false;
  Reply<xcb_generic_error_t> err(xcb_request_check(conn, setMonitor(info)));
  if (err) {
    LOG_WARN("RandR refused the monitor {} at x {} (error {})", d.name, x, int(err->error_code));
    // The old monitor is already deleted at this point, so it is requested again at its former x
    // with the same size.
    if (exists) setMonitor({info.name, 0, 0, 0, int16_t(d.rect.x), info.y, info.width, info.height,
                            info.width_in_millimeters, info.height_in_millimeters});
    return false;
  }
  return true;
}

std::vector<uint8_t> X11Impl::outputProperty(xcb_randr_output_t output, xcb_atom_t property, uint8_t wantFormat) {
  if (!property) return {};
  // The length is counted in 4-byte units, so at most 1024 bytes of the property are read.
  auto ck = xcb_randr_get_output_property(conn, output, property, XCB_ATOM_ANY, 0, 256, 0, 0);
  Reply<xcb_randr_get_output_property_reply_t> r(xcb_randr_get_output_property_reply(conn, ck, nullptr));
  // A property of another format would be misread by the caller, so it counts as absent. A missing
  // property ends here as well.
  if (!r || r->format != wantFormat) return {};
  auto* data = xcb_randr_get_output_property_data(r.get());
  return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(r.get()));  // bytes
}

// Entries that the server doesn't list, and all of them when the query fails, keep their last
// known place.
void X11Impl::refreshOwnedRectsLocked() {
  auto list = monitors();
  if (!list) return;
  for (const auto& m : *list) {
    auto it = owned.find(m.atom);
    if (it != owned.end()) it->second.rect = m.rect;
  }
}

// Called from the handle's destructor. An id that is no longer owned is ignored. The order
// matters: take the display off the screen, close the gap, shrink the framebuffer, and only then
// destroy what the display was using.
void X11Impl::removeOwned(xcb_atom_t id) {
  {
    std::lock_guard lock(mutex);
    if (!owned.count(id)) return;
    refreshOwnedRectsLocked();  // where they are now, whoever moved them
    auto it = owned.find(id);
    // A copy, because the entry is erased before the rest of the work needs its rectangle, output
    // and mode. Erasing it first also keeps it out of the search for neighbours below.
    const OwnedDisplay gone = it->second;
    owned.erase(it);
    {
      // The inner braces end the grab right after the layout change, so other clients aren't held
      // up during the clean-up that follows.
      ServerGrab grab(conn);
      if (gone.kind == DisplayKind::virtualOutput) {
        releaseOutputLocked(gone);
      } else if (!deleteMonitor(id)) {
        LOG_WARN("Could not delete the monitor {}", gone.name);
      }
      // Ours right of it move left, so the displays stay side by side.
      std::vector<OwnedDisplay*> right;
      // Only displays of ours in the same row count. Monitors that aren't ours are never moved,
      // even if they lie right of the gap.
      for (auto& [oid, d] : owned)
        if (d.rect.y == gone.rect.y && d.rect.x > gone.rect.x) right.push_back(&d);
      // Going from left to right, each display moves into space that the one before it has just
      // left.
      std::sort(right.begin(), right.end(), [](auto* a, auto* b) { return a->rect.x < b->rect.x; });
      for (auto* d : right) {
        // If a 1280 wide display at x 1920 goes, the one at 3200 moves to 1920 and the one at 4480
        // to 3200.
        const int32_t x = d->rect.x - int32_t(gone.rect.width);
        const bool moved = d->kind == DisplayKind::virtualOutput ? placeOutput(*d, x) : placeMonitor(*d, x, true);
        // On failure the rectangle keeps the old x, so it still tells where the server shows the
        // display.
        if (moved) d->rect.x = x;
        else LOG_WARN("Could not move the virtual display {} to x {}", d->name, x);
      }
      // Has to come after the moves, as the right edge is taken from where the monitors are now.
      shrinkToMonitors();
    }
    if (gone.kind == DisplayKind::virtualOutput) {
      // The mode and the marks go once the CRTC no longer uses them.
      xcb_randr_delete_output_mode(conn, gone.output, gone.mode);
      xcb_randr_destroy_mode(conn, gone.mode);
      xcb_randr_delete_output_property(conn, gone.output, ownerAtom);
      if (edidAtom) xcb_randr_delete_output_property(conn, gone.output, edidAtom);
      if (gone.previousMillimeters) setOutputMillimeters(gone.output, *gone.previousMillimeters);
    }
    // The requests above have no replies. The server works through them in order, so the answer to
    // this cheap one proves that they have been handled.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // all of it done
    // Until here the token counts as live, so a sweep by another backend of this process leaves
    // the half-removed display alone.
    setTokenLive(gone.token, false);
    bump();
    LOG_INFO("Removed the virtual display {} ({})", gone.name, displayKindName(gone.kind));
  }
  // Outside the block because scheduleDrain takes the same mutex, which is not recursive.
  scheduleDrain();
}

void X11Impl::watchLocked() {
  if (source) return;
  xcb_randr_select_input(conn, root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
  // Nothing here waits for a reply, so without the flush the selection could sit in the output
  // buffer and no events would come.
  xcb_flush(conn);
  source = dispatch::createIoSource(xcb_get_file_descriptor(conn), dispatch::IoDirection::Read, dispatch::mainQueue());
  // The source belongs to this object, so a strong pointer in its handler would form a cycle and
  // keep the connection open forever.
  std::weak_ptr<X11Impl> weak = weak_from_this();
  source->setEventHandler([weak] {
    if (auto self = weak.lock()) self->drainEvents();
  });
  source->resume();
}

// Events that arrived while we waited for replies sit in xcb's queue, where the descriptor
// source cannot see them; look at them on the main queue.
void X11Impl::scheduleDrain() {
  {
    std::lock_guard lock(mutex);
    if (!source) return;  // nobody listens (and at exit the main loop is gone)
  }
  std::weak_ptr<X11Impl> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    if (auto self = weak.lock()) self->drainEvents();
  });
}

// Any number of pending events leads to one bump and at most one callback, so a layout change that
// produces a burst of reports isn't announced for each of them.
void X11Impl::drainEvents() {
  bool changed = false;
  {
    // The lock keeps xcb's event queue and the request sequences of other threads apart.
    std::lock_guard lock(mutex);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      // The top bit marks events sent by another client with SendEvent, and has to go before the
      // type is compared.
      const uint8_t type = ev->response_type & 0x7F;
      if (type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase + XCB_RANDR_NOTIFY)
        changed = true;
      std::free(ev);
    }
    // The descriptor of a broken connection stays readable, so the source would fire again and
    // again if it weren't cancelled.
    if (xcb_connection_has_error(conn)) {
      if (source) {
        LOG_WARN("Lost the X server connection; display reconfiguration is no longer reported");
        source->cancel();
        source.reset();
      }
      return;
    }
  }
  if (!changed) return;
  // Comes before the callback, so a callback that reads layoutGeneration already sees the new
  // value.
  bump();
  std::function<void()> cb;
  {
    std::lock_guard lock(mutex);
    // Copied under the lock but called without it, because the callback may well call back into
    // the backend, which would deadlock on the mutex.
    cb = callback;
  }
  if (cb) cb();
}

}  // namespace detail

using detail::OwnedDisplay;
using detail::Reply;
using detail::X11Impl;

namespace {

// The handle for one virtual display: the display exists as long as this object does. It shares
// the X11Impl, so it may outlive the backend and still remove its display over an open connection.
class X11VirtualDisplay : public VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<X11Impl> impl, xcb_atom_t id, const OwnedDisplay& d)
      : impl_(std::move(impl)), id_(id), kind_(d.kind), config_(d.config) {}
  ~X11VirtualDisplay() override { impl_->removeOwned(id_); }
  uint32_t displayID() const override { return id_; }
  // Asks the server each time, since another client may have moved the display. Gives an empty
  // rectangle once the display is no longer owned.
  DisplayRect bounds() const override {
    std::lock_guard lock(impl_->mutex);
    impl_->refreshOwnedRectsLocked();
    auto it = impl_->owned.find(id_);
    return it == impl_->owned.end() ? DisplayRect{} : it->second.rect;
  }
  const VirtualDisplayConfig& config() const override { return config_; }
  DisplayKind kind() const override { return kind_; }

 private:
  std::shared_ptr<X11Impl> impl_;
  xcb_atom_t id_;
  DisplayKind kind_;
  VirtualDisplayConfig config_;
};

}  // namespace

// The public methods take the mutex of the shared X11Impl for their server work and release it
// before calling scheduleDrain, which locks it again. New methods must keep to that.
class X11DisplayBackend : public DisplayBackend {
 public:
  explicit X11DisplayBackend(std::shared_ptr<X11Impl> impl) : impl_(std::move(impl)) {}

  ~X11DisplayBackend() override {
    std::lock_guard lock(impl_->mutex);
    if (impl_->source) {
      // Keep the connection open until the source is really gone.
      auto keep = impl_;
      // Closing the descriptor while the source still watches it would be an error, so the cancel
      // handler holds a reference and drops it once cancellation is complete.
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
    auto& I = *impl_;
    std::lock_guard lock(I.mutex);
    auto list = I.monitors();
    if (!list) return std::nullopt;
    std::vector<OnlineDisplay> out;
    for (const auto& m : *list) {
      OnlineDisplay d;
      d.id = m.atom;
      d.bounds = m.rect;
      d.connectorName = m.name;
      d.isPrimary = m.primary;
      auto own = I.owned.find(m.atom);
      if (own != I.owned.end()) {
        const auto& c = own->second.config;
        // For our own displays the identity comes from the configuration they were made with, so
        // no EDID has to be read back.
        d.isOwn = d.isVirtual = true;
        d.kind = own->second.kind;
        d.productName = c.name;
        d.vendorNumber = c.vendorID;
        d.modelNumber = c.productID;
        d.serialNumber = c.serialNum;
      } else {
        if (!m.outputs.empty()) {
          // When several outputs form one monitor, the first one stands for all of them.
          d.edid = I.outputProperty(m.outputs.front(), I.edidAtom, 8);
          if (I.ownerOf(m.outputs.front())) d.kind = DisplayKind::virtualOutput;  // another run's
        } else {
          d.kind = DisplayKind::virtualMonitor;
        }
        // The name decides last, so a monitor named in our pattern counts as a virtual monitor
        // even if it has outputs.
        if (detail::parseOwnName(m.name)) d.kind = DisplayKind::virtualMonitor;
        d.isVirtual = d.kind != DisplayKind::physical;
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
      // An empty failure is recorded up front, so every early return leaves one behind. The steps
      // below fill in what they know, and success clears it.
      lastFailure_ = VirtualDisplayFailure{};
      auto extent = I.contentExtent();
      auto cur = I.rootSize();
      Reply<xcb_randr_get_screen_size_range_reply_t> range(
          xcb_randr_get_screen_size_range_reply(I.conn, xcb_randr_get_screen_size_range(I.conn, I.root), nullptr));
      if (!extent || !cur || !range) {
        LOG_WARN("Cannot read the screen layout; no virtual display made");
        return nullptr;
      }
      const auto [right, bottom] = *extent;
      lastFailure_->maxWidth = range->max_width;
      lastFailure_->maxHeight = range->max_height;
      // The room is measured from the right edge of what is shown, not from the framebuffer's
      // width, so unused framebuffer space is filled first.
      auto mode = pickMode(config, right, range->max_width, range->max_height);
      if (!mode) {
        // What the mode it would take on a framebuffer without limit needs: the framebuffer
        // grown right of the screens.
        if (auto wanted = pickMode(config, right, UINT32_MAX, UINT32_MAX)) {
          lastFailure_->neededWidth = uint32_t(right) + wanted->width;
          lastFailure_->neededHeight = std::max<uint32_t>(uint32_t(bottom), wanted->height);
        }
        lastFailure_->currentWidth = uint32_t(right);
        lastFailure_->currentHeight = uint32_t(bottom);
        lastFailure_->reason = VirtualDisplayFailure::Reason::noModeFits;
        LOG_WARN("No mode of {} fits the framebuffer (maximum {}x{}; {}x{} needed)", config.name, range->max_width,
                 range->max_height, lastFailure_->neededWidth, lastFailure_->neededHeight);
        return nullptr;
      }
      std::optional<OwnedDisplay> made = I.createOnSpareOutputLocked(config, *mode);
      if (!made) made = createMonitorLocked(config, *mode, *cur, right, bottom);
      if (!made) return nullptr;
      lastFailure_.reset();
      // The monitor's name atom is the display id. Interning the same name gives the same atom,
      // which is how later monitor lists are matched to this entry.
      const xcb_atom_t id = I.intern(made->name, false);
      I.owned[id] = *made;
      I.bump();
      LOG_INFO("Added the virtual display {} ({}) as {} at {}x{}+{}+{}", made->name, config.name,
               displayKindName(made->kind), made->rect.width, made->rect.height, made->rect.x, made->rect.y);
      result = std::make_unique<X11VirtualDisplay>(impl_, id, *made);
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
      removed += I.sweepStaleOutputsLocked();
      auto list = I.monitors();
      if (!list) return removed;
      int monitors = 0;
      for (const auto& m : *list) {
        auto owner = detail::parseOwnName(m.name);
        // Skips names that aren't ours, displays this backend holds, and those whose process or,
        // within this process, token is still alive.
        if (!owner || I.owned.count(m.atom) || detail::ownerAlive(owner->first, owner->second)) continue;
        if (I.deleteMonitor(m.atom)) {
          LOG_INFO("Removed the virtual monitor {} left by an earlier run", m.name);
          ++monitors;
        }
      }
      if (monitors) I.shrinkToMonitors();
      removed += monitors;
      xcb_flush(I.conn);
      if (removed) I.bump();
    }
    if (removed) I.scheduleDrain();
    return removed;
  }

  void setReconfigurationCallback(std::function<void()> callback) override {
    auto& I = *impl_;
    std::lock_guard lock(I.mutex);
    I.callback = std::move(callback);
    // Clearing the callback doesn't stop the source, so the generation keeps counting for those
    // who poll it.
    if (I.callback) I.watchLocked();
  }

  uint64_t layoutGeneration() override {
    auto& I = *impl_;
    {
      std::lock_guard lock(I.mutex);
      // Changes made by other clients are counted only from the first call on, so a caller needs
      // one reading as a baseline before it compares.
      I.watchLocked();
    }
    return I.generation.load(std::memory_order_relaxed);
  }

  bool isReal() const override { return true; }

  std::optional<VirtualDisplayFailure> lastCreateFailure() const override {
    std::lock_guard lock(impl_->mutex);
    return lastFailure_;
  }

 private:

  // The largest offered mode within 1920x1080 that fits right of `right`, else the smallest
  // that fits.
  static std::optional<VirtualDisplayMode> pickMode(const VirtualDisplayConfig& config, int32_t right, uint32_t maxW,
                                                    uint32_t maxH) {
    // The sum is done in 64 bits, so it can't wrap. With right at 1920, a 1920 wide mode needs a
    // maximum width of at least 3840. The height is checked alone because the display starts at y
    // 0.
    auto fits = [&](const VirtualDisplayMode& m) {
      return m.width > 0 && m.height > 0 && right + int64_t(m.width) <= maxW && int64_t(m.height) <= maxH;
    };
    std::optional<VirtualDisplayMode> mode;
    // Of 1280x720, 1920x1080 and 2560x1440 with 1600 pixels of room, this picks 1280x720. Between
    // modes of equal area the first one listed wins.
    for (const auto& m : config.modes)
      if (m.width <= 1920 && m.height <= 1080 && fits(m) &&
          (!mode || uint64_t(m.width) * m.height > uint64_t(mode->width) * mode->height))
        mode = m;
    // Reached only when no mode within 1920x1080 fits. Offered just 3840x2160 and 2560x1440 with
    // room for both, it takes 2560x1440.
    if (!mode)
      for (const auto& m : config.modes)
        if (fits(m) && (!mode || uint64_t(m.width) * m.height < uint64_t(mode->width) * mode->height)) mode = m;
    return mode;
  }

  // The fallback: a monitor without outputs on a framebuffer grown for it.
  std::optional<OwnedDisplay> createMonitorLocked(const VirtualDisplayConfig& config, const VirtualDisplayMode& mode,
                                                  const DisplayRect& cur, int32_t right, int32_t bottom) {
    auto& I = *impl_;
    // With content up to 1920 and a 1280 wide mode, the width becomes 3200. A framebuffer that is
    // already 3840 wide stays as it is, since this step never shrinks it.
    const uint32_t newW = std::max<uint32_t>(cur.width, uint32_t(right) + mode.width);
    const uint32_t newH = std::max<uint32_t>({cur.height, uint32_t(bottom), mode.height});
    const bool grown = newW != cur.width || newH != cur.height;
    if (grown && !I.setScreenSize(newW, newH)) {
      lastFailure_->reason = VirtualDisplayFailure::Reason::framebufferRefused;
      lastFailure_->neededWidth = newW;
      lastFailure_->neededHeight = newH;
      return std::nullopt;
    }
    OwnedDisplay d;
    d.kind = DisplayKind::virtualMonitor;
    d.token = detail::newToken();
    // The token is live before the monitor appears, so another backend's sweep can't take it in
    // between. Any return before keep() gives it up again.
    detail::TokenReservation reservation(d.token);
    d.name = std::string(detail::kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(d.token);
    d.config = config;
    d.rect = {right, 0, mode.width, mode.height};
    if (!I.placeMonitor(d, right, false)) {
      LOG_WARN("RandR refused the monitor {}", d.name);
      // Undoes the enlargement, so a failed attempt leaves the framebuffer at its former size.
      if (grown) I.setScreenSize(cur.width, cur.height);
      return std::nullopt;
    }
    reservation.keep();
    return d;
  }

  std::shared_ptr<X11Impl> impl_;
  std::optional<VirtualDisplayFailure> lastFailure_;  // under impl_->mutex
};

// Returns null when there is no server, no such screen or no RandR 1.5. A null displayName makes
// xcb use the DISPLAY variable.
DisplayBackendPtr createX11DisplayBackend(const char* displayName) {
  auto impl = std::make_shared<X11Impl>();
  int screenNum = 0;
  impl->conn = xcb_connect(displayName, &screenNum);
  // xcb_connect reports failure through an error state on the object it returns, so a null check
  // alone wouldn't notice it.
  if (!impl->conn || xcb_connection_has_error(impl->conn)) {
    LOG_INFO("Cannot connect to the X server {}", displayName ? displayName : "");
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(impl->conn);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  impl->root = it.data->root;
  // Some servers report no physical size. The default of 96 DPI then stays, which also avoids a
  // scale of zero.
  if (it.data->width_in_pixels && it.data->width_in_millimeters) {
    impl->mmPerPixelX = double(it.data->width_in_millimeters) / it.data->width_in_pixels;
    impl->mmPerPixelY = double(it.data->height_in_millimeters) / it.data->height_in_pixels;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(impl->conn, &xcb_randr_id);
  if (!ext || !ext->present) {
    LOG_INFO("The X server has no RandR");
    return nullptr;
  }
  // Event codes of extensions are assigned by the server at run time, so drainEvents needs this
  // base to recognise RandR's.
  impl->randrEventBase = ext->first_event;
  Reply<xcb_randr_query_version_reply_t> ver(
      xcb_randr_query_version_reply(impl->conn, xcb_randr_query_version(impl->conn, 1, 5), nullptr));
  if (!ver || ver->major_version < 1 || (ver->major_version == 1 && ver->minor_version < 5)) {
    LOG_INFO("The X server's RandR is older than 1.5");
    return nullptr;
  }
  impl->edidAtom = impl->intern("EDID", false);
  impl->ownerAtom = impl->intern(detail::kOwnerProperty, false);
  impl->usedAtom = impl->intern(detail::kUsedProperty, false);
  // This and the next two are only looked up. If the atom doesn't exist, no output can carry the
  // property, and outputProperty answers a 0 atom with an empty result without asking the server.
  impl->nonDesktopAtom = impl->intern("non-desktop", true);
  impl->widthMmAtom = impl->intern("WIDTH_MM", true);
  impl->heightMmAtom = impl->intern("HEIGHT_MM", true);
  return std::make_shared<X11DisplayBackend>(std::move(impl));
}

}  // namespace pivra::x11
