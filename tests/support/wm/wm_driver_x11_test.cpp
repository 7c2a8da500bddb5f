// The test driver under openbox: it finds an ordinary client inside the manager's frame and
// reads the states the window manager keeps, as the tests of our own windows rely on.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>

#include "home/x11_driver.h"
#include "support/child_process.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// A client message to the root, as a pager or the client itself sends it.
void sendToRoot(xcb_window_t w, const char* type, uint32_t d0, uint32_t d1 = 0) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.window = w;
  ev.type = internAtom(c, type);
  ev.format = 32;
  ev.data.data32[0] = d0;
  ev.data.data32[1] = d1;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  // A round trip before the disconnect: requests the server has not yet read when it sees
  // the connection close are dropped.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

TEST(WindowManagerDriver, SeesClientsInFramesAndTheirStates) {
  X11Driver x;
  ASSERT_TRUE(x.connected());
  ChildProcess xmessage({"xmessage", "a window of an ordinary client"});
  std::optional<TopWindow> w;
  ASSERT_TRUE(waitFor([&] {
    w = x.find(0, [](const TopWindow& t) { return t.name == "xmessage" && t.width > 50; });
    return w.has_value() && x.wmState(w->id) == X11Driver::WmState::Normal && x.activeWindow() == w->id;
  })) << "no framed, normal, active xmessage window";
  bool managed = false;
  for (const auto& m : x.managedWindows()) managed = managed || m.id == w->id;
  EXPECT_TRUE(managed);

  // Iconified as a user's minimise does: gone from view, Iconic and hidden.
  sendToRoot(w->id, "WM_CHANGE_STATE", 3);
  EXPECT_TRUE(waitFor([&] {
    return x.wmState(w->id) == X11Driver::WmState::Iconic && x.hasNetWmState(w->id, "_NET_WM_STATE_HIDDEN") &&
           !x.find(0, [&](const TopWindow& t) { return t.id == w->id; });
  }));

  // Activated (source 2: a pager) brings it back to the front.
  sendToRoot(w->id, "_NET_ACTIVE_WINDOW", 2);
  EXPECT_TRUE(waitFor([&] {
    return x.wmState(w->id) == X11Driver::WmState::Normal && !x.hasNetWmState(w->id, "_NET_WM_STATE_HIDDEN") &&
           x.activeWindow() == w->id;
  })) << "WM_STATE " << int(x.wmState(w->id)) << ", hidden " << x.hasNetWmState(w->id, "_NET_WM_STATE_HIDDEN")
      << ", active " << x.activeWindow() << " (the client " << w->id << ")";
  EXPECT_FALSE(x.grabScreen().isNull());
}

}  // namespace
}  // namespace pivra::test
