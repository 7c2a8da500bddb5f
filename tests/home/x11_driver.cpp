/*
 * Finds, drives and watches other programs' windows over a raw XCB connection. A query sends a
 * request, blocks for the reply and frees it; a missing reply turns into an empty, zero or null
 * result instead of an error. Window searches end in describe(), whose root coordinates fit
 * click(). Keys and clicks are injected through XTEST, while closing, minimising and activating
 * are client messages that only ask, so a test has to poll for the effect, for instance with
 * waitFor(). WindowWatch polls on a thread with its own X11Driver. After a failed connect c_ is
 * null, so connected() must hold before any other call.
 */
#include "home/x11_driver.h"

#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace pivra::test {

using namespace std::chrono_literals;

namespace {

// The 0 means "create if missing", so XCB_ATOM_NONE comes back only when there is no reply.
// Nothing is cached: each call costs a round trip.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once and a condition that already
// holds succeeds even with a zero timeout.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool showsToast(const QImage& window, int minDark) {
  // The scan below reads columns up to 539, so a narrower picture is answered here, before
  // pixelColor() could go out of range.
  if (window.isNull() || window.width() < 540) return false;
  // The toast's grey is a fifth of what lies under it; black is a window not drawn yet.
  int dark = 0;
  for (int px = 150; px < 540; ++px) {
    const int l = window.pixelColor(px, window.height() / 2).lightness();
    // White (255) under the toast turns into about 51 and is counted, as is 125 turned into 25; an
    // undrawn 0 is not.
    if (l >= 25 && l < 70) ++dark;
  }
  return dark > minDark;
}

// thread_ is the last member declared, so the window, the predicate and both flags are initialised
// before run() starts to use them. Keep it last.
WindowWatch::WindowWatch(const TopWindow& window, std::function<bool(const QImage&)> shows)
    : window_(window), shows_(std::move(shows)), thread_([this] { run(); }) {}

WindowWatch::~WindowWatch() {
  // run() looks at the flag once per round, so the join waits for at most the current picture, its
  // check and one 20 ms sleep.
  stop_ = true;
  thread_.join();
}

bool WindowWatch::seenWithin(std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!seen_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Reads the flag afresh, so a sighting during the last sleep still counts.
  return seen_;
}

void WindowWatch::run() {
  // Without a connection the loop is never entered, and seen_ stays false.
  X11Driver x;
  while (!stop_ && !seen_ && x.connected()) {
    QImage shot = x.grab(window_);
    // A failed grab hands the predicate a null image, so predicates must cope with one, as
    // showsToast() does.
    if (shows_(shot)) {
      // The picture is stored before the flag is raised, and the loop then ends. That order lets
      // shot() read it from another thread without a lock.
      shot_ = std::move(shot);
      seen_ = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
}

X11Driver::X11Driver() {
  c_ = xcb_connect(nullptr, nullptr);
  // xcb_connect() returns an object even on failure, and that object still has to be released; the
  // null pointer is what connected() reports.
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

X11Driver::~X11Driver() {
  if (c_) xcb_disconnect(c_);
}

TopWindow X11Driver::describe(xcb_window_t id) {
  const xcb_atom_t pidAtom = atom(c_, "_NET_WM_PID"), nameAtom = atom(c_, "_NET_WM_NAME"), utf8 = atom(c_, "UTF8_STRING");
  TopWindow w;
  w.id = id;
  if (auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr)) {
    // A missing property or one of another type has length 0, which leaves pid at 0.
    if (xcb_get_property_value_length(p) == 4) w.pid = *static_cast<uint32_t*>(xcb_get_property_value(p));
    free(p);
  }
  if (auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, id, nameAtom, utf8, 0, 256), nullptr)) {
    // Lengths are requested in 32-bit units, so 256 allows 1024 bytes of name. The value has no
    // terminating zero, hence the explicit length.
    w.name.assign(static_cast<char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
    free(p);
  }
  // Clients of the old toolkits name themselves in WM_NAME only.
  if (w.name.empty()) {
    if (auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr)) {
      w.name.assign(static_cast<char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
      free(p);
    }
  }
  if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id), nullptr)) {
    w.width = g->width;
    w.height = g->height;
    free(g);
  }
  // The geometry's own x and y would be relative to the parent, which may be a window manager's
  // frame. Translating the window's (0, 0) gives its place on the root.
  if (auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, id, root_, 0, 0), nullptr)) {
    w.x = t->dst_x;
    w.y = t->dst_y;
    free(t);
  }
  return w;
}

// Depth-first search that tests `w` itself and then up to `depth` levels of children, stopping at
// the first window that has WM_STATE.
xcb_window_t X11Driver::clientOf(xcb_window_t w, int depth) {
  const xcb_atom_t wmStateAtom = atom(c_, "WM_STATE");
  std::function<xcb_window_t(xcb_window_t, int)> search = [&](xcb_window_t at, int left) -> xcb_window_t {
    // Asks for zero bytes of data: the reply's type alone tells whether the property exists.
    if (auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, at, wmStateAtom, XCB_ATOM_ANY, 0, 0), nullptr)) {
      const bool has = p->type != XCB_ATOM_NONE;
      free(p);
      if (has) return at;
    }
    if (left == 0) return XCB_NONE;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, at), nullptr);
    if (!tree) return XCB_NONE;
    xcb_window_t found = XCB_NONE;
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) found = search(kids[i], left - 1);
    free(tree);
    return found;
  };
  const xcb_window_t client = search(w, depth);
  return client == XCB_NONE ? w : client;
}

