#pragma once
// Plain X clients for capture tests: one solid-coloured window at a given place, mapped and
// painted before the constructor returns; and one without a background that its client paints
// only when exposed, and late.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

namespace pivra::test {

// Polls `done` until it holds or 20 s have passed (moments when the machine is calm; seconds
// when it is loaded).
template <typename F>
bool waitUntil(F&& done) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the server shows `window`.
inline bool waitUntilViewable(xcb_connection_t* c, xcb_window_t window) {
  return waitUntil([&] {
    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
  });
}

class X11TestWindow {
 public:
  X11TestWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    const uint32_t values[] = {rgb, 1};
    create(x, y, w, h, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  }
  ~X11TestWindow() {
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return c_ && !xcb_connection_has_error(c_) && id_; }
  uint32_t id() const { return id_; }
  xcb_connection_t* connection() const { return c_; }
  void setColour(uint32_t rgb) {
    xcb_change_window_attributes(c_, id_, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, id_, 0, 0, 0, 0);
    sync();
  }
  void move(int16_t x, int16_t y) {
    const uint32_t v[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
    sync();
  }
  void warpPointer(int16_t x, int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
  }
  void unmap() {
    xcb_unmap_window(c_, id_);
    sync();
  }
  void map() {
    xcb_map_window(c_, id_);
    sync();
  }
  // Destroyed by its client, which stays connected.
  void destroy() {
    xcb_destroy_window(c_, id_);
    sync();
  }
  void resize(uint16_t w, uint16_t h) {
    const uint32_t v[] = {w, h};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }
  void raise() {
    const uint32_t v[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_STACK_MODE, v);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 protected:
  // A window without a background (the server paints nothing in it) whose client gets `events`.
  X11TestWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, std::nullopt_t, uint32_t events) {
    const uint32_t values[] = {1, events};
    create(x, y, w, h, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  }

 private:
  void create(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t mask, const uint32_t* values) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    id_ = xcb_generate_id(c_);
    // override_redirect: placed where asked even if a window manager runs.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      mask, values);
    xcb_map_window(c_, id_);
    xcb_flush(c_);
    waitUntilViewable(c_, id_);
    xcb_clear_area(c_, 0, id_, 0, 0, 0, 0);
    sync();
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t id_ = 0;
};

// A window without a background, as most applications' are: the server paints nothing in it,
// and its client fills it with `rgb` only `delay` after an exposure (the last of a burst), as
// an application that draws when asked, and not at once. A negative delay: it never draws.
class X11LateWindow : public X11TestWindow {
 public:
  X11LateWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb, std::chrono::milliseconds delay)
      : X11TestWindow(x, y, w, h, std::nullopt, XCB_EVENT_MASK_EXPOSURE), rgb_(rgb), delay_(delay) {
    if (!ok()) return;
    gc_ = xcb_generate_id(connection());
    xcb_create_gc(connection(), gc_, id(), XCB_GC_FOREGROUND, &rgb_);
    // (Its first exposure waits on the connection meanwhile.)
    thread_ = std::thread([this] { drawWhenExposed(); });
  }
  ~X11LateWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Exposures painted so far.
  int paints() const { return paints_; }

 private:
  void drawWhenExposed() {
    xcb_connection_t* c = connection();
    std::optional<std::chrono::steady_clock::time_point> exposed;
    while (!stop_ && !xcb_connection_has_error(c)) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7F) == XCB_EXPOSE) exposed = std::chrono::steady_clock::now();
        std::free(ev);
      }
      if (exposed && delay_.count() >= 0 && std::chrono::steady_clock::now() - *exposed >= delay_) {
        exposed.reset();
        // Its own size: the server's damage reports lose a rectangle reaching past 32767 on the screen.
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id()), nullptr);
        if (!g) return;
        const xcb_rectangle_t all{0, 0, g->width, g->height};
        std::free(g);
        xcb_poly_fill_rectangle(c, id(), gc_, 1, &all);
        sync();
        ++paints_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  xcb_gcontext_t gc_ = 0;
  uint32_t rgb_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::atomic<int> paints_{0};
  std::thread thread_;
};

}  // namespace pivra::test
