#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/x11/capture/screen_grabber.h"

namespace pivra::x11 {

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// How long a held window's picture waits for its application to draw the parts that its new
// pixmap got from the screen (or never got); then it goes out with those parts blank, so a
// window whose application does not redraw still casts.
constexpr std::chrono::milliseconds kUndrawnWait{500};
// Windows inside a held window asked to redraw at most (toolkits with a window per widget).
constexpr size_t kMostRedrawn = 4096;
// How long a thumbnail waits for its application to draw the parts of its window that the
// screen does not show.
constexpr std::chrono::milliseconds kThumbnailWait{330};

// The pixels of a held window's pixmap that nobody has drawn since the server made it: they
// hold what the screen showed there (the window over it, say) or nothing meaningful.
class UndrawnParts {
 public:
  // All of a pixmap of `size` is undrawn.
  void reset(GrabSize size) {
    size_ = size;
    mask_.assign(static_cast<size_t>(size.width) * size.height, 1);
    rows_.assign(size.height, size.width);
    count_ = static_cast<size_t>(size.width) * size.height;
  }
  // Of a pixmap of `size`, only the rectangles `parts` (cut to it) are undrawn.
  void resetTo(GrabSize size, const std::vector<GrabRect>& parts) {
    size_ = size;
    mask_.assign(static_cast<size_t>(size.width) * size.height, 0);
    rows_.assign(size.height, 0);
    count_ = 0;
    for (const GrabRect& r : parts) {
      const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
      const int64_t x1 = std::min<int64_t>(int64_t{r.x} + r.width, size.width);
      const int64_t y1 = std::min<int64_t>(int64_t{r.y} + r.height, size.height);
      for (int64_t row = y0; row < y1 && x0 < x1; ++row) {
        uint8_t* m = mask_.data() + static_cast<size_t>(row) * size.width;
        const auto n = static_cast<uint32_t>(std::count(m + x0, m + x1, uint8_t{0}));
        std::memset(m + x0, 1, static_cast<size_t>(x1 - x0));
        rows_[static_cast<size_t>(row)] += n;
        count_ += n;
      }
    }
  }
  void forget() {
    size_ = {};
    mask_.clear();
    rows_.clear();
    count_ = 0;
  }
  bool empty() const { return count_ == 0; }
  GrabSize size() const { return size_; }

  // The rectangle (pixmap coordinates, cut to the pixmap) has been drawn.
  void drawn(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (count_ == 0) return;
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min<int64_t>(int64_t{x} + w, size_.width), y1 = std::min<int64_t>(int64_t{y} + h, size_.height);
    for (int32_t row = y0; row < y1 && x0 < x1; ++row) {
      if (rows_[row] == 0) continue;
      uint8_t* m = mask_.data() + static_cast<size_t>(row) * size_.width;
      const auto n = static_cast<uint32_t>(std::count(m + x0, m + x1, uint8_t{1}));
      std::memset(m + x0, 0, static_cast<size_t>(x1 - x0));
      rows_[row] -= n;
      count_ -= n;
    }
  }

  // The undrawn pixels of `img` (a grab of the whole pixmap) made black.
  void blank(const GrabbedImage& img) const {
    const uint32_t w = std::min<uint32_t>(size_.width, static_cast<uint32_t>(img.width));
    const uint32_t h = std::min<uint32_t>(size_.height, static_cast<uint32_t>(img.height));
    for (uint32_t row = 0; row < h; ++row) {
      if (rows_[row] == 0) continue;
      const uint8_t* m = mask_.data() + static_cast<size_t>(row) * size_.width;
      uint8_t* px = img.data + static_cast<size_t>(row) * img.stride;
      for (uint32_t x = 0; x < w; ++x)
        if (m[x]) std::memset(px + static_cast<size_t>(x) * 4, 0, 4);
    }
  }