std::vector<TopWindow> X11Driver::viewableTopWindows() {
  std::vector<TopWindow> out;
  auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
  if (!tree) return out;
  // The server lists children from the bottom of the stack to the top, so find() returns the
  // lowest match.
  xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    auto* attr = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
    // A window can vanish after the tree was read; its missing attributes then count as not
    // viewable.
    const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attr);
    if (!viewable) continue;
    // Viewability was tested on the outer window, but the process id and name belong to the client
    // inside it.
    out.push_back(describe(clientOf(kids[i])));
  }
  free(tree);
  return out;
}

std::vector<TopWindow> X11Driver::managedWindows() {
  std::vector<TopWindow> out;
  auto* p = xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root_, atom(c_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
  if (!p) return out;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(p));
  // Ids take 4 bytes each, so a 12-byte value yields three windows; the request above caps the
  // list at 1024.
  for (int i = 0; i < xcb_get_property_value_length(p) / 4; ++i) out.push_back(describe(ids[i]));
  free(p);
  return out;
}

X11Driver::WmState X11Driver::wmState(xcb_window_t client) {
  const xcb_atom_t a = atom(c_, "WM_STATE");
  auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, client, a, a, 0, 2), nullptr);
  WmState state = WmState::None;
  // The first word of WM_STATE is the state. A missing or short property stays None (-1), distinct
  // from Withdrawn (0).
  if (p && xcb_get_property_value_length(p) >= 4) state = WmState(*static_cast<uint32_t*>(xcb_get_property_value(p)));
  free(p);
  return state;
}

std::vector<std::string> X11Driver::netWmState(xcb_window_t client) {
  std::vector<std::string> names;
  auto* p = xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, client, atom(c_, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr);
  if (!p) return names;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
  for (int i = 0; i < xcb_get_property_value_length(p) / 4; ++i) {
    if (auto* n = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atoms[i]), nullptr)) {
      names.emplace_back(xcb_get_atom_name_name(n), xcb_get_atom_name_name_length(n));
      free(n);
    }
  }
  free(p);
  return names;
}

bool X11Driver::hasNetWmState(xcb_window_t client, const std::string& name) {
  for (const auto& n : netWmState(client))
    if (n == name) return true;
  return false;
}

// Not the opposite of minimised(): the two properties are separate, and Normal together with the
// hidden state makes both answers false. Wait for the one wanted instead of negating the other.
bool X11Driver::shownNormally(xcb_window_t client) {
  return wmState(client) == WmState::Normal && !hasNetWmState(client, "_NET_WM_STATE_HIDDEN");
}

bool X11Driver::minimised(xcb_window_t client) {
  return wmState(client) == WmState::Iconic && hasNetWmState(client, "_NET_WM_STATE_HIDDEN");
}

std::string X11Driver::describeWmState(xcb_window_t client) {
  std::string out = "WM_STATE " + std::to_string(int(wmState(client))) + ", _NET_WM_STATE";
  for (const auto& s : netWmState(client)) out += " " + s;
  // Process id 0 switches off the pid filter, leaving only the window id to match.
  out += find(0, [client](const TopWindow& t) { return t.id == client; }) ? ", viewable" : ", not viewable";
  const xcb_window_t active = activeWindow();
  out += active == client ? ", active" : ", not active (" + std::to_string(active) + ")";
  return out;
}

xcb_window_t X11Driver::activeWindow() {
  auto* p = xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root_, atom(c_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  xcb_window_t w = XCB_NONE;
  if (p && xcb_get_property_value_length(p) == 4) w = *static_cast<xcb_window_t*>(xcb_get_property_value(p));
  free(p);
  return w;
}

void X11Driver::moveWindow(xcb_window_t w, int x, int y) {
  const uint32_t values[] = {uint32_t(x), uint32_t(y)};
  xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  // The flush sends the queued request but does not wait for the window to move.
  xcb_flush(c_);
}

xcb_window_t X11Driver::focusedWindow() {
  xcb_window_t w = 0;
  if (auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)) {
    w = r->focus;
    free(r);
  }
  return w;
}

bool X11Driver::focusWithin(xcb_window_t w) {
  // Climbs from the focused window through its parents. The root ends the walk without being
  // compared, so asking about the root itself gives false.
  for (xcb_window_t at = focusedWindow(); at != 0 && at != root_;) {
    if (at == w) return true;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, at), nullptr);
    if (!tree) return false;
    at = tree->parent;
    free(tree);
  }
  return false;
}

std::optional<TopWindow> X11Driver::find(int pid, const std::function<bool(const TopWindow&)>& pred) {
  for (auto& w : viewableTopWindows())
    if ((pid == 0 || w.pid == pid) && pred(w)) return w;
  return std::nullopt;
}

