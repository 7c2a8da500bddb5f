// A Wayland client of our own for the cast tests: one full-screen surface in shared memory with
// a picture the tests know (testPictureColour), and a line on stdout for each pointer event it
// receives, so injected input can be checked where it lands.
//
//   ready W H                 the picture is on screen, W x H surface pixels
//   motion X Y                the pointer moved to surface coordinates X, Y
//   button B pressed|released X Y
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/wayland/test_picture.h"
#include "xdg-shell-client-protocol.h"

namespace {

// The state the Wayland callbacks share: each listener gets its address as `data`. It lives in
// main's frame, which outlasts the event loop.
struct App {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0, height = 0;
  // The size the compositor last asked for, where 0 leaves the choice to the client; width and
  // height above are the size draw() last used.
  int configuredW = 0, configuredH = 0;
  bool configured = false;
  bool drawn = false;
  bool closed = false;
  // The last pointer position, kept because button events bring no coordinates.
  double px = 0, py = 0;
  wl_buffer* buffer = nullptr;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered in full, so without the flush a waiting test would not get its
  // line in time.
  std::fflush(stdout);
}

// Draws the picture into shared memory and wraps it in a wl_buffer. At 1920 x 1080 the stride is
// 7680 bytes and the whole 8294400.
wl_buffer* makeBuffer(App& app, int w, int h) {
  const int stride = w * 4;
  const size_t size = size_t(stride) * h;
  const int fd = memfd_create("pivra-test-picture", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return nullptr;
  auto* px = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (px == MAP_FAILED) return nullptr;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = pivra::test::wayland::testPictureColour(x, y, w, h);
  // The mapping, the pool and the descriptor can all go before the buffer is used: the buffer
  // keeps the pool's memory alive, and libwayland sends its own duplicate of the descriptor.
  munmap(px, size);
  wl_shm_pool* pool = wl_shm_create_pool(app.shm, fd, int32_t(size));
  wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

// Runs when the compositor signals the frame after a commit. Each draw asks for its own callback,
// which is destroyed here, but `drawn` lets "ready" out only once, even if the size changes later.
void frameDone(void* data, wl_callback* cb, uint32_t) {
  auto* app = static_cast<App*>(data);
  wl_callback_destroy(cb);
  if (!app->drawn) {
    app->drawn = true;
    say("ready " + std::to_string(app->width) + " " + std::to_string(app->height));
  }
}
const wl_callback_listener kFrameListener = {frameDone};

void draw(App& app) {
  const int w = app.configuredW > 0 ? app.configuredW : 1920;
  const int h = app.configuredH > 0 ? app.configuredH : 1080;
  // The same size needs no new buffer, which lets main call draw() after every dispatch.
  if (app.buffer && w == app.width && h == app.height) return;
  if (app.buffer) wl_buffer_destroy(app.buffer);
  app.width = w;
  app.height = h;
  app.buffer = makeBuffer(app, w, h);
  if (!app.buffer) return;
  wl_surface_attach(app.surface, app.buffer, 0, 0);
  wl_surface_damage(app.surface, 0, 0, w, h);
  // The frame request belongs to the next commit, so it has to come before it.
  wl_callback_add_listener(wl_surface_frame(app.surface), &kFrameListener, &app);
  wl_surface_commit(app.surface);
}

// A client that leaves pings unanswered may be treated as hung by the compositor.
void wmPing(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWmListener = {wmPing};

void surfaceConfigure(void* data, xdg_surface* s, uint32_t serial) {
  auto* app = static_cast<App*>(data);
  // The configure must be acknowledged before the commit that answers it, and that commit is made
  // in draw().
  xdg_surface_ack_configure(s, serial);
  app->configured = true;
  draw(*app);
}
const xdg_surface_listener kSurfaceListener = {surfaceConfigure};

// Only notes the size; the xdg_surface configure that follows closes the sequence and triggers the
// drawing.
void toplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* app = static_cast<App*>(data);
  app->configuredW = w;
  app->configuredH = h;
}
void toplevelClose(void* data, xdg_toplevel*) { static_cast<App*>(data)->closed = true; }
// libwayland aborts when an event arrives for an empty listener slot, so even ignored events get a
// function.
void toplevelConfigureBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevelWmCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevelConfigure, toplevelClose, toplevelConfigureBounds,
                                                 toplevelWmCapabilities};

// Entering carries a position of its own. Without storing it, a press before the first motion
// would be reported at an old place.
void pointerEnter(void* data, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  auto* app = static_cast<App*>(data);
  app->px = wl_fixed_to_double(x);
  app->py = wl_fixed_to_double(y);
  say("motion " + std::to_string(int(app->px)) + " " + std::to_string(int(app->py)));
}
void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void pointerMotion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  auto* app = static_cast<App*>(data);
  app->px = wl_fixed_to_double(x);
  app->py = wl_fixed_to_double(y);
  say("motion " + std::to_string(int(app->px)) + " " + std::to_string(int(app->py)));
}
void pointerButton(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  auto* app = static_cast<App*>(data);
  // Coordinates are cut to whole pixels, so a press at 400.7, 300.2 is printed as 400 300.
  say("button " + std::to_string(button) + (state == WL_POINTER_BUTTON_STATE_PRESSED ? " pressed " : " released ") +
      std::to_string(int(app->px)) + " " + std::to_string(int(app->py)));
}
void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
void pointerAxisValue120(void*, wl_pointer*, uint32_t, int32_t) {}
// The functions are matched to the events by position, so their order must stay that of the
// protocol's struct.
const wl_pointer_listener kPointerListener = {pointerEnter, pointerLeave, pointerMotion, pointerButton, pointerAxis,
                                              pointerFrame, pointerAxisSource, pointerAxisStop, pointerAxisDiscrete,
                                              pointerAxisValue120};

void seatCapabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* app = static_cast<App*>(data);
  // Capabilities can be announced repeatedly; the check keeps a second pointer from being made,
  // which would print each event twice.
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !app->pointer) {
    app->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(app->pointer, &kPointerListener, app);
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seatCapabilities, seatName};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* app = static_cast<App*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    app->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    app->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !app->seat) {
    // Takes the first seat only, at the lower of the offered version and 5: an offer of 8 binds 5,
    // an offer of 3 binds 3. Binding above the offer is a protocol error.
    app->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(app->seat, &kSeatListener, app);
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    app->wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(app->wm, &kWmListener, app);
  }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

}  // namespace

