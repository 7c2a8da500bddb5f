// XTest backend of the pointer injector, on an xcb connection of its own.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/log/log.h"
#include "platform/x11/pointer/pointer_injector.h"

namespace pivra::x11 {
namespace {

constexpr uint8_t kLeftButton = 1;

class XTestPointerInjector : public PointerInjector {
 public:
  XTestPointerInjector(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}
  ~XTestPointerInjector() override {
    // The server keeps an XTest button held after its client is gone: a press whose release
    // never came (the cast ended in between) would leave the user's button stuck down.
    if (buttonDown_ && !broken()) {
      fakeButton(XCB_BUTTON_RELEASE);
      roundTrip();
    }
    xcb_disconnect(conn_);
  }

  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

  bool moveTo(RootPoint p) override {
    std::lock_guard lock(m_);
    return moveLocked(p);
  }

  bool pressLeft(RootPoint p) override { return button(XCB_BUTTON_PRESS, p); }
  bool releaseLeft(RootPoint p) override { return button(XCB_BUTTON_RELEASE, p); }

  std::optional<RootPoint> position() override {
    std::lock_guard lock(m_);
    return queryLocked();
  }

  bool isReal() const override { return true; }

 private:
  std::optional<RootPoint> queryLocked() {
    auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!reply) return std::nullopt;
    RootPoint p{reply->root_x, reply->root_y};
    const bool sameScreen = reply->same_screen;
    free(reply);
    if (!sameScreen) return std::nullopt;
    return p;
  }

  RootPoint clampToRoot(RootPoint p) {
    auto* geo = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr);
    if (!geo) return p;
    const int32_t w = geo->width, h = geo->height;
    free(geo);
    return {std::clamp<int32_t>(p.x, 0, std::max(0, w - 1)), std::clamp<int32_t>(p.y, 0, std::max(0, h - 1))};
  }

  bool moveLocked(RootPoint p) {
    p = clampToRoot(p);
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(p.x),
                        static_cast<int16_t>(p.y), 0);
    auto at = queryLocked();
    if (at && *at == p) return true;
    // Servers that keep device motion on their outputs may still honour a warp.
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(p.x), static_cast<int16_t>(p.y));
    at = queryLocked();
    if (at && *at == p) return true;
    // RandR keeps the pointer on the outputs' CRTCs, so a monitor without an output behind
    // it (a virtual display where no output was spare) cannot be reached.
    if (!warnedUnreachable_) {
      LOG_WARN("pointer cannot reach ({}, {}): the X server keeps it on its outputs, and no output is there", p.x, p.y);
      warnedUnreachable_ = true;
    }
    return false;
  }

  bool button(uint8_t type, RootPoint p) {
    std::lock_guard lock(m_);
    const bool there = moveLocked(p);
    if (type == XCB_BUTTON_PRESS) {
      // A click that cannot land where it was meant would land on something else.
      if (!there) return false;
      // A press while ours is still held (its release was lost) lets go first.
      if (buttonDown_) fakeButton(XCB_BUTTON_RELEASE);
      buttonDown_ = true;
    } else {
      // A release always goes out after our press, so the button is never left held.
      if (!buttonDown_ && !there) return false;
      buttonDown_ = false;
    }
    fakeButton(type);
    // The event is processed before we report success.
    const bool answered = roundTrip();
    return there && answered && !broken();
  }

  // The left button pressed or released where the pointer is.
  void fakeButton(uint8_t type) { xcb_test_fake_input(conn_, type, kLeftButton, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0); }

  // A round trip: the server has processed all sent before; false when it did not answer.
  bool roundTrip() {
    auto* focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    free(focus);
    return focus != nullptr;
  }

  std::mutex m_;
  xcb_connection_t* conn_;
  xcb_window_t root_;
  bool warnedUnreachable_ = false;
  bool buttonDown_ = false;
};

std::shared_ptr<XTestPointerInjector> openXTest(const char* displayName) {
  int screenNum = 0;
  xcb_connection_t* conn = xcb_connect(displayName, &screenNum);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
  if (!ext || !ext->present) {
    xcb_disconnect(conn);
    return nullptr;
  }
  auto* version = xcb_test_get_version_reply(conn, xcb_test_get_version(conn, 2, 2), nullptr);
  if (!version) {
    xcb_disconnect(conn);
    return nullptr;
  }
  free(version);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    return nullptr;
  }
  return std::make_shared<XTestPointerInjector>(conn, it.data->root);
}

// The process's injector: opens XTest lazily and again after the connection broke; drops
// events (logging once) while no server can be reached.
class SharedPointerInjector : public PointerInjector {
 public:
  bool moveTo(RootPoint p) override {
    auto i = current();
    return i && i->moveTo(p);
  }
  bool pressLeft(RootPoint p) override {
    auto i = current();
    return i && i->pressLeft(p);
  }
  bool releaseLeft(RootPoint p) override {
    auto i = current();
    return i && i->releaseLeft(p);
  }
  std::optional<RootPoint> position() override {
    auto i = current();
    return i ? i->position() : std::nullopt;
  }
  bool isReal() const override { return true; }

 private:
  std::shared_ptr<XTestPointerInjector> current() {
    std::lock_guard lock(m_);
    if (injector_ && !injector_->broken()) return injector_;
    injector_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (attempted_ && now - lastAttempt_ < std::chrono::seconds(3)) return nullptr;
    attempted_ = true;
    lastAttempt_ = now;
    injector_ = openXTest(nullptr);
    if (!injector_ && !reported_) {
      LOG_WARN("no X server with XTest; the receiver's pointer events are dropped");
      reported_ = true;
    }
    if (injector_) reported_ = false;
    return injector_;
  }

  std::mutex m_;
  std::shared_ptr<XTestPointerInjector> injector_;
  bool attempted_ = false;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastAttempt_{};
};

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
PointerInjectorPtr& sharedSlot() {
  static PointerInjectorPtr p;
  return p;
}

}  // namespace

PointerInjectorPtr createXTestPointerInjector(const char* displayName) { return openXTest(displayName); }

PointerInjectorPtr PointerInjector::shared() {
  std::lock_guard lock(sharedMutex());
  auto& p = sharedSlot();
  if (!p) p = std::make_shared<SharedPointerInjector>();
  return p;
}

void PointerInjector::setShared(PointerInjectorPtr injector) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(injector);
}

}  // namespace pivra::x11
