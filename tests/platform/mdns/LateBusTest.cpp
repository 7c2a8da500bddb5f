// The application may start before the system bus is reachable (or while it is being
// restarted): discovery must connect by itself once it is there. A process of its own, as the
// discovery client is made once per process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mdns_peer.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using namespace mdnstest;

TEST(AvahiDiscoveryLateBus, ConnectsOnceTheBusAppears) {
  REQUIRE_MDNS_PEER();
  const std::string name = unique("Late") + "\nlate-" + std::to_string(::getpid()) + "\n000001";
  auto publisher = publish(name);  // with the real bus

  // The bus the run's daemon is on.
  const char* real = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string realAddress = real && *real ? real : "unix:path=/run/dbus/system_bus_socket";
  ASSERT_EQ(realAddress.rfind("unix:path=", 0), 0u) << realAddress;
  const std::string realPath = realAddress.substr(10, realAddress.find(',') - 10);

  // Our client looks for the bus at a path where nothing is yet.
  const std::string path = "/tmp/pivra-late-bus-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1), 0);
  Events events;
  auto browser = browse(events);
  test::runFor(1500ms);
  EXPECT_EQ(events.count(true, name), 0);

  // The bus appears there.
  ASSERT_EQ(::symlink(realPath.c_str(), path.c_str()), 0);
  const bool found = test::runUntil([&] { return events.count(true, name) == 1; }, 20s);
  ::unlink(path.c_str());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", realAddress.c_str(), 1);
  EXPECT_TRUE(found) << "discovery did not connect after the bus appeared";
}

}  // namespace
}  // namespace pivra