 private:
  GrabSize size_;
  std::vector<uint8_t> mask_;   // 1: undrawn, one byte a pixel
  std::vector<uint32_t> rows_;  // undrawn pixels in each row
  size_t count_ = 0;
};

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  X11ScreenGrabber(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    // MIT-SHM spares a copy of every picture through the socket; without it (a remote
    // server) plain GetImage still works.
    if (auto r = Reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr))) {
      shm_ = true;
    }
    const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c_, &xcb_composite_id);
    if (comp && comp->present) {
      auto r = Reply<xcb_composite_query_version_reply_t>(
          xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 2), nullptr));
      composite_ = r && (r->major_version > 0 || r->minor_version >= 2);
    }
    const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c_, &xcb_damage_id);
    if (composite_ && dmg && dmg->present) {
      // Also required before the extension's other requests.
      auto r = Reply<xcb_damage_query_version_reply_t>(
          xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
      if (r && r->major_version >= 1) {
        damage_ = true;
        damageEvent_ = dmg->first_event + XCB_DAMAGE_NOTIFY;
      }
    }
    const xcb_query_extension_reply_t* fx = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (fx && fx->present) {
      auto r = Reply<xcb_xfixes_query_version_reply_t>(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
      xfixes_ = r && r->major_version >= 1;
    }
    LOG_INFO("X11 capture: MIT-SHM {}, Composite {}, DAMAGE {}, XFIXES {}", shm_, composite_, damage_, xfixes_);
  }

  ~X11ScreenGrabber() override {
    letGoLocked();
    releaseSegment();
    xcb_disconnect(c_);
  }

  std::optional<GrabSize> rootSize() override {
    std::lock_guard lock(m_);
    return rootSizeLocked();
  }

  std::optional<GrabbedImage> grabRootRect(const GrabRect& rect) override {
    std::lock_guard lock(m_);
    auto clipped = clippedToRootLocked(rect);
    if (!clipped) return std::nullopt;
    return grabDrawable(root_, *clipped);
  }

  std::optional<GrabbedImage> grabWindow(uint32_t window) override {
    std::lock_guard lock(m_);
    return grabWindowLocked(window);
  }

  std::optional<GrabbedImage> grabWindowLocked(uint32_t window) {
    if (window != 0 && window == held_) return grabHeldLocked();
    auto place = windowPlace(window);
    if (!place) return std::nullopt;
    auto img = withWindowPixmap<GrabbedImage>(
        window, [&](xcb_pixmap_t pixmap, uint16_t w, uint16_t h) { return grabDrawable(pixmap, {0, 0, w, h}); });
    if (img) return img;
    auto clipped = clippedToRootLocked(*place);
    if (!clipped) return std::nullopt;
    return grabDrawable(root_, *clipped);
  }

  std::optional<GrabbedImage> grabWindowAsDrawn(uint32_t window) override {
    std::lock_guard lock(m_);
    if (window == 0 || held_ != 0 || !composite_ || !damage_ || xcb_connection_has_error(c_)) return grabWindowLocked(window);
    uint32_t border = 0;
    auto place = windowPlace(window, &border);
    if (!place) return std::nullopt;
    // Redirected by someone else (a compositing manager, a cast): its pixmap is its own.
    auto own = withWindowPixmap<GrabbedImage>(
        window, [&](xcb_pixmap_t pixmap, uint16_t w, uint16_t h) { return grabDrawable(pixmap, {0, 0, w, h}); });
    if (own) return own;
    const std::vector<GrabRect> hidden = hiddenPartsLocked(window, *place);
    if (hidden.empty()) return grabDrawable(root_, *place);
    return grabHiddenPartsDrawnLocked(window, *place, border, hidden);
  }

  std::optional<GrabSize> windowImageSize(uint32_t window) override {
    std::lock_guard lock(m_);
    if (window != 0 && window == held_) {
      auto place = heldPlaceLocked();
      if (!place) return std::nullopt;
      return GrabSize{place->width, place->height};
    }
    auto place = windowPlace(window);
    if (!place) return std::nullopt;
    auto size = withWindowPixmap<GrabSize>(window, [](xcb_pixmap_t, uint16_t w, uint16_t h) { return GrabSize{w, h}; });
    if (size) return size;
    auto clipped = clippedToRootLocked(*place);
    if (!clipped) return std::nullopt;
    return GrabSize{clipped->width, clipped->height};
  }

  WindowPresence windowPresence(uint32_t window) override {
    std::lock_guard lock(m_);
    if (window == 0 || xcb_connection_has_error(c_)) return WindowPresence::Shown;
    xcb_generic_error_t* err = nullptr;
    auto a = Reply<xcb_get_window_attributes_reply_t>(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), &err));
    if (err) {
      // BadWindow: destroyed. Any other error tells nothing of the window.
      const bool gone = err->error_code == XCB_WINDOW;
      std::free(err);
      return gone ? WindowPresence::Gone : WindowPresence::Shown;
    }
    if (!a) return WindowPresence::Shown;
    // Unmapped, or mapped under an unmapped ancestor (a window manager's frame when minimised).
    return a->map_state == XCB_MAP_STATE_VIEWABLE ? WindowPresence::Shown : WindowPresence::Hidden;
  }

  void holdWindow(uint32_t window) override {
    std::lock_guard lock(m_);
    if (window == held_) return;
    letGoLocked();
    if (window == 0 || !composite_ || xcb_connection_has_error(c_)) return;
    // Its structure events tell us when the server gives it a new pixmap (resized, or unmapped
    // and mapped again) and when it is destroyed. Errors here mean the window is gone already.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_void_cookie_t sel = xcb_change_window_attributes_checked(c_, window, XCB_CW_EVENT_MASK, &mask);
    xcb_void_cookie_t red = xcb_composite_redirect_window_checked(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_damage_damage_t damage = 0;
    xcb_void_cookie_t dmg{};
    if (damage_) {
      damage = xcb_generate_id(c_);
      dmg = xcb_damage_create_checked(c_, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    }
    xcb_generic_error_t* selErr = xcb_request_check(c_, sel);
    xcb_generic_error_t* redErr = xcb_request_check(c_, red);
    xcb_generic_error_t* dmgErr = damage ? xcb_request_check(c_, dmg) : nullptr;
    if (selErr || redErr) {
      const bool redirected = !redErr;
      LOG_WARN("X11 capture: window {} cannot be redirected (X error {}); it is grabbed from the screen", window,
               redErr ? redErr->error_code : selErr->error_code);
      std::free(selErr);
      std::free(redErr);
      if (redirected) xcb_composite_unredirect_window(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      if (damage && !dmgErr) xcb_damage_destroy(c_, damage);
      std::free(dmgErr);
      const uint32_t none = 0;
      xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &none);
      xcb_flush(c_);
      return;
    }
    if (dmgErr) {
      LOG_WARN("X11 capture: no damage reports for window {} (X error {}); its pictures may show what covered it",
               window, dmgErr->error_code);
      std::free(dmgErr);
      damage = 0;
    }
    held_ = window;
    heldDamage_ = damage;
    LOG_INFO("X11 capture: window {} redirected for its cast", window);
    // Its new pixmap is a copy of what the screen showed there: where the window lay under
    // another, or its application had not yet redrawn what a window gone just now left on the
    // screen (its own, when this program hides for the cast), that is not the window's own;
    // beyond the screen's edge it holds nothing meaningful. Nothing of it counts until drawn.
    if (auto place = windowPlace(window, &heldBorder_)) {
      heldOuter_ = {place->width, place->height};
      newPixmapLocked(heldOuter_);
    }
    // Other windows' changes tell when the server may report damage that is no drawing.
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (heldDamage_) xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &rootMask);
    handleEventsLocked();
  }

  std::optional<CursorImage> cursorImage() override {
    std::lock_guard lock(m_);
    if (!xfixes_ || xcb_connection_has_error(c_)) return std::nullopt;
    auto r = Reply<xcb_xfixes_get_cursor_image_reply_t>(
        xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    if (!r) return std::nullopt;
    CursorImage ci;
    ci.x = r->x;
    ci.y = r->y;
    ci.width = r->width;
    ci.height = r->height;
    ci.xhot = r->xhot;
    ci.yhot = r->yhot;
    ci.serial = r->cursor_serial;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    if (px && n >= static_cast<int>(ci.width) * ci.height) ci.argb.assign(px, px + static_cast<size_t>(ci.width) * ci.height);
    else ci.width = ci.height = 0;
    return ci;
  }

 private:
  std::optional<GrabSize> rootSizeLocked() {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    auto g = Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
    if (!g) return std::nullopt;
    return GrabSize{g->width, g->height};
  }

  // `rect` cut to the root window's current size; nothing when no part of it is on screen.
  std::optional<GrabRect> clippedToRootLocked(const GrabRect& rect) {
    auto root = rootSizeLocked();
    if (!root) return std::nullopt;
    return clipToRoot(rect, *root);
  }

  // The held window's outer rectangle, after the events that came for it; nothing when it is
  // not viewable or gone (a destroyed window is let go).
  std::optional<GrabRect> heldPlaceLocked() {
    auto place = windowPlace(held_, &heldBorder_);
    // Every event sent before the answer is in: a resize or a destruction among them matches
    // what the answer says.
    handleEventsLocked();
    if (redrawAsked_) {
      // A window with a background is painted by the server at once: that is in after a
      // round trip.
      redrawAsked_ = false;
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
      handleEventsLocked();
    }
    if (!held_) return std::nullopt;
    return place;
  }

  std::optional<GrabbedImage> grabHeldLocked() {
    auto place = heldPlaceLocked();
    if (!place) return std::nullopt;
    // The server gives a redirected window a new pixmap whenever it is mapped or resized; the
    // name we hold keeps the old one, which no longer changes.
    const GrabSize size{place->width, place->height};
    if (heldPixmap_ && heldSize_ != size) newPixmapLocked(size);
    heldOuter_ = size;
    if (!heldPixmap_) {
      if (!nameHeldPixmapLocked()) return std::nullopt;
      // A pixmap of a size we did not know (the window was not shown when it was held).
      if (heldDamage_ && undrawn_.size() != heldSize_) expectRedrawLocked(heldSize_);
    }
    sendFenceLocked();
    const bool wait = heldDamage_ && !undrawn_.empty();
    if (wait && std::chrono::steady_clock::now() - undrawnSince_ < kUndrawnWait) return std::nullopt;
    auto img = grabDrawable(heldPixmap_, {0, 0, heldSize_.width, heldSize_.height});
    if (!img) {
      dropPixmapLocked();
      return img;
    }
    if (wait) {
      if (!blanking_) {
        LOG_INFO("X11 capture: window {} has not drawn all of itself in {} ms; its undrawn parts go out blank", held_,
                 kUndrawnWait.count());
        blanking_ = true;
      }
      undrawn_.blank(*img);
    }
    return img;
  }

  // The parts of the held window's pixmap that nobody drew since the server made it are
  // undrawn; the time they wait for its application runs from the first of them.
  void markUndrawnLocked(GrabSize size) {
    if (undrawn_.empty()) undrawnSince_ = std::chrono::steady_clock::now();
    undrawn_.reset(size);
  }

  // The server gives the held window a new pixmap of `size` now: none of it is the window's
  // own drawing. The damage the server reports for it (the parts the screen shows at a
  // mapping, the contents kept at a resize) came before our request for a redraw, and does
  // not count; the application's redraw does.
  void newPixmapLocked(GrabSize size) {
    dropPixmapLocked();
    if (heldDamage_) expectRedrawLocked(size);
  }

  // The request for a redraw goes out once the events at hand are handled; the damage
  // reported before it does not count.
  void expectRedrawLocked(GrabSize size) {
    markUndrawnLocked(size);
    fencePending_ = true;
  }

  // An exposure of the whole window, and of each window inside it, asks its application to
  // draw it all. On a window without a background (those whose pixmaps hold copies of the
  // screen) clearing leaves the contents as they are; one with a background is painted by the
  // server at once. Returns the first request's sequence number.
  uint32_t askRedrawLocked() {
    const uint32_t first = xcb_clear_area(c_, 1, held_, 0, 0, 0, 0).sequence;
    // (An input-only window among them refuses; the error is dropped with the others.)
    std::vector<xcb_window_t> level{held_};
    size_t asked = 1;
    while (!level.empty() && asked < kMostRedrawn) {
      std::vector<xcb_query_tree_cookie_t> cookies;
      for (xcb_window_t w : level) cookies.push_back(xcb_query_tree(c_, w));
      level.clear();
      for (auto ck : cookies) {
        auto tree = Reply<xcb_query_tree_reply_t>(xcb_query_tree_reply(c_, ck, nullptr));
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()) && asked < kMostRedrawn; ++i, ++asked) {
          xcb_clear_area(c_, 1, children[i], 0, 0, 0, 0);
          level.push_back(children[i]);
        }
      }
    }
    return first;
  }

  bool nameHeldPixmapLocked() {
    xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_void_cookie_t ck = xcb_composite_name_window_pixmap_checked(c_, held_, pixmap);
    if (xcb_generic_error_t* err = xcb_request_check(c_, ck)) {
      std::free(err);
      return false;
    }
    auto g = Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, pixmap), nullptr));
    if (!g || g->width == 0 || g->height == 0) {
      xcb_free_pixmap(c_, pixmap);
      return false;
    }
    heldPixmap_ = pixmap;
    heldSize_ = GrabSize{g->width, g->height};
    return true;
  }

  void dropPixmapLocked() {
    if (heldPixmap_ && !xcb_connection_has_error(c_)) xcb_free_pixmap(c_, heldPixmap_);
    heldPixmap_ = 0;
    heldSize_ = {};
  }

  // Events of the held window and of the root's children (the only ones this connection asks
  // for), and the errors of requests whose answer nobody waited for.
  void handleEventsLocked() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      const uint8_t type = ev->response_type & 0x7F;
      if (heldDamage_ && type == damageEvent_) {
        auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
        // The server's sequence number tells which of our requests it had handled when it sent
        // the report: only those after our last request for a redraw are drawing.
        if (e->damage == heldDamage_ && !fencePending_ && static_cast<int32_t>(ev->full_sequence - drawnFrom_) >= 0) {
          const bool wasUndrawn = !undrawn_.empty();
          const auto b = static_cast<int32_t>(heldBorder_);
          undrawn_.drawn(e->area.x + b, e->area.y + b, e->area.width, e->area.height);
          if (wasUndrawn && undrawn_.empty()) blanking_ = false;
        }
        std::free(ev);
        continue;
      }
      // The window an event is about, and the one it was sent for (the held window's own, or
      // the root's for its children).
      xcb_window_t about = 0, to = 0;
      switch (type) {
        case XCB_UNMAP_NOTIFY: {
          auto* e = reinterpret_cast<xcb_unmap_notify_event_t*>(ev);
          about = e->window;
          to = e->event;
          // Mapped again, it gets a new pixmap.
          if (to == held_ && about == held_) dropPixmapLocked();
          break;
        }
        case XCB_MAP_NOTIFY: {
          auto* e = reinterpret_cast<xcb_map_notify_event_t*>(ev);
          about = e->window;
          to = e->event;
          if (to == held_ && about == held_) newPixmapLocked(heldOuter_);
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
          about = e->window;
          to = e->event;
          if (to != held_ || about != held_) break;
          heldBorder_ = e->border_width;
          const GrabSize size{e->width + 2u * e->border_width, e->height + 2u * e->border_width};
          if (size != heldOuter_) newPixmapLocked(size);
          heldOuter_ = size;
          break;
        }
        case XCB_DESTROY_NOTIFY: {
          auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
          about = e->window;
          to = e->event;
          // Its redirection and damage object ended with it; the pixmap we named lives on until freed.
          if (to == held_ && about == held_) {
            LOG_INFO("X11 capture: the cast window {} is gone", held_);
            dropPixmapLocked();
            forgetDamageLocked();
            held_ = 0;
            const uint32_t none = 0;
            xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &none);
          }
          break;
        }
        case XCB_REPARENT_NOTIFY:
          to = reinterpret_cast<xcb_reparent_notify_event_t*>(ev)->event;
          break;
        case XCB_GRAVITY_NOTIFY:
          to = reinterpret_cast<xcb_gravity_notify_event_t*>(ev)->event;
          break;
        case XCB_CIRCULATE_NOTIFY:
          to = reinterpret_cast<xcb_circulate_notify_event_t*>(ev)->event;
          break;
        default:
          break;
      }
      // A window on the screen changed: where it uncovered the held window, the server reports
      // damage that is no drawing (the pixmap still holds what it held). While parts are
      // undrawn, only drawing after a new request for a redraw counts.
      if (to == root_ && to != 0 && heldDamage_ && !undrawn_.empty()) fencePending_ = true;
      std::free(ev);
    }
    sendFenceLocked();
  }

  void sendFenceLocked() {
    if (fencePending_ && held_ && heldDamage_) {
      drawnFrom_ = askRedrawLocked();
      redrawAsked_ = true;
    }
    fencePending_ = false;
  }

  void forgetDamageLocked() {
    heldDamage_ = 0;
    fencePending_ = false;
    redrawAsked_ = false;
    heldOuter_ = {};
    undrawn_.forget();
    blanking_ = false;
  }

  // The held window back as it was: drawn straight to the screen, its events no longer asked for.
  void letGoLocked() {
    if (!held_) return;
    // No more requests for a redraw.
    const xcb_damage_damage_t damage = heldDamage_;
    forgetDamageLocked();
    handleEventsLocked();
    dropPixmapLocked();
    const uint32_t none = 0;
    if (held_ && !xcb_connection_has_error(c_)) {
      if (damage) xcb_damage_destroy(c_, damage);
      xcb_void_cookie_t un = xcb_composite_unredirect_window_checked(c_, held_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      xcb_void_cookie_t sel = xcb_change_window_attributes_checked(c_, held_, XCB_CW_EVENT_MASK, &none);
      // Errors: the window went meanwhile, and with it its redirection.
      std::free(xcb_request_check(c_, un));
      std::free(xcb_request_check(c_, sel));
      LOG_INFO("X11 capture: window {} let go", held_);
    }
    if (!xcb_connection_has_error(c_)) xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &none);
    held_ = 0;
    handleEventsLocked();
  }

  // The parts of `window` (at `place`, root coordinates) that the screen does not show, in
  // the window's outer coordinates: beyond the root's edges, and under the viewable windows
  // stacked above its top-level window (as rectangles: a shaped window counts whole).
  std::vector<GrabRect> hiddenPartsLocked(uint32_t window, const GrabRect& place) {
    std::vector<GrabRect> hidden;
    auto root = rootSizeLocked();
    if (!root) return hidden;
    const int64_t px1 = int64_t{place.x} + place.width, py1 = int64_t{place.y} + place.height;
    auto add = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
      x0 = std::max<int64_t>(x0, place.x), y0 = std::max<int64_t>(y0, place.y);
      x1 = std::min(x1, px1), y1 = std::min(y1, py1);
      if (x0 >= x1 || y0 >= y1) return;
      hidden.push_back({static_cast<int32_t>(x0 - place.x), static_cast<int32_t>(y0 - place.y),
                        static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)});
    };
    constexpr int64_t kFar = int64_t{1} << 20;
    add(-kFar, -kFar, 0, kFar);                   // left of the root
    add(root->width, -kFar, kFar, kFar);          // right of it
    add(0, -kFar, root->width, 0);                // above
    add(0, root->height, root->width, kFar);      // below
    // Its top-level window: the root's child it lies in (a window manager's frame, say).
    xcb_window_t top = window;
    for (int depth = 0; depth < 64; ++depth) {
      auto tree = Reply<xcb_query_tree_reply_t>(xcb_query_tree_reply(c_, xcb_query_tree(c_, top), nullptr));
      if (!tree) return hidden;
      if (tree->parent == root_ || tree->parent == XCB_WINDOW_NONE) break;
      top = tree->parent;
    }
    auto stack = Reply<xcb_query_tree_reply_t>(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!stack) return hidden;
    const xcb_window_t* children = xcb_query_tree_children(stack.get());
    const int n = xcb_query_tree_children_length(stack.get());
    int i = 0;
    while (i < n && children[i] != top) ++i;
    // Bottom to top: those after it are above it.
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> above;
    for (int j = i + 1; j < n; ++j)
      above.emplace_back(xcb_get_window_attributes(c_, children[j]), xcb_get_geometry(c_, children[j]));
    for (auto& [ac, gc] : above) {
      auto a = Reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes_reply(c_, ac, nullptr));
      auto g = Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c_, gc, nullptr));
      if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
      const int64_t b = g->border_width;
      add(g->x, g->y, g->x + g->width + 2 * b, g->y + g->height + 2 * b);
    }
    return hidden;
  }

  // Exposures of the `hidden` parts (outer coordinates) of `window` and of the windows inside
  // it ask its application to draw them; a window with a background gets it painted there at
  // once. Returns the first request's sequence number.
  uint32_t askRedrawOfLocked(xcb_window_t window, uint32_t border, const std::vector<GrabRect>& hidden) {
    uint32_t first = 0;
    bool any = false;
    // Each window with its offset inside `window`'s outer rectangle.
    std::vector<std::tuple<xcb_window_t, int32_t, int32_t>> level{{window, static_cast<int32_t>(border), static_cast<int32_t>(border)}};
    size_t asked = 0;
    while (!level.empty() && asked < kMostRedrawn) {
      std::vector<std::tuple<xcb_window_t, int32_t, int32_t>> next;
      std::vector<std::tuple<xcb_query_tree_cookie_t, int32_t, int32_t>> trees;
      for (auto [w, ox, oy] : level) {
        for (const GrabRect& r : hidden) {
          const int32_t x = r.x - ox, y = r.y - oy;
          // Cut at the window's origin: a negative offset would ask for nothing there.
          const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
          const int64_t w1 = int64_t{x} + r.width - x0, h1 = int64_t{y} + r.height - y0;
          if (w1 <= 0 || h1 <= 0 || x0 > 32767 || y0 > 32767) continue;
          const uint32_t seq = xcb_clear_area(c_, 1, w, static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                                              static_cast<uint16_t>(std::min<int64_t>(w1, 65535)),
                                              static_cast<uint16_t>(std::min<int64_t>(h1, 65535)))
                                   .sequence;
          if (!any) first = seq, any = true;
        }
        ++asked;
        trees.emplace_back(xcb_query_tree(c_, w), ox, oy);
      }
      std::vector<std::tuple<xcb_window_t, xcb_get_geometry_cookie_t, int32_t, int32_t>> geometries;
      for (auto& [ck, ox, oy] : trees) {
        auto tree = Reply<xcb_query_tree_reply_t>(xcb_query_tree_reply(c_, ck, nullptr));
        if (!tree) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k)
          geometries.emplace_back(kids[k], xcb_get_geometry(c_, kids[k]), ox, oy);
      }
      for (auto& [kid, gc, ox, oy] : geometries) {
        auto g = Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c_, gc, nullptr));
        if (!g) continue;
        next.emplace_back(kid, ox + g->x + g->border_width, oy + g->y + g->border_width);
      }
      level = std::move(next);
    }
    if (!any) {
      const xcb_get_input_focus_cookie_t ck = xcb_get_input_focus(c_);
      xcb_discard_reply(c_, ck.sequence);
      first = ck.sequence;
    }
    return first;
  }

  // The window redirected for a moment: its pixmap, where the screen shows it, holds the
  // screen's pixels, its own; the `hidden` parts count once its application has drawn them
  // after our request, or go out black after kThumbnailWait.
  std::optional<GrabbedImage> grabHiddenPartsDrawnLocked(xcb_window_t window, const GrabRect& place, uint32_t border,
                                                          const std::vector<GrabRect>& hidden) {
    xcb_void_cookie_t red = xcb_composite_redirect_window_checked(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const xcb_damage_damage_t damage = xcb_generate_id(c_);
    xcb_void_cookie_t dmg = xcb_damage_create_checked(c_, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    // Other windows' changes: where one uncovers the window, the server reports damage that is
    // no drawing; the request for a redraw goes out again.
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &rootMask);
    xcb_generic_error_t* redErr = xcb_request_check(c_, red);
    xcb_generic_error_t* dmgErr = xcb_request_check(c_, dmg);
    auto letGo = [&] {
      const uint32_t none = 0;
      xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &none);
      if (!dmgErr) xcb_damage_destroy(c_, damage);
      if (!redErr) std::free(xcb_request_check(c_, xcb_composite_unredirect_window_checked(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) std::free(ev);
      std::free(redErr);
      std::free(dmgErr);
    };
    if (redErr || dmgErr) {
      letGo();
      auto clipped = clippedToRootLocked(place);
      if (!clipped) return std::nullopt;
      return grabDrawable(root_, *clipped);
    }
    UndrawnParts undrawn;
    undrawn.resetTo({place.width, place.height}, hidden);
    const auto started = std::chrono::steady_clock::now();
    uint32_t drawnFrom = askRedrawOfLocked(window, border, hidden);
    xcb_flush(c_);
    bool gone = false;
    while (!undrawn.empty() && !gone && !xcb_connection_has_error(c_)) {
      const auto left = kThumbnailWait - (std::chrono::steady_clock::now() - started);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
      bool refence = false;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const uint8_t type = ev->response_type & 0x7F;
        if (type == damageEvent_) {
          auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
          if (e->damage == damage && static_cast<int32_t>(ev->full_sequence - drawnFrom) >= 0) {
            const auto b = static_cast<int32_t>(border);
            undrawn.drawn(e->area.x + b, e->area.y + b, e->area.width, e->area.height);
          }
        } else if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window) {
          gone = true;
        } else if (type == XCB_UNMAP_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY ||
                   type == XCB_CIRCULATE_NOTIFY || type == XCB_GRAVITY_NOTIFY || type == XCB_REPARENT_NOTIFY) {
          refence = true;
        }
        std::free(ev);
      }
      if (refence && !gone) {
        drawnFrom = askRedrawOfLocked(window, border, hidden);
        xcb_flush(c_);
      }
    }
    std::optional<GrabbedImage> img;
    if (!gone) {
      img = withWindowPixmap<GrabbedImage>(
          window, [&](xcb_pixmap_t pixmap, uint16_t w, uint16_t h) { return grabDrawable(pixmap, {0, 0, w, h}); });
      if (img && !undrawn.empty()) {
        LOG_INFO("X11 capture: window {} did not draw its covered parts in {} ms; its thumbnail has them black", window,
                 kThumbnailWait.count());
        undrawn.blank(*img);
      }
    }
    letGo();
    return img;
  }

  // `use(pixmap, width, height)` on the window's own pixmap, which is freed afterwards. Only a
  // redirected window has one (the server refuses the others): nothing then, nor for an empty
  // pixmap or without Composite.
  template <typename R, typename F>
  std::optional<R> withWindowPixmap(uint32_t window, F&& use) {
    if (!composite_) return std::nullopt;
    xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_void_cookie_t ck = xcb_composite_name_window_pixmap_checked(c_, window, pixmap);
    if (xcb_generic_error_t* err = xcb_request_check(c_, ck)) {
      std::free(err);
      return std::nullopt;
    }
    auto g = Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, pixmap), nullptr));
    std::optional<R> out;
    if (g && g->width > 0 && g->height > 0) out = use(pixmap, g->width, g->height);
    xcb_free_pixmap(c_, pixmap);
    return out;
  }

  // The window's outer rectangle (border included) in root coordinates, when it is viewable;
  // its border's width into `border`.
  std::optional<GrabRect> windowPlace(uint32_t window, uint32_t* border = nullptr) {
    if (window == 0 || xcb_connection_has_error(c_)) return std::nullopt;
    auto ac = xcb_get_window_attributes(c_, window);
    auto gc = xcb_get_geometry(c_, window);
    auto tc = xcb_translate_coordinates(c_, window, root_, 0, 0);
    auto a = Reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes_reply(c_, ac, nullptr));
    auto g = Reply<xcb_get_geometry_reply_t>(xcb_get_geometry_reply(c_, gc, nullptr));
    auto t = Reply<xcb_translate_coordinates_reply_t>(xcb_translate_coordinates_reply(c_, tc, nullptr));
    if (!a || !g || !t) return std::nullopt;
    if (a->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    const int32_t b = g->border_width;
    if (border) *border = g->border_width;
    return GrabRect{t->dst_x - b, t->dst_y - b, static_cast<uint32_t>(g->width + 2 * b),
                    static_cast<uint32_t>(g->height + 2 * b)};
  }

  bool ensureSegment(size_t bytes) {
    if (segBytes_ >= bytes && seg_) return true;
    releaseSegment();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c_);
    xcb_void_cookie_t ck = xcb_shm_attach_checked(c_, seg, id, 0);
    xcb_generic_error_t* err = xcb_request_check(c_, ck);
    // Marked for removal at once: it goes when both sides detach, also if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      shmdt(addr);
      LOG_WARN("X11 capture: the server refused the shared memory segment; using plain GetImage");
      shm_ = false;
      return false;
    }
    seg_ = seg;
    segAddr_ = static_cast<uint8_t*>(addr);
    segBytes_ = bytes;
    return true;
  }

  void releaseSegment() {
    if (seg_) {
      if (!xcb_connection_has_error(c_)) xcb_shm_detach(c_, seg_);
      seg_ = 0;
    }
    if (segAddr_) shmdt(segAddr_);
    segAddr_ = nullptr;
    segBytes_ = 0;
  }

  std::optional<GrabbedImage> grabDrawable(xcb_drawable_t d, const GrabRect& r) {
    if (r.width == 0 || r.height == 0 || r.width > 32767 || r.height > 32767) return std::nullopt;
    const size_t stride = static_cast<size_t>(r.width) * 4;
    const size_t bytes = stride * r.height;
    if (shm_ && ensureSegment(bytes)) {
      auto ck = xcb_shm_get_image(c_, d, static_cast<int16_t>(r.x), static_cast<int16_t>(r.y), static_cast<uint16_t>(r.width),
                                  static_cast<uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
      xcb_generic_error_t* err = nullptr;
      auto rep = Reply<xcb_shm_get_image_reply_t>(xcb_shm_get_image_reply(c_, ck, &err));
      if (err) std::free(err);
      if (!rep) return std::nullopt;
      if (rep->depth != 24 && rep->depth != 32) return std::nullopt;
      if (rep->size < bytes) return std::nullopt;
      return GrabbedImage{segAddr_, static_cast<int>(stride), static_cast<int>(r.width), static_cast<int>(r.height)};
    }
    auto ck = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                            static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), ~0u);
    xcb_generic_error_t* err = nullptr;
    auto rep = Reply<xcb_get_image_reply_t>(xcb_get_image_reply(c_, ck, &err));
    if (err) std::free(err);
    if (!rep || (rep->depth != 24 && rep->depth != 32)) return std::nullopt;
    const int len = xcb_get_image_data_length(rep.get());
    if (len < 0 || static_cast<size_t>(len) < bytes) return std::nullopt;
    plain_.assign(xcb_get_image_data(rep.get()), xcb_get_image_data(rep.get()) + bytes);
    return GrabbedImage{plain_.data(), static_cast<int>(stride), static_cast<int>(r.width), static_cast<int>(r.height)};
  }

  std::mutex m_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  bool shm_ = false;
  bool composite_ = false;
  bool xfixes_ = false;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* segAddr_ = nullptr;
  size_t segBytes_ = 0;
  std::vector<uint8_t> plain_;
  // The window held for a cast (redirected by us), and our name for its current pixmap.
  xcb_window_t held_ = 0;
  xcb_pixmap_t heldPixmap_ = 0;
  GrabSize heldSize_;
  // The window's outer size and border as its last event or geometry told.
  GrabSize heldOuter_;
  uint32_t heldBorder_ = 0;
  // Which parts of its pixmap the held window's application has drawn (DAMAGE): its damage
  // object, the first of our requests after which reports count, and the parts not drawn yet,
  // waiting since `undrawnSince_`; `blanking_` once they go out blank.
  bool damage_ = false;
  uint8_t damageEvent_ = 0;
  xcb_damage_damage_t heldDamage_ = 0;
  uint32_t drawnFrom_ = 0;
  UndrawnParts undrawn_;
  std::chrono::steady_clock::time_point undrawnSince_;
  bool blanking_ = false;
  bool redrawAsked_ = false;
  bool fencePending_ = false;
};

}  // namespace

ScreenGrabberPtr createX11ScreenGrabber(const char* displayName) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(displayName, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  const xcb_screen_t* screen = it.data;
  // Pictures are read as 4 bytes a pixel; other layouts (16-bit servers) are not handled.
  bool ok = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth && f.data->bits_per_pixel == 32) ok = true;
  }
  if (!ok || (screen->root_depth != 24 && screen->root_depth != 32)) {
    LOG_WARN("X11 capture: root depth {} is not 32 bits per pixel", screen->root_depth);
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_damage_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  return std::make_shared<X11ScreenGrabber>(c, screen->root);
}

}  // namespace pivra::x11
