#pragma once
// A plain X client for capture tests: one solid-coloured window at a given place, mapped and
// painted before the constructor returns.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace pivra::test {

class X11TestWindow {
 public:
  X11TestWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    id_ = xcb_generate_id(c_);
    // override_redirect: placed where asked even if a window manager runs.
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, id_);
    xcb_flush(c_);
    // Mapped in moments when the machine is calm; seconds when it is loaded.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id_), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (viewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    xcb_clear_area(c_, 0, id_, 0, 0, 0, 0);
    sync();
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

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t id_ = 0;
};

}  // namespace pivra::test
