/*
 * Opens windows on the X display named by DISPLAY over a connection of its own and sets their
 * properties from a plain description. Requests are queued, so the calls that create windows or
 * change the root's list end with a round trip; code reading through another connection then finds
 * the result already in place. Windows and the root list last until the client is destroyed, so it
 * has to outlive the checks made on them.
 */
#pragma once
// A small X client for tests: top-level windows with the properties an application sets
// (WM_CLASS, _NET_WM_NAME, _NET_WM_PID, ...), a plain fill and a few coloured bars, and the
// root's _NET_CLIENT_LIST_STACKING that a window manager would keep (Xvfb runs none).
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pivra::test {

// An unset optional leaves its property off the window altogether, which is not the same as
// setting it empty.
struct TestWindowSpec {
  int16_t x = 0, y = 0;
  uint16_t width = 200, height = 150;
  std::string wmClassInstance = "sample";
  std::string wmClass = "Sample";  // empty: no WM_CLASS
  std::optional<std::string> netWmName;
  std::optional<std::string> wmName;  // Latin-1
  std::optional<uint32_t> pid;
  std::optional<std::string> clientMachine;
  std::optional<std::string> windowType;  // e.g. "_NET_WM_WINDOW_TYPE_DOCK"
  uint32_t fill = 0x3366cc;               // 0xRRGGBB
  bool map = true;
  bool overrideRedirect = false;
};

// Apart from ok() and connection(), the members need a working connection, so check ok() first.
class XcbTestClient {
 public:
  XcbTestClient() {
    c_ = xcb_connect(nullptr, nullptr);
    // A failed xcb_connect still returns an object to release; the null left in c_ is what ok()
    // and the destructor go by.
    if (!c_ || xcb_connection_has_error(c_)) {
      if (c_) xcb_disconnect(c_);
      c_ = nullptr;
      return;
    }
    // Points into the connection's own setup data, so it is valid only until the disconnect.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XcbTestClient() {
    if (!c_) return;
    // A root property belongs to no client and would outlast this connection, leaving later
    // readers a list of destroyed windows.
    if (setStacking_) xcb_delete_property(c_, screen_->root, atom("_NET_CLIENT_LIST_STACKING"));
    for (xcb_window_t w : windows_) xcb_destroy_window(c_, w);
    sync();
    xcb_disconnect(c_);
  }
  bool ok() const { return c_ != nullptr; }
  xcb_connection_t* connection() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }

  // The length comes from size(), so NUL bytes inside the value are kept.
  void setString(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& bytes) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<uint32_t>(bytes.size()), bytes.data());
  }

  xcb_window_t createWindow(const TestWindowSpec& s) {
    xcb_window_t w = xcb_generate_id(c_);
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
    // Values must follow the order of the mask bits, lowest first: back pixel, then
    // override-redirect.
    const uint32_t values[] = {s.fill, s.overrideRedirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, s.x, s.y, s.width, s.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    if (!s.wmClass.empty()) {
      // Both parts end in a NUL, added as a char because a "\0" literal would append nothing: the
      // defaults give 14 bytes.
      std::string cls = s.wmClassInstance + '\0' + s.wmClass + '\0';
      setString(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, cls);
    }
    if (s.netWmName) setString(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *s.netWmName);
    if (s.wmName) setString(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *s.wmName);
    if (s.pid) xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*s.pid);
    if (s.clientMachine) setString(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, *s.clientMachine);
    if (s.windowType) {
      xcb_atom_t t = atom(*s.windowType);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
    }
    if (s.map) xcb_map_window(c_, w);
    windows_.push_back(w);
    sync();
    // Drawing on an unmapped window is lost, so the bars wait for the map.
    if (s.map) paintBars(w, s.width, s.height);
    return w;
  }

  // What a window manager does: the managed windows, bottom to top.
  void setClientListStacking(const std::vector<xcb_window_t>& bottomToTop) {
    // Replaces the whole list; the length counts 32-bit items, not bytes.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                        32, static_cast<uint32_t>(bottomToTop.size()), bottomToTop.data());
    setStacking_ = true;
    sync();
  }
  void removeClientListStacking() {
    xcb_delete_property(c_, screen_->root, atom("_NET_CLIENT_LIST_STACKING"));
    setStacking_ = false;
    sync();
  }

  // The reply comes only after the server has handled every earlier request on this connection.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  // Three bars over the fill, so thumbnails show something and a picture's size is visible.
  void paintBars(xcb_window_t w, uint16_t width, uint16_t height) {
    xcb_gcontext_t gc = xcb_generate_id(c_);
    const uint32_t colours[] = {0xffffff, 0xe0a030, 0x202020};
    xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, &colours[0]);
    for (int i = 0; i < 3; ++i) {
      xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &colours[i]);
      // For 200 x 150 the bars start at x 25 and y 25, 62 and 100, are 150, 117 and 84 wide and 18
      // high.
      xcb_rectangle_t r{static_cast<int16_t>(width / 8), static_cast<int16_t>(height / 6 + i * height / 4),
                        static_cast<uint16_t>(width * 3 / 4 - i * width / 6), static_cast<uint16_t>(height / 8)};
      xcb_poly_fill_rectangle(c_, w, gc, 1, &r);
    }
    xcb_free_gc(c_, gc);
    sync();
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_window_t> windows_;
  bool setStacking_ = false;
};

}  // namespace pivra::test
