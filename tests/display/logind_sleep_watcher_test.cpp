// The sleep source against a private bus: logind's PrepareForSleep signal reaches the handler
// on the main queue; the same signal from anyone else on the bus does not.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <unistd.h>

#include "platform/x11/logind_sleep_watcher.h"
#include "support/child_process.h"
#include "support/test_main_loop.h"

using namespace std::chrono_literals;

namespace {

// Starts a private dbus-daemon and has two raw sd-bus clients emit the same PrepareForSleep
// signal, one owning logind's well-known bus name and one without it. The watcher under test
// connects to that same address, and its handler appends to a vector while the test runs the main
// loop. The second test needs no daemon and passes an address that cannot be reached.
struct Bus {
  sd_bus* bus = nullptr;
  explicit Bus(const std::string& address) {
    sd_bus_new(&bus);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    // sd_bus_unref returns null, so a failed start leaves a null pointer that the tests can assert
    // on and the destructor accepts.
    if (sd_bus_start(bus) < 0) bus = sd_bus_unref(bus);
  }
  ~Bus() { sd_bus_flush_close_unref(bus); }
  void emit(bool sleeping) {
    // sd-bus reads a "b" argument from the varargs as an int, hence the conversion.
    sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       int(sleeping));
    sd_bus_flush(bus);
  }
};

TEST(LogindSleepWatcher, FollowsPrepareForSleepFromLogindOnly) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  pivra::test::ChildProcess daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  auto address = daemon.readLine(10s);
  ASSERT_TRUE(address && !address->empty());

  std::vector<bool> seen;
  auto watcher = pivra::x11::watchLogindSleep([&](bool s) { seen.push_back(s); }, *address);
  ASSERT_TRUE(watcher);

  Bus logind(*address);
  ASSERT_TRUE(logind.bus);
  ASSERT_GE(sd_bus_request_name(logind.bus, "org.freedesktop.login1", 0), 0);
  Bus impostor(*address);
  ASSERT_TRUE(impostor.bus);
  // The impostor sends false while logind starts with true, so a signal let through would show up
  // as a leading false in the final comparison.
  impostor.emit(false);
  pivra::test::runFor(100ms);
  logind.emit(true);
  ASSERT_TRUE(pivra::test::runUntil([&] { return !seen.empty(); }, 5s));
  logind.emit(false);
  ASSERT_TRUE(pivra::test::runUntil([&] { return seen.size() >= 2; }, 5s));
  pivra::test::runFor(100ms);
  EXPECT_EQ(seen, (std::vector<bool>{true, false})) << "the impostor's signal was ignored";

  watcher.reset();
  logind.emit(true);
  pivra::test::runFor(100ms);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LogindSleepWatcher, NoBusGivesNoWatcher) {
  EXPECT_EQ(pivra::x11::watchLogindSleep([](bool) {}, "unix:path=/nonexistent/bus"), nullptr);
}

}  // namespace
