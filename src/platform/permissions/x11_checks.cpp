// The X server's answers: the XTEST extension, and the root window's picture.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

#include "platform/log/log.h"
#include "platform/permissions/permissions.h"

namespace pivra::permissions {

namespace {

struct Connection {
  xcb_connection_t* c = nullptr;
  int screen = 0;
  explicit Connection(const std::string& display) {
    c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    // xcb_connect reports failure through an error state rather than null, and even a failed
    // connection must be disconnected to free it. Afterwards a null `c` is the one sign of
    // failure.
    if (c && xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
    }
  }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  // Needs a non-null `c`. Display ":0.1" sets `screen` to 1, so one step reaches the second root;
  // null if the server has fewer screens.
  xcb_screen_t* rootScreen() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
  }
};

std::string displayName(const std::string& display) {
  if (!display.empty()) return display;
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

}  // namespace

bool xtestPresent(const std::string& display) {
  Connection x(display);
  if (!x.c) {
    LOG_INFO("no X server at \"{}\": input events cannot be posted", displayName(display));
    return false;
  }
  // The reply belongs to the connection's cache, so it must not be freed here, nor used once `x`
  // is gone.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.c, &xcb_test_id);
  const bool present = ext && ext->present;
  if (!present) LOG_INFO("the X server offers no XTEST extension: input events cannot be posted");
  return present;
}

std::optional<WindowList> rootWindowList(const std::string& display) {
  Connection x(display);
  if (!x.c) {
    LOG_INFO("no X server at \"{}\": no window list", displayName(display));
    return std::nullopt;
  }
  xcb_screen_t* s = x.rootScreen();
  if (!s) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  // One pixel is enough to learn whether the server allows reading the root window.
  auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, 1, 1, ~0u);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(xcb_get_image_reply(x.c, cookie, &err), &std::free);
  WindowEntry root;
  if (reply) {
    root.name = displayName(display);
  } else {
    // -1 means there was neither a reply nor an X error, as when the connection breaks.
    LOG_INFO("the X server refuses the root window's picture (error {})", err ? int(err->error_code) : -1);
  }
  std::free(err);
  // A refusal still yields one entry, without a name, so everyWindowNamed() returns false.
  return WindowList{root};
}

}  // namespace pivra::permissions
