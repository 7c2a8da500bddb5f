#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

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
    const xcb_query_extension_reply_t* fx = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (fx && fx->present) {
      auto r = Reply<xcb_xfixes_query_version_reply_t>(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
      xfixes_ = r && r->major_version >= 1;
    }
    LOG_INFO("X11 capture: MIT-SHM {}, Composite {}, XFIXES {}", shm_, composite_, xfixes_);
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
    xcb_generic_error_t* selErr = xcb_request_check(c_, sel);
    xcb_generic_error_t* redErr = xcb_request_check(c_, red);
    if (selErr || redErr) {
      const bool redirected = !redErr;
      LOG_WARN("X11 capture: window {} cannot be redirected (X error {}); it is grabbed from the screen", window,
               redErr ? redErr->error_code : selErr->error_code);
      std::free(selErr);
      std::free(redErr);
      if (redirected) xcb_composite_unredirect_window(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      const uint32_t none = 0;
      xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &none);
      xcb_flush(c_);
      return;
    }
    held_ = window;
    LOG_INFO("X11 capture: window {} redirected for its cast", window);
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
    handleEventsLocked();
    auto place = windowPlace(held_);
    // A window destroyed just now: its DestroyNotify came before the failed reply.
    if (!place) handleEventsLocked();
    return place;
  }

  std::optional<GrabbedImage> grabHeldLocked() {
    auto place = heldPlaceLocked();
    if (!place) return std::nullopt;
    // The server gives a redirected window a new pixmap whenever it is mapped or resized; the
    // name we hold keeps the old one, which no longer changes. A resize seen only here (its
    // event not read yet) is caught by the size.
    if (heldPixmap_ && (heldSize_.width != place->width || heldSize_.height != place->height)) dropPixmapLocked();
    if (!heldPixmap_ && !nameHeldPixmapLocked()) return std::nullopt;
    auto img = grabDrawable(heldPixmap_, {0, 0, heldSize_.width, heldSize_.height});
    if (!img) dropPixmapLocked();
    return img;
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

  // Events of the held window (the only ones this connection asks for), and the errors of
  // requests whose answer nobody waited for.
  void handleEventsLocked() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      switch (ev->response_type & 0x7F) {
        case XCB_UNMAP_NOTIFY:
          // Mapped again, it gets a new pixmap.
          if (reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window == held_) dropPixmapLocked();
          break;
        case XCB_CONFIGURE_NOTIFY: {
          auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
          const uint32_t w = e->width + 2u * e->border_width, h = e->height + 2u * e->border_width;
          if (e->window == held_ && (w != heldSize_.width || h != heldSize_.height)) dropPixmapLocked();
          break;
        }
        case XCB_DESTROY_NOTIFY:
          // Its redirection ended with it; the pixmap we named lives on until freed.
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == held_) {
            LOG_INFO("X11 capture: the cast window {} is gone", held_);
            dropPixmapLocked();
            held_ = 0;
          }
          break;
        default:
          break;
      }
      std::free(ev);
    }
  }

  // The held window back as it was: drawn straight to the screen, its events no longer asked for.
  void letGoLocked() {
    if (!held_) return;
    handleEventsLocked();
    dropPixmapLocked();
    if (held_ && !xcb_connection_has_error(c_)) {
      xcb_void_cookie_t un = xcb_composite_unredirect_window_checked(c_, held_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      const uint32_t none = 0;
      xcb_void_cookie_t sel = xcb_change_window_attributes_checked(c_, held_, XCB_CW_EVENT_MASK, &none);
      // Errors: the window went meanwhile, and with it its redirection.
      std::free(xcb_request_check(c_, un));
      std::free(xcb_request_check(c_, sel));
      LOG_INFO("X11 capture: window {} let go", held_);
    }
    held_ = 0;
    handleEventsLocked();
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

  // The window's outer rectangle (border included) in root coordinates, when it is viewable.
  std::optional<GrabRect> windowPlace(uint32_t window) {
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
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  return std::make_shared<X11ScreenGrabber>(c, screen->root);
}

}  // namespace pivra::x11
