// The share question of the desktop portal is asked on behalf of the program's window: each
// Start request names that window as its parent ("x11:<hex id>", the program's windows going
// through Xwayland), so the portal attaches its dialog to it instead of leaving it loose behind.
// Against a small portal of our own on a private bus, which records what each request carried.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/portal_session.h"
#include "platform/wayland/session_bus.h"
#include "support/fake_networkmanager/fake_networkmanager.h"

namespace pivra::wayland {
namespace {

using namespace std::chrono_literals;

// org.freedesktop.portal.ScreenCast with the request-and-Response manner of every portal call:
// the call returns the request's path and the answer comes as that request's Response signal.
// CreateSession and SelectSources answer 0; Start records its parent window and answers 1 (the
// user cancelled), which ends the question.
class RecordingPortal {
 public:
  explicit RecordingPortal(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    if (sd_bus_add_object_vtable(bus_, nullptr, kPortalPath, "org.freedesktop.portal.ScreenCast", kVtable, this) < 0)
      return;
    if (sd_bus_request_name(bus_, kPortalName, 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 50 * 1000);
      }
    });
  }
  ~RecordingPortal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> startParents() {
    std::lock_guard lock(m_);
    return parents_;
  }

 private:
  // The handle_token of the options, which names the request's path.
  static std::string handleToken(sd_bus_message* m) {
    std::string token;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return token;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (key && std::string(key) == "handle_token") {
        const char* value = nullptr;
        sd_bus_message_read(m, "v", "s", &value);
        if (value) token = value;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return token;
  }
  static int answer(sd_bus_message* m, const std::string& token, uint32_t code, bool withSession) {
    std::string sender = sd_bus_message_get_sender(m) + 1;  // without the ':'
    for (char& c : sender)
      if (c == '.') c = '_';
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    sd_bus* bus = sd_bus_message_get_bus(m);
    int r = sd_bus_reply_method_return(m, "o", path.c_str());
    if (r < 0) return r;
    if (withSession)
      return sd_bus_emit_signal(bus, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", code, 1,
                                "session_handle", "s", "/org/freedesktop/portal/desktop/session/test/1");
    return sd_bus_emit_signal(bus, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", code, 0);
  }
  static int createSession(sd_bus_message* m, void*, sd_bus_error*) { return answer(m, handleToken(m), 0, true); }
  static int selectSources(sd_bus_message* m, void*, sd_bus_error*) {
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    return answer(m, handleToken(m), 0, false);
  }
  static int start(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* session = nullptr;
    const char* parent = nullptr;
    sd_bus_message_read(m, "os", &session, &parent);
    {
      auto* p = static_cast<RecordingPortal*>(self);
      std::lock_guard lock(p->m_);
      p->parents_.push_back(parent ? parent : "");
    }
    return answer(m, handleToken(m), 1, false);
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("CreateSession", "a{sv}", "o", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SelectSources", "oa{sv}", "o", selectSources, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Start", "osa{sv}", "o", start, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> parents_;
};

TEST(PortalParentWindow, EachShareQuestionNamesTheProgramsWindowAsItsParent) {
  EXPECT_EQ(x11ParentWindowHandle(0x2a00007), "x11:2a00007");
  test::PrivateDbus dbus;
  if (dbus.address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
  RecordingPortal portal(dbus.address());
  ASSERT_TRUE(portal.ready());
  auto bus = SessionBus::open(dbus.address());
  ASSERT_TRUE(bus);

  // The kept window as the program sets it, then none (no window to attach to: the portal's own
  // "no parent").
  const struct {
    std::string kept;
  } cases[] = {{x11ParentWindowHandle(0x2a00007)}, {x11ParentWindowHandle(0x3c0001d)}, {""}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    setPortalParentWindow(c.kept);
    PortalSession session(bus);
    PortalOptions o;
    const PortalStartResult r = session.start(o, 20s);
    EXPECT_EQ(r.outcome, PortalStartResult::Outcome::Cancelled) << r.error;
    expected.push_back(c.kept);
    EXPECT_EQ(portal.startParents(), expected);
  }
  setPortalParentWindow("");
}

}  // namespace
}  // namespace pivra::wayland
