/*
 * Lists windows and takes their pictures over an xcb connection of its own. windows() gets ids
 * from the window manager's stacking list, or from the root's children when there is none, then
 * builds a record for each from its attributes, geometry and properties. Each query waits for its
 * reply, and a window that disappears between queries is left out or loses the fields that could
 * not be read. Pictures come from a separate grabber on the same display, and one mutex serialises
 * both public calls.
 */
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "platform/log/log.h"
#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/windows/window_list.h"

namespace pivra::x11 {
namespace {

// xcb allocates replies with malloc, so they must be released with free() and not delete.
template <typename T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// ICCCM's STRING is Latin-1.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 codes equal the Unicode code points, so 0x80 and above take two UTF-8 bytes: 0xe9
      // becomes 0xc3 0xa9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Empty when the process is gone or its entry cannot be read. Linux cuts this name to 15
// characters.
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

class XcbWindowList : public WindowList {
 public:
  // Takes over the connection, which the destructor closes. The atoms are looked up once here,
  // since they stay the same for the life of the server.
  XcbWindowList(xcb_connection_t* c, xcb_window_t root, std::string displayName)
      : c_(c), root_(root), displayName_(std::move(displayName)), host_(hostName()) {
    netClientListStacking_ = atom("_NET_CLIENT_LIST_STACKING");
    netWmName_ = atom("_NET_WM_NAME");
    netWmPid_ = atom("_NET_WM_PID");
    netWmWindowType_ = atom("_NET_WM_WINDOW_TYPE");
    utf8String_ = atom("UTF8_STRING");
    wmState_ = atom("WM_STATE");
    typeNormal_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    typeDialog_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    typeDock_ = atom("_NET_WM_WINDOW_TYPE_DOCK");
    typeDesktop_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  }
  ~XcbWindowList() override { xcb_disconnect(c_); }

  std::vector<WindowRecord> windows() override {
    std::lock_guard lock(m_);
    std::vector<WindowRecord> out;
    bool managed = false;
    for (xcb_window_t w : clientsTopmostFirst(&managed)) {
      // A window may close after its id was listed; record() then returns nothing and the window
      // is skipped.
      if (auto r = record(w)) {
        r->managed = managed;
        out.push_back(std::move(*r));
      }
    }
    return out;
  }

  std::optional<WindowImage> windowImage(uint32_t windowId) override {
    std::lock_guard lock(m_);
    // Opened at the first picture, so a list that is only read never needs it. After a failure the
    // next call tries again.
    if (!grabber_) grabber_ = createX11ScreenGrabber(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!grabber_) return std::nullopt;
    auto grabbed = grabber_->grabWindowAsDrawn(windowId);
    if (!grabbed || !grabbed->data || grabbed->width <= 0 || grabbed->height <= 0) return std::nullopt;
    WindowImage image;
    image.width = grabbed->width;
    image.height = grabbed->height;
    image.stride = grabbed->width * 4;
    image.bgrx.resize(static_cast<size_t>(image.stride) * image.height);
    // Copied row by row because the grabbed rows may be padded; the result is packed at width * 4
    // bytes per row.
    for (int y = 0; y < image.height; ++y) {
      std::memcpy(image.bgrx.data() + static_cast<size_t>(y) * image.stride,
                  grabbed->data + static_cast<size_t>(y) * grabbed->stride, static_cast<size_t>(image.stride));
    }
    return image;
  }