int main() {
  App app;
  app.display = wl_display_connect(nullptr);
  if (!app.display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(app.display);
  wl_registry_add_listener(registry, &kRegistryListener, &app);
  // Once this returns, the globals present at the start have been announced, so the check below is
  // meaningful. A seat isn't required: without one the picture shows, but no pointer lines come.
  wl_display_roundtrip(app.display);
  if (!app.compositor || !app.shm || !app.wm) {
    std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  app.surface = wl_compositor_create_surface(app.compositor);
  app.xsurface = xdg_wm_base_get_xdg_surface(app.wm, app.surface);
  xdg_surface_add_listener(app.xsurface, &kSurfaceListener, &app);
  app.toplevel = xdg_surface_get_toplevel(app.xsurface);
  xdg_toplevel_add_listener(app.toplevel, &kToplevelListener, &app);
  xdg_toplevel_set_title(app.toplevel, "pivra test picture");
  xdg_toplevel_set_app_id(app.toplevel, "pivra-test-picture");
  xdg_toplevel_set_fullscreen(app.toplevel, nullptr);
  // This commit has no buffer on purpose: it asks for the first configure, and xdg-shell forbids
  // attaching a buffer before that.
  wl_surface_commit(app.surface);
  // Ends when the compositor asks the window to close or the connection fails. The configured
  // check keeps draw() from running before the first configure.
  while (!app.closed && wl_display_dispatch(app.display) != -1) {
    if (app.configured) draw(app);
  }
  return 0;
}