// `about` is the window named inside the event, `to` the one it is delivered to; they differ when
// the window manager is asked through the root.
void X11Driver::sendClientMessage(xcb_window_t about, xcb_window_t to, const char* type, uint32_t data0, uint32_t mask) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.window = about;
  ev.type = atom(c_, type);
  ev.format = 32;
  ev.data.data32[0] = data0;
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c_, 0, to, mask, reinterpret_cast<const char*>(&ev));
  xcb_flush(c_);
}

void X11Driver::closeWindow(xcb_window_t w) {
  // With an empty event mask the server delivers the event to the client that created the window.
  sendClientMessage(w, w, "WM_PROTOCOLS", atom(c_, "WM_DELETE_WINDOW"), XCB_EVENT_MASK_NO_EVENT);
}

void X11Driver::iconify(xcb_window_t client) {
  // The window manager listens on the root with the substructure-redirect mask, so this is how the
  // request reaches it.
  sendClientMessage(client, root_, "WM_CHANGE_STATE", 3 /* IconicState */,
                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
}

void X11Driver::activate(xcb_window_t client) {
  sendClientMessage(client, root_, "_NET_ACTIVE_WINDOW", 2 /* from a pager */,
                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
}

void X11Driver::click(int x, int y) {
  // Button events carry no position and land where the pointer is, so the motion goes first, with
  // a pause for the program to notice it.
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
  xcb_flush(c_);
  std::this_thread::sleep_for(50ms);
  xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c_);
  std::this_thread::sleep_for(50ms);
  xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c_);
  std::this_thread::sleep_for(50ms);
}

// The map holds `per` keysyms for each keycode: with a first keycode of 8, row 30 belongs to
// keycode 38. Returns 0 when no key has the symbol. `*shifted` is only ever set to true, so the
// caller starts it at false.
uint8_t X11Driver::keycodeFor(uint32_t keysym, bool* shifted) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const uint8_t first = setup->min_keycode;
  const int count = setup->max_keycode - first + 1;
  auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr);
  if (!map) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int per = map->keysyms_per_keycode;
  uint8_t found = 0;
  for (int i = 0; i < count && !found; ++i) {
    // The unshifted column is searched through all keys first, so Shift is used only when nothing
    // else gives the symbol.
    if (per > 0 && syms[i * per] == keysym) found = uint8_t(first + i);
  }
  // Else a symbol of the shifted column, when the caller can press Shift.
  for (int i = 0; i < count && !found && shifted && per > 1; ++i) {
    if (syms[i * per + 1] == keysym) found = uint8_t(first + i), *shifted = true;
  }
  free(map);
  return found;
}

void X11Driver::key(uint32_t keysym) {
  bool shifted = false;
  const uint8_t code = keycodeFor(keysym, &shifted);
  if (!code) return;
  const uint8_t shift = shifted ? keycodeFor(0xffe1, nullptr) : 0;  // Shift_L
  if (shift) xcb_test_fake_input(c_, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (shift) xcb_test_fake_input(c_, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c_);
  std::this_thread::sleep_for(15ms);
}

void X11Driver::type(const std::string& text) {
  for (char ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    // Without the unsigned step a byte above 127 would be sign-extended into a different keysym.
    key(uint32_t(static_cast<unsigned char>(ch)));  // Latin-1 keysyms equal their characters
  }
}

void X11Driver::pressReturn() { key(0xff0d); }

void X11Driver::chord(const std::vector<uint32_t>& modifiers, uint32_t keysym) {
  std::vector<uint8_t> held;
  for (uint32_t m : modifiers)
    if (const uint8_t code = keycodeFor(m, nullptr)) {
      xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      // Only modifiers the keyboard map has are pressed and remembered, so the releases match the
      // presses, in reverse order.
      held.push_back(code);
    }
  key(keysym);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c_);
}

QImage X11Driver::grabScreen() {
  // The screen's size now: RandR may have changed it since the connection's set-up.
  auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr);
  if (!geometry) return {};
  // Only the id and the size are filled in, as grab() reads nothing else.
  TopWindow root;
  root.id = root_;
  root.width = geometry->width;
  root.height = geometry->height;
  free(geometry);
  return grab(root);
}

QImage X11Driver::grab(const TopWindow& w) {
  // The server refuses a window that is not viewable, which gives no reply and so a null image.
  auto* reply = xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w.id, 0, 0, uint16_t(w.width), uint16_t(w.height), ~0u), nullptr);
  if (!reply) return {};
  QImage image;
  if (reply->depth == 24 || reply->depth == 32) {
    const int length = xcb_get_image_data_length(reply);
    if (length >= w.width * w.height * 4) {
      // The QImage constructor only wraps the reply's buffer, which is freed below; copy() gives
      // the picture its own pixels. RGB32 ignores the fourth byte, so a 32-bit window's alpha is
      // dropped.
      image = QImage(xcb_get_image_data(reply), w.width, w.height, w.width * 4, QImage::Format_RGB32).copy();
    }
  }
  free(reply);
  return image;
}

}  // namespace pivra::test
