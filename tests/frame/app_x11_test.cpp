// The program under Xvfb: it starts, shows its main window titled "Pivra Cast" (WM_NAME too) with
// the program's icon, asks a tray
// to dock its status item when a tray exists, shows the permission window when a permission
// is missing (here the microphone: no sound server), and quits cleanly on SIGTERM. The
// permission window's continue button, clicked through XTEST, ends the program and starts
// exactly one new instance.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "support/child_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

struct TopWindow {
  xcb_window_t id = 0;
  int pid = 0;
  std::string name;    // _NET_WM_NAME
  std::string wmName;  // WM_NAME, which older window managers and window lists read
  size_t iconWords = 0;  // of _NET_WM_ICON
  int x = 0, y = 0, width = 0, height = 0;
};

class X {
 public:
  X() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
      return;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~X() {
    if (c) xcb_disconnect(c);
  }
  std::vector<TopWindow> viewableTopWindows() {
    std::vector<TopWindow> out;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) return out;
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID"), nameAtom = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"),
                     iconAtom = atom(c, "_NET_WM_ICON");
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
      const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attr);
      if (!viewable) continue;
      TopWindow w;
      w.id = kids[i];
      if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr)) {
        if (xcb_get_property_value_length(p) == 4) w.pid = *static_cast<uint32_t*>(xcb_get_property_value(p));
        free(p);
      }
      if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], nameAtom, utf8, 0, 256), nullptr)) {
        w.name.assign(static_cast<char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
        free(p);
      }
      if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                           nullptr)) {
        w.wmName.assign(static_cast<char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
        free(p);
      }
      if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], iconAtom, XCB_ATOM_CARDINAL, 0, 1 << 20), nullptr)) {
        w.iconWords = size_t(xcb_get_property_value_length(p)) / 4;
        free(p);
      }
      if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr)) {
        w.width = g->width;
        w.height = g->height;
        free(g);
      }
      if (auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, kids[i], root, 0, 0), nullptr)) {
        w.x = t->dst_x;
        w.y = t->dst_y;
        free(t);
      }
      out.push_back(w);
    }
    free(tree);
    return out;
  }
  std::optional<TopWindow> find(int pid, const std::function<bool(const TopWindow&)>& pred) {
    for (auto& w : viewableTopWindows())
      if ((pid == 0 || w.pid == pid) && pred(w)) return w;
    return std::nullopt;
  }
  // Asks a window to close, as a window manager's close button does.
  void closeWindow(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.window = w;
    ev.type = atom(c, "WM_PROTOCOLS");
    ev.format = 32;
    ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
  }
  void click(int x, int y) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_flush(c);
    std::this_thread::sleep_for(50ms);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    std::this_thread::sleep_for(50ms);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
  }
  // 0x00RRGGBB of one pixel of a window (24-bit depth), or none before it can be read.
  std::optional<uint32_t> pixel(xcb_window_t w, int x, int y) {
    auto* img = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, int16_t(x), int16_t(y), 1, 1, ~0u),
                                    nullptr);
    std::optional<uint32_t> out;
    if (img && xcb_get_image_data_length(img) >= 4) out = *reinterpret_cast<const uint32_t*>(xcb_get_image_data(img)) & 0xFFFFFF;
    free(img);
    return out;
  }
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
};

