// The window manager's part of bringing a window to the front on X11, on a connection of our
// own: _NET_ACTIVE_WINDOW (EWMH) with a timestamp the window manager's focus-stealing rules
// accept, and the startup notification's "remove" for a start another instance took over.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/log/log.h"

namespace pivra::app {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

Connection connect(const std::string& display) {
  Connection c(xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr));
  if (!c || xcb_connection_has_error(c.get())) return nullptr;
  return c;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t w) {
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr),
                                                                    &std::free);
  return g ? g->root : xcb_window_t(XCB_NONE);
}

xcb_window_t firstRoot(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// A window manager runs (its check window is there) and offers `feature` in _NET_SUPPORTED.
bool windowManagerOffers(xcb_connection_t* c, xcb_window_t root, xcb_atom_t feature) {
  const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> p(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr), &std::free);
  if (!p || xcb_get_property_value_length(p.get()) < 4) return false;
  const xcb_window_t wm = *static_cast<xcb_window_t*>(xcb_get_property_value(p.get()));
  // A check window left behind by a manager that has gone no longer exists.
  if (rootOf(c, wm) == XCB_NONE) return false;
  const xcb_atom_t supported = atom(c, "_NET_SUPPORTED");
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> s(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr), &std::free);
  if (!s) return false;
  const int n = xcb_get_property_value_length(s.get()) / 4;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(s.get()));
  for (int i = 0; i < n; ++i)
    if (atoms[i] == feature) return true;
  return false;
}

// A window of our own, unmapped, that sees its own property changes.
xcb_window_t probeWindow(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  return w;
}

// The server's time now: the time stamp of a property change on our own window.
uint32_t serverTime(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t w = probeWindow(c, root);
  const xcb_atom_t probe = atom(c, "_PIVRA_TIME_PROBE");
  xcb_change_property(c, XCB_PROP_MODE_APPEND, w, probe, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  uint32_t time = XCB_CURRENT_TIME;
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const bool found = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       reinterpret_cast<xcb_property_notify_event_t*>(e)->window == w;
    if (found) time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
    std::free(e);
    if (found) break;
  }
  xcb_destroy_window(c, w);
  return time;
}

void sendToRoot(xcb_connection_t* c, xcb_window_t root, const xcb_client_message_event_t& ev) {
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

// The startup notification's quoting of a value: backslash before '"', '\\' and ' ', in quotes.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char ch : value) {
    if (ch == '"' || ch == '\\' || ch == ' ') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

uint32_t startupIdTimestamp(const std::string& startupId) {
  const size_t at = startupId.rfind("_TIME");
  if (at == std::string::npos) return 0;
  const std::string digits = startupId.substr(at + 5);
  if (digits.empty() || digits.size() > 10) return 0;
  uint64_t t = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    t = t * 10 + uint64_t(ch - '0');
  }
  return t > 0xffffffffu ? 0 : uint32_t(t);
}

bool activateX11Window(uint32_t window, uint32_t timestamp, const std::string& display) {
  Connection conn = connect(display);
  if (!conn) {
    LOG_INFO("cannot reach the X display to bring a window to the front");
    return false;
  }
  xcb_connection_t* c = conn.get();
  const xcb_window_t root = rootOf(c, window);
  if (root == XCB_NONE) {
    LOG_INFO("no window {:#x} to bring to the front", window);
    return false;
  }
  if (timestamp == 0) timestamp = serverTime(c, root);
  const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
  if (windowManagerOffers(c, root, active)) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = active;
    ev.data.data32[0] = 1;  // from an application
    ev.data.data32[1] = timestamp;
    sendToRoot(c, root, ev);
  } else {
    // Nobody manages the windows: map, raise and focus it ourselves.
    xcb_map_window(c, window);
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, timestamp);
  }
  // Waits until the server has taken the requests.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return !xcb_connection_has_error(c);
}

bool completeX11Startup(const std::string& startupId, const std::string& display) {
  if (startupId.empty()) return false;
  Connection conn = connect(display);
  if (!conn) return false;
  xcb_connection_t* c = conn.get();
  const xcb_window_t root = firstRoot(c);
  const xcb_window_t sender = probeWindow(c, root);
  const std::string message = "remove: ID=" + quoted(startupId);
  // The message with its terminating NUL, in pieces of 20 bytes.
  std::vector<char> bytes(message.begin(), message.end());
  bytes.push_back('\0');
  const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
  for (size_t at = 0; at < bytes.size(); at += 20) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 8;
    ev.window = sender;
    ev.type = at == 0 ? begin : more;
    std::memcpy(ev.data.data8, bytes.data() + at, std::min<size_t>(20, bytes.size() - at));
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&ev));
  }
  xcb_destroy_window(c, sender);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return !xcb_connection_has_error(c);
}

}  // namespace pivra::app