 private:
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    // XCB_ATOM_NONE marks a failed lookup, and property() treats it as a missing property.
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes and type; nullopt when the window lacks it (or is gone).
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::string bytes;
  };
  // The length limit counts 4-byte units, so at most 262144 bytes are read. When the property
  // exists with a type other than the one asked for, X reports the actual type and no data: the
  // result is then present, with empty bytes.
  std::optional<Property> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // Long enough for every title and list we read; longer ones are cut.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, type, 0, 1u << 16), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    Property p;
    p.type = r->type;
    p.format = r->format;
    const int len = xcb_get_property_value_length(r.get());
    if (len > 0) p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(len));
    return p;
  }

  std::vector<uint32_t> cardinals(const std::optional<Property>& p) {
    std::vector<uint32_t> v;
    // Only 32-bit items can be read as ids, atoms or numbers; another format gives an empty list.
    // xcb packs them in 4 bytes each, so 12 bytes make 3 values.
    if (!p || p->format != 32) return v;
    v.resize(p->bytes.size() / 4);
    std::memcpy(v.data(), p->bytes.data(), v.size() * 4);
    return v;
  }

  // `managed`: the list is the window manager's.
  std::vector<xcb_window_t> clientsTopmostFirst(bool* managed) {
    // A window manager keeps this list bottom to top.
    auto stacking = property(root_, netClientListStacking_, XCB_ATOM_WINDOW);
    *managed = stacking.has_value();
    // An empty list is an answer too: the tree is searched only when the property is missing.
    // Stacking A, B, C is returned as C, B, A.
    if (stacking) {
      auto list = cardinals(stacking);
      return {list.rbegin(), list.rend()};
    }
    // No EWMH window manager: the root's children, bottom to top in the tree's order.
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // Walked from the end, since X returns children bottom to top and callers expect the topmost
    // first.
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr));
      // Menus and tooltips bypass the window manager; they are not application windows.
      if (!a || a->override_redirect || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (auto client = clientOf(children[i])) out.push_back(*client);
    }
    return out;
  }

  // The window itself when it carries WM_CLASS or WM_STATE, else a child that does (a frame).
  std::optional<xcb_window_t> clientOf(xcb_window_t top) {
    // WM_CLASS and WM_STATE are set on client windows, which tells them from a bare frame. Only
    // direct children are searched, from the topmost down.
    if (property(top, XCB_ATOM_WM_CLASS) || property(top, wmState_)) return top;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, top), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
      if (property(children[i], XCB_ATOM_WM_CLASS) || property(children[i], wmState_)) return children[i];
    }
    return std::nullopt;
  }

  std::optional<WindowRecord> record(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    // Unmapped windows, and those with an unmapped ancestor, are not viewable. InputOnly windows
    // have no pixels to show.
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    // Geometry positions are relative to the parent, which may be a frame, so the window's own
    // origin is translated to the root instead. A borderless client at (4, 24) inside a borderless
    // frame at (100, 100) gives (104, 124).
    Reply<xcb_translate_coordinates_reply_t> pos(
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr));
    if (!geo || !pos) return std::nullopt;

    WindowRecord r;
    r.windowId = w;
    r.x = pos->dst_x;
    r.y = pos->dst_y;
    r.width = geo->width;
    r.height = geo->height;

    if (auto pid = cardinals(property(w, netWmPid_, XCB_ATOM_CARDINAL)); !pid.empty()) r.pid = static_cast<pid_t>(pid[0]);
    if (auto machine = property(w, XCB_ATOM_WM_CLIENT_MACHINE)) {
      // The terminating NUL is optional; without one, find() returns npos and the whole value is
      // taken.
      std::string m = machine->bytes.substr(0, machine->bytes.find('\0'));
      r.localProcess = m.empty() || m == host_;
    }
    if (auto cls = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      // "instance\0class\0"
      const std::string& b = cls->bytes;
      const size_t first = b.find('\0');
      if (first != std::string::npos && first + 1 < b.size()) {
        // For "xterm\0XTerm\0" the first NUL is at 5 and the next at 11, so 5 characters from
        // index 6 give "XTerm". Without a second NUL the count becomes huge and substr() stops at
        // the end.
        r.ownerName = latin1ToUtf8(b.substr(first + 1, b.find('\0', first + 1) - first - 1));
      }
    }
    // The pid of a window from another host would name an unrelated process here.
    if (r.ownerName.empty() && r.pid > 0 && r.localProcess) r.ownerName = processName(r.pid);

    if (auto name = property(w, netWmName_, utf8String_)) {
      r.title = name->bytes;
    } else if (auto legacy = property(w, XCB_ATOM_WM_NAME)) {
      // WM_NAME carries its own encoding in its type; anything but UTF8_STRING is read as Latin-1.
      r.title = legacy->type == utf8String_ ? legacy->bytes : latin1ToUtf8(legacy->bytes);
    }

    // Types are listed in order of preference, so the first known one wins and unknown ones are
    // passed over. When none is known the kind stays Normal.
    for (uint32_t t : cardinals(property(w, netWmWindowType_, XCB_ATOM_ATOM))) {
      if (t == typeNormal_) r.kind = WindowKind::Normal;
      else if (t == typeDialog_) r.kind = WindowKind::Dialog;
      else if (t == typeDock_) r.kind = WindowKind::Dock;
      else if (t == typeDesktop_) r.kind = WindowKind::Desktop;
      else continue;
      break;
    }
    return r;
  }

  // Held by windows() and windowImage() for their whole run; the private helpers expect it to be
  // held already.
  std::mutex m_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::string displayName_;
  std::string host_;
  ScreenGrabberPtr grabber_;
  xcb_atom_t netClientListStacking_, netWmName_, netWmPid_, netWmWindowType_, utf8String_, wmState_;
  xcb_atom_t typeNormal_, typeDialog_, typeDock_, typeDesktop_;
};

}  // namespace

WindowListPtr createXcbWindowList(const char* displayName) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(displayName, &screenNumber);
  // A failed xcb_connect still returns a connection object, which has to be released with
  // xcb_disconnect.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    LOG_WARN("window list: no X server at {}", displayName ? displayName : "$DISPLAY");
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen named in the display string: ":0.1" gives screenNumber 1, so one step.
  // Running out of screens leaves rem at 0.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  // Null is stored as an empty name, which windowImage() turns back into null so that the grabber
  // also uses $DISPLAY.
  return std::make_shared<XcbWindowList>(c, it.data->root, displayName ? displayName : "");
}

}  // namespace pivra::x11