// The least a system tray does: own the tray selection, announce itself, and record the dock
// requests that status items send it.
class FakeTray {
 public:
  FakeTray() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    const xcb_atom_t selection = atom(c_, "_NET_SYSTEM_TRAY_S0");
    opcode_ = atom(c_, "_NET_SYSTEM_TRAY_OPCODE");
    xcb_set_selection_owner(c_, win_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.window = s->root;
    ev.type = atom(c_, "MANAGER");
    ev.format = 32;
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = selection;
    ev.data.data32[2] = win_;
    xcb_send_event(c_, 0, s->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeTray() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  int dockRequests() const { return docks_.load(); }

 private:
  void run() {
    while (!stop_) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
          if (m->type == opcode_ && m->data.data32[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) ++docks_;
        }
        free(e);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_atom_t opcode_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> docks_{0};
};

bool gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

class AppUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.c) GTEST_SKIP() << "no X server";
    dir = fs::temp_directory_path() / ("pivra-app-x11-" + std::to_string(::getpid()));
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "config");
    // A runtime folder of its own: with the run's, a start would hand over to another test's program.
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    env = {"QT_QPA_PLATFORM=xcb", "XDG_STATE_HOME=" + (dir / "state").string(),
           "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
           // No sound server: the microphone counts as missing, and nothing touches the test's.
           "PULSE_SERVER=unix:/nonexistent/pivra-pulse", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pivra-bus"};
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  X x;
  fs::path dir;
  std::vector<std::string> env;
};

TEST_F(AppUnderXvfb, StartsShowsItsWindowsAndStatusItemAndQuitsCleanly) {
  FakeTray tray;
  pivra::test::ChildProcess app({PIVRACAST_BINARY}, env);
  const int pid = app.pid();
  ASSERT_TRUE(waitFor([&] { return x.find(pid, [](auto& w) { return w.name == "Pivra Cast"; }).has_value(); }))
      << "no main window";
  ASSERT_TRUE(waitFor([&] { return x.find(pid, [](auto& w) { return w.width == 632 && w.height == 477; }).has_value(); }))
      << "no permission window";
  EXPECT_TRUE(waitFor([&] { return tray.dockRequests() >= 1; })) << "the status item never asked to dock";
  EXPECT_EQ(tray.dockRequests(), 1);

  // The permission window lies in front of the main window (children are listed bottom first).
  const auto windows = x.viewableTopWindows();
  int mainAt = -1, permissionAt = -1;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].pid != pid) continue;
    if (windows[i].width == 632 && windows[i].height == 477) {
      permissionAt = int(i);
    } else if (windows[i].name == "Pivra Cast") {
      mainAt = int(i);
    }
  }
  ASSERT_GE(mainAt, 0);
  ASSERT_GE(permissionAt, 0);
  EXPECT_GT(permissionAt, mainAt);
  // Every window of the program bears its name, the permission window too, in both properties.
  EXPECT_EQ(windows[permissionAt].name, "Pivra Cast");
  EXPECT_EQ(windows[permissionAt].wmName, "Pivra Cast");
  EXPECT_EQ(windows[mainAt].wmName, "Pivra Cast");
  // Started from the build folder, with no icon theme that has it: the compiled-in icon.
  EXPECT_GT(windows[mainAt].iconWords, 2u + 16u * 16u) << "no window icon";
  EXPECT_GT(windows[permissionAt].iconWords, 2u + 16u * 16u) << "no window icon";

  // Closing every window leaves the application running with its status item.
  x.closeWindow(windows[permissionAt].id);
  x.closeWindow(windows[mainAt].id);
  EXPECT_TRUE(waitFor([&] { return !x.find(pid, [](auto&) { return true; }).has_value(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.stop(10s), 0);
}

TEST_F(AppUnderXvfb, StartsWithoutATrayAndContinueRelaunchesOnce) {
  pivra::test::ChildProcess app({PIVRACAST_BINARY}, env);
  const int pid = app.pid();
  std::optional<TopWindow> perm;
  ASSERT_TRUE(waitFor([&] {
    perm = x.find(pid, [](auto& w) { return w.width == 632 && w.height == 477; });
    return perm.has_value();
  }));
  ASSERT_TRUE(x.find(pid, [](auto& w) { return w.name == "Pivra Cast"; }).has_value());
  // Clicked once the window shows the button (its blue drawn), as a person would.
  ASSERT_TRUE(waitFor([&] {
    const auto p = x.pixel(perm->id, 316, 424);
    return p && (*p & 0xFF) > 200 && (*p >> 16) < 120;
  })) << "the continue button is not drawn";
  x.click(perm->x + 316, perm->y + 424);
  // The old instance quits by itself, cleanly...
  ASSERT_TRUE(waitFor([&] { return gone(pid); }));
  EXPECT_EQ(app.stop(), 0);
  // ...and exactly one new one comes up.
  std::optional<TopWindow> second;
  ASSERT_TRUE(waitFor([&] {
    second = x.find(0, [&](auto& w) {
      return w.name == "Pivra Cast" && w.pid != pid && w.pid != 0 && !(w.width == 632 && w.height == 477);
    });
    return second.has_value();
  }));
  std::this_thread::sleep_for(1s);
  int instances = 0;
  // One main window (the permission window of the same name aside).
  for (auto& w : x.viewableTopWindows())
    if (w.name == "Pivra Cast" && w.pid != pid && !(w.width == 632 && w.height == 477)) ++instances;
  EXPECT_EQ(instances, 1);
  // It was started by our test run; end it by its id.
  ::kill(second->pid, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return gone(second->pid); }));
}

}  // namespace
