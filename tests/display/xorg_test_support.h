/*
 * Finds the test server through an environment variable, skips tests when there is none, and gives
 * them a blocking XCB client to read and change RandR state. Each query sends a request, waits for
 * the reply, copies what it needs into standard types and frees the reply, so callers own plain
 * values. A failed query yields an empty or zero result, or -1 for the pointer, and not an error.
 * Requests without a reply are followed by a round trip, so their effect is there when the method
 * returns.
 */
#pragma once
// The Xorg server with the dummy video driver that scripts/test-peers.sh starts
// ($PIVRA_XORG_DISPLAY), and a client of the test's own that looks at its RandR state as any
// other program would.

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pivra::test {

// The Xorg display, made the process's $DISPLAY (child processes and every x11 layer that
// opens "the" display then use it); empty when the run has none.
inline std::string useXorgDisplay() {
  // An empty variable counts as unset. Otherwise any earlier $DISPLAY is overwritten, and it stays
  // so for the rest of the process.
  const char* d = std::getenv("PIVRA_XORG_DISPLAY");
  if (!d || !*d) return {};
  ::setenv("DISPLAY", d, 1);
  return d;
}

// A macro and not a function, because GTEST_SKIP returns from the function it is written in and
// has to leave the caller. The loop that runs once makes it a single statement.
#define PIVRA_REQUIRE_XORG(display)                                                             \
  do {                                                                                          \
    display = ::pivra::test::useXorgDisplay();                                                  \
    if (display.empty()) GTEST_SKIP() << "no Xorg with the dummy driver (PIVRA_XORG_DISPLAY)"; \
  } while (0)

// Owns its connection and closes it in the destructor, which is why it cannot be copied.
class XorgClient {
 public:
  struct MonitorInfo {
    std::string name;
    int x, y;
    unsigned width, height;
    std::vector<xcb_randr_output_t> outputs;
    // Compares every member, output ids included, so two lists are equal only if nothing was
    // moved, resized, renamed or put in another order.
    bool operator==(const MonitorInfo&) const = default;
  };

  explicit XorgClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // Tells the server that this client speaks RandR 1.5, the version that brought the monitor
    // requests used below.
    std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  }
  ~XorgClient() { xcb_disconnect(c_); }
  XorgClient(const XorgClient&) = delete;
  XorgClient& operator=(const XorgClient&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_connection_t* connection() const { return c_; }
  xcb_window_t root() const { return root_; }

  // Asks for the root window's geometry each time. The size in the connection's setup data dates
  // from connecting and would miss later changes.
  std::pair<uint32_t, uint32_t> framebuffer() {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr);
    std::pair<uint32_t, uint32_t> s{g ? g->width : 0, g ? g->height : 0};
    std::free(g);
    return s;
  }

  std::vector<MonitorInfo> monitors() {
    std::vector<MonitorInfo> out;
    // The last argument limits the answer to active monitors, so an output that is switched off
    // does not appear.
    auto* r = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr);
    if (!r) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
      MonitorInfo m{atomName(it.data->name), it.data->x, it.data->y, it.data->width, it.data->height, {}};
      // The output ids lie behind each monitor's fixed part inside the reply, so they are copied
      // before it is freed.
      auto* o = xcb_randr_monitor_info_outputs(it.data);
      m.outputs.assign(o, o + xcb_randr_monitor_info_outputs_length(it.data));
      out.push_back(std::move(m));
    }
    std::free(r);
    return out;
  }

  std::optional<xcb_randr_output_t> output(const std::string& name) {
    for (auto o : outputs())
      if (outputName(o) == name) return o;
    return std::nullopt;
  }
  std::vector<xcb_randr_output_t> outputs() {
    // The "current" request reports what the server already knows and does not probe the hardware,
    // so looking does not change the state under test. probe() is the one that does.
    auto* r = xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
    std::vector<xcb_randr_output_t> out;
    if (!r) return out;
    auto* o = xcb_randr_get_screen_resources_current_outputs(r);
    out.assign(o, o + xcb_randr_get_screen_resources_current_outputs_length(r));
    std::free(r);
    return out;
  }
  std::string outputName(xcb_randr_output_t o) {
    auto* i = xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, o, XCB_CURRENT_TIME), nullptr);
    if (!i) return {};
    std::string n(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(i)), xcb_randr_get_output_info_name_length(i));
    std::free(i);
    return n;
  }
  xcb_randr_crtc_t crtcOf(xcb_randr_output_t o) {
    auto* i = xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, o, XCB_CURRENT_TIME), nullptr);
    const xcb_randr_crtc_t c = i ? i->crtc : 0;
    std::free(i);
    return c;
  }
  // The timings of the mode a CRTC shows, and the mode's name.
  std::optional<std::pair<xcb_randr_mode_info_t, std::string>> crtcMode(xcb_randr_crtc_t crtc) {
    auto* ci = xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, crtc, XCB_CURRENT_TIME), nullptr);
    if (!ci) return std::nullopt;
    const xcb_randr_mode_t mode = ci->mode;
    std::free(ci);
    // A CRTC that is off has mode 0, which matches no entry and gives nullopt.
    for (auto& [info, name] : modes())
      if (info.id == mode) return std::make_pair(info, name);
    return std::nullopt;
  }
  std::vector<std::pair<xcb_randr_mode_info_t, std::string>> modes() {
    std::vector<std::pair<xcb_randr_mode_info_t, std::string>> out;
    auto* r = xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
    if (!r) return out;
    auto* m = xcb_randr_get_screen_resources_current_modes(r);
    const uint8_t* names = xcb_randr_get_screen_resources_current_names(r);
    // All names lie in one block with no terminators, in the order of the modes. With lengths 5
    // and 9 the second name starts at 5 and the third at 14, so the offset has to grow for every
    // mode.
    size_t off = 0;
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(r); ++i) {
      out.emplace_back(m[i], std::string(reinterpret_cast<const char*>(names) + off, m[i].name_len));
      off += m[i].name_len;
    }
    std::free(r);
    return out;
  }
  int ourModeCount() {
    int n = 0;
    for (auto& [info, name] : modes()) n += name.rfind("PivraCast-", 0) == 0;
    return n;
  }

  xcb_atom_t atom(const std::string& name) {
    // The 0 lets the server create an atom it does not have yet, so asking for a property nobody
    // ever set still works.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  std::string atomName(xcb_atom_t a) {
    auto* n = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    if (!n) return {};
    std::string s(xcb_get_atom_name_name(n), size_t(xcb_get_atom_name_name_length(n)));
    std::free(n);
    return s;
  }
  // An output property's 32-bit values (empty when absent).
  std::vector<uint32_t> property32(xcb_randr_output_t o, const std::string& name) {
    auto* r = xcb_randr_get_output_property_reply(
        c_, xcb_randr_get_output_property(c_, o, atom(name), XCB_ATOM_ANY, 0, 64, 0, 0), nullptr);
    std::vector<uint32_t> out;
    // Reads at most 64 values. A property of another format, such as the byte-wise EDID, also
    // comes back empty, so use hasProperty to ask whether one exists.
    if (r && r->format == 32) {
      auto* d = reinterpret_cast<const uint32_t*>(xcb_randr_get_output_property_data(r));
      out.assign(d, d + r->num_items);
    }
    std::free(r);
    return out;
  }
  bool hasProperty(xcb_randr_output_t o, const std::string& name) {
    auto* r = xcb_randr_get_output_property_reply(
        c_, xcb_randr_get_output_property(c_, o, atom(name), XCB_ATOM_ANY, 0, 64, 0, 0), nullptr);
    // For an absent property the server still replies, with type None, so a reply alone proves
    // nothing.
    const bool has = r && r->type != XCB_ATOM_NONE;
    std::free(r);
    return has;
  }
  void setProperty32(xcb_randr_output_t o, const std::string& name, xcb_atom_t type, std::vector<uint32_t> values) {
    xcb_randr_change_output_property(c_, o, atom(name), type, 32, XCB_PROP_MODE_REPLACE, uint32_t(values.size()),
                                     values.data());
    // Makes the server handle the change before the method returns; a backend on another
    // connection could otherwise still read the old value.
    sync();
  }
  void deleteProperty(xcb_randr_output_t o, const std::string& name) {
    xcb_randr_delete_output_property(c_, o, atom(name));
    sync();
  }

  // The pointer, as XTest motion (absolute or relative) and a warp move it.
  std::pair<int, int> pointer() {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
    std::free(r);
    return at;
  }
  std::pair<int, int> xtestMotion(int x, int y, bool relative = false) {
    // For relative motion the detail is 1 and x and y are offsets; otherwise they are root
    // coordinates. The position is asked for on the same connection, so the server answers after
    // it has taken the motion.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, relative ? 1 : 0, XCB_CURRENT_TIME, relative ? XCB_NONE : root_,
                        int16_t(x), int16_t(y), 0);
    return pointer();
  }
  std::pair<int, int> warp(int x, int y) {
    // With no source window the move is unconditional, and with the root as destination x and y
    // are absolute.
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, int16_t(x), int16_t(y));
    return pointer();
  }

  // Asks the server to probe its outputs, as xrandr and desktops do.
  void probe() {
    std::free(xcb_randr_get_screen_resources_reply(c_, xcb_randr_get_screen_resources(c_, root_), nullptr));
  }

  // The server handles one connection's requests in order, so the reply to this cheap one shows
  // that all earlier ones are done.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

}  // namespace pivra::test
