// The window manager's part of bringing a window to the front, against openbox on the test's
// own X server: a minimised window comes back normal and active, with the server's time or a
// launcher's; and the launcher hears that a start another instance took over is complete.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>
#include <string>
#include <thread>

#include "home/x11_driver.h"
#include "platform/app/app.h"

namespace pivra::app {
namespace {

using namespace std::chrono_literals;
using test::waitFor;
using test::X11Driver;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// An ordinary client of the test's own: one mapped window with a name.
class Client {
 public:
  Client() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Client() { xcb_disconnect(c_); }
  xcb_connection_t* connection() const { return c_; }
  xcb_window_t open(const char* name) {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t values[] = {s->white_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, s->root, 100, 100, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(name), name);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }

 private:
  xcb_connection_t* c_;
};

class ActivationX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
  }
  bool normalAndActive(xcb_window_t w) {
    return x.shownNormally(w) && x.activeWindow() == w;
  }
  X11Driver x;
};

TEST_F(ActivationX11, AMinimisedWindowComesBackNormalAndActive) {
  Client client;
  const xcb_window_t a = client.open("pivra-activation-a");
  ASSERT_TRUE(waitFor([&] { return normalAndActive(a); }));
  const xcb_window_t b = client.open("pivra-activation-b");
  ASSERT_TRUE(waitFor([&] { return normalAndActive(b); }));

  // With the server's time (no launcher's), and with a launcher's time from just now.
  struct Row {
    const char* how;
    bool launcherTime;
  };
  for (const Row& row : {Row{"the server's time", false}, Row{"a launcher's time", true}}) {
    SCOPED_TRACE(row.how);
    x.iconify(a);
    ASSERT_TRUE(waitFor([&] { return x.minimised(a) && x.activeWindow() != a; }));
    uint32_t time = 0;
    if (row.launcherTime) {
      // The X server's time now, as a launcher puts it into the startup id it hands out.
      xcb_connection_t* c = client.connection();
      const xcb_window_t probe = xcb_generate_id(c);
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(c, 0, probe, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, 0, XCB_CW_EVENT_MASK, &mask);
      xcb_change_property(c, XCB_PROP_MODE_APPEND, probe, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
      xcb_flush(c);
      while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        const bool found = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        if (found) time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
        free(e);
        if (found) break;
      }
      ASSERT_NE(time, 0u);
      time = startupIdTimestamp("launcher-1_TIME" + std::to_string(time));
    }
    ASSERT_TRUE(activateX11Window(a, time));
    EXPECT_TRUE(waitFor([&] { return normalAndActive(a); })) << "not back in front";
  }
  EXPECT_FALSE(activateX11Window(0x7fffff0, 0)) << "no such window";
}

TEST_F(ActivationX11, TheLauncherHearsTheStartIsComplete) {
  // Listens on the root as a launcher does for the startup notification's messages.
  Client launcher;
  xcb_connection_t* c = launcher.connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN"), more = atom(c, "_NET_STARTUP_INFO");

  // Long enough for several pieces, with a character that must be quoted.
  const std::string id = "xterm-2041-pivra\"host-pivracast-0_TIME8437563";
  ASSERT_TRUE(completeX11Startup(id));
  std::string message;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->type == begin) message.clear();
      if (m->type == begin || m->type == more) {
        for (int i = 0; i < 20 && !ended; ++i) {
          if (m->data.data8[i] == 0) ended = true;
          else message += char(m->data.data8[i]);
        }
      }
    }
    free(e);
  }
  ASSERT_TRUE(ended) << "no complete message; got: " << message;
  EXPECT_EQ(message, "remove: ID=\"xterm-2041-pivra\\\"host-pivracast-0_TIME8437563\"");
}

}  // namespace
}  // namespace pivra::app
