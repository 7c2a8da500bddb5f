// The Wi-Fi name: the bytes-to-text rule, and the NetworkManager reader against our fake
// NetworkManager on a private bus.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "platform/net/wifi.h"
#include "support/fake_networkmanager/fake_networkmanager.h"

namespace pivra::net {
namespace {

// Checks how raw SSID and connection name bytes become text that can be shown, then runs the
// NetworkManager client against a fake service on a private bus. A test describes the fake by
// arguments: a device is its type (1 wired, 2 Wi-Fi), its name and, for Wi-Fi, the SSID in hex or
// "-" when it is joined to nothing; the primary connection is given by the device's index from
// zero. The client then has to pick a device, read its name and tell a wired primary connection
// apart. Where NetworkManager does not answer, a route table and an interface directory written by
// the test take its place.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives two lower-case digits for each byte, the high half first: the bytes C3 A9 become "c3a9".
// An SSID can hold bytes that a command-line argument cannot carry, such as NUL.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as C3 would be negative and c >>
  // 4 would index before the digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Three bytes in UTF-8, so a text with replacements can be longer than its input.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// An invalid sequence gets one mark for each of its bytes, so the truncated E2 98 gives two. A
// well-formed control character gets a single mark: 7F and then C2 85 give two marks for three
// bytes. NULs at the end are dropped, while one in the middle is replaced.
TEST(SsidText, KeepsUtf8ReplacesWhatCannotBeShown) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;
  };
  // Inputs with NULs state their length, because a string built from a plain literal stops at the
  // first NUL. The literal before "b" is split since b is a hex digit and would join the escape.
  // In the last case 31 + 2 bytes are cut to 32, which leaves C3 alone, so the cut comes before
  // the decoding.
  const std::vector<Case> cases = {
      {"plain", "Cafe", "Cafe"},
      {"UTF-8 kept", "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x93\xB6", "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x93\xB6"},
      {"CJK", "\xE5\x92\x96\xE5\x95\xA1", "\xE5\x92\x96\xE5\x95\xA1"},
      {"empty is no name", "", std::nullopt},
      {"hidden network: only NULs", std::string(6, '\0'), std::nullopt},
      {"NUL padding dropped", std::string("Home\0\0\0", 7), "Home"},
      {"Latin-1 byte", "Caf\xE9", "Caf" + R},
      {"stray continuation", "a\x80z", "a" + R + "z"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"surrogate half", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated sequence", "ab\xE2\x98", "ab" + R + R},
      {"line feed", "two\nlines", "two" + R + "lines"},
      {"NUL inside", std::string("a\0b", 3), "a" + R + "b"},
      {"DEL and C1", "x\x7F\xC2\x85y", "x" + R + R + "y"},
      {"NBSP is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"cut at 32 bytes", std::string(40, 'n'), std::string(32, 'n')},
      {"cut inside a sequence", std::string(31, 'n') + "\xC3\xA9", std::string(31, 'n') + R},
  };
  for (const auto& c : cases) EXPECT_EQ(ssidText(bytes(c.in)), c.out) << c.what;
}

class NetworkManagerReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
  }
  // The caller must keep the returned pointer, as the fake leaves the bus when it is destroyed.
  // EXPECT is used because ASSERT cannot return from a function that gives a value.
  std::unique_ptr<test::FakeNetworkManager> start(std::vector<std::string> args) {
    auto nm = std::make_unique<test::FakeNetworkManager>(bus.address(), std::move(args));
    EXPECT_TRUE(nm->ready());
    return nm;
  }
  test::PrivateDbus bus;
};

TEST_F(NetworkManagerReader, ReadsTheJoinedNetworkOfTheWifiDevice) {
  const std::string name = "Caf\xC3\xA9 \xE2\x98\x95";
  // The wired device is listed first, so a reader that simply took the first device would fail
  // here.
  auto nm = start({"--device", "1:eth0", "--device", "2:wlp2s0:" + hex(name)});
  auto client = createNetworkManagerWifiClient(bus.address());
  auto wifi = client->interface();
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->interfaceName(), "wlp2s0");
  EXPECT_EQ(wifi->ssid(), name);
}

TEST_F(NetworkManagerReader, NonUtf8BytesAreShownSanely) {
  // GBK for "咖啡" and a Latin-1 "é": not UTF-8.
  auto nm = start({"--device", "2:wlan0:bfa7b7c820e9"});
  // The client is a temporary that is gone after this statement, so the interface must be usable
  // without it.
  auto wifi = createNetworkManagerWifiClient(bus.address())->interface();
  ASSERT_NE(wifi, nullptr);
  // BF, A7, B7 and C8 each get a mark, the space (20) is kept, and the lone E9 gets the last one.
  EXPECT_EQ(wifi->ssid(), R + R + R + R + " " + R);
}

TEST_F(NetworkManagerReader, OversizedAnswerIsCut) {
  // 300 bytes are far beyond the 32 that an SSID may have, so the reader must not rely on the
  // service to keep that limit.
  auto nm = start({"--device", "2:wlan0:" + hex(std::string(300, 'x'))});
  auto wifi = createNetworkManagerWifiClient(bus.address())->interface();
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->ssid(), std::string(32, 'x'));
}

TEST_F(NetworkManagerReader, NoWifiDeviceNoNetworkManagerNoBusGiveNoInterface) {
  {
    // The inner scope ends this fake's life, which sets up the next check.
    auto nm = start({"--device", "1:eth0", "--device", "1:eth1"});
    EXPECT_EQ(createNetworkManagerWifiClient(bus.address())->interface(), nullptr) << "no Wi-Fi device";
  }
  // The fake is gone: the name has no owner on the bus.
  EXPECT_EQ(createNetworkManagerWifiClient(bus.address())->interface(), nullptr) << "no NetworkManager";
  // Creating a client for an unreachable bus still gives an object; the failure shows as a null
  // interface.
  EXPECT_EQ(createNetworkManagerWifiClient("unix:path=/nonexistent/pivra-bus")->interface(), nullptr) << "no bus";
}

TEST_F(NetworkManagerReader, WifiDeviceJoinedToNothingHasNoName) {
  auto nm = start({"--device", "2:wlan0:-"});
  auto wifi = createNetworkManagerWifiClient(bus.address())->interface();
  // A device without a network is still returned: a null interface means no Wi-Fi device, a
  // missing ssid means no name.
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->interfaceName(), "wlan0");
  EXPECT_EQ(wifi->ssid(), std::nullopt);
  // An empty SSID (what a hidden network reports) is no name either.
  ASSERT_TRUE(nm->setSsid(0, ""));
  // The same interface object is asked again and must see the changed SSID.
  EXPECT_EQ(wifi->ssid(), std::nullopt);
}

TEST_F(NetworkManagerReader, ChoosesPrimaryThenJoinedThenFirstWifiDevice) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;
  };
  // The first case has wlan0 joined and listed first, yet index 1 is primary and wins. In the
  // third case the primary is eth0, which is no Wi-Fi device, so the choice falls back to the
  // joined one.
  const std::vector<Case> cases = {
      {"the primary connection's device",
       {"--device", "2:wlan0:" + hex("First"), "--device", "2:wlan1:" + hex("Second"), "--primary", "1"}, "wlan1"},
      {"no primary: the first joined one",
       {"--device", "1:eth0", "--device", "2:wlan0:-", "--device", "2:wlan1:" + hex("Joined")}, "wlan1"},
      {"wired primary: the first joined Wi-Fi",
       {"--device", "1:eth0", "--device", "2:wlan0:" + hex("Joined"), "--primary", "0"}, "wlan0"},
      {"none joined: the first Wi-Fi device", {"--device", "2:wlan0:-", "--device", "2:wlan1:-"}, "wlan0"},
  };
  for (const auto& c : cases) {
    // Each fake is destroyed at the end of its round, so the next one finds the bus name free.
    auto nm = start(c.args);
    auto wifi = createNetworkManagerWifiClient(bus.address())->interface();
    ASSERT_NE(wifi, nullptr) << c.what;
    EXPECT_EQ(wifi->interfaceName(), c.expected) << c.what;
  }
}

// The primary connection when it is no Wi-Fi one: a wired network has no SSID but is a network.
TEST_F(NetworkManagerReader, TellsAWiredPrimaryConnectionByItsTypeAndName) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Empty when there is no other connection to tell of; a connection without a usable name still
    // has a value, with only its type set.
    std::optional<OtherConnection> expected;
  };
  // The number before the colon in --name is the device index. Without --name the fake answers
  // "fake connection", which the second case expects.
  const std::vector<Case> cases = {
      {"wired primary", {"--device", "1:eth0", "--primary", "0", "--name", "0:Wired connection 1"},
       OtherConnection{"802-3-ethernet", "Wired connection 1"}},
      {"wired primary beside an unjoined Wi-Fi device",
       {"--device", "2:wlan0:-", "--device", "1:enp3s0", "--primary", "1"},
       OtherConnection{"802-3-ethernet", "fake connection"}},
      {"a name with a control character", {"--device", "1:eth0", "--primary", "0", "--name", "0:LAN\x01"},
       OtherConnection{"802-3-ethernet", "LAN" + R}},
      {"a name of blanks is none", {"--device", "1:eth0", "--primary", "0", "--name", "0:  "},
       OtherConnection{"802-3-ethernet", std::nullopt}},
      {"a Wi-Fi primary is not another connection",
       {"--device", "1:eth0", "--device", "2:wlan0:" + hex("Joined"), "--primary", "1"}, std::nullopt},
      {"wired but not primary", {"--device", "1:eth0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto nm = start(c.args);
    EXPECT_EQ(createNetworkManagerWifiClient(bus.address())->otherPrimaryConnection(), c.expected);
  }
  // Route paths that do not exist keep the result independent of the routes of the machine running
  // the test.
  EXPECT_EQ(createNetworkManagerWifiClient("unix:path=/nonexistent/pivra-bus", RouteFiles{"/nonexistent", "/nonexistent"})
                ->otherPrimaryConnection(),
            std::nullopt)
      << "no bus, no route table";
}

// Without NetworkManager (not on the bus, or no bus at all) a computer whose default route goes
// out of a wired interface is on a wired network, not on none; one whose default route is
// wireless, or that has no default route, says nothing of it. NetworkManager's own answer counts
// where it runs.
TEST_F(NetworkManagerReader, WithoutNetworkManagerTheDefaultRoutesWiredInterfaceIsTheConnection) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("pivra-routes-" + std::to_string(::getpid()));
  fs::create_directories(dir / "net" / "eth0");
  // Follows sysfs, where a wireless interface has a "wireless" directory; eth0 is left without one
  // and so counts as wired.
  fs::create_directories(dir / "net" / "wlan0" / "wireless");
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // The stream is a temporary, closed at the end of its statement, so the rows are on disk before
  // the path is handed out.
  auto table = [&](const char* name, const std::string& rows) {
    std::ofstream(dir / name) << header << rows;
    return dir / name;
  };
  // The first row is the default route, with destination and mask both zero. The second is an
  // ordinary subnet route with a non-zero mask.
  const fs::path wired = table("wired", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  const fs::path wireless = table("wireless", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  // eth0 is wired and has a route, but not a default one, so it must not be taken for the
  // connection.
  const fs::path noDefault = table("none", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  // A route table knows no connection names, so only the type can be given.
  const std::optional<OtherConnection> wiredConnection = OtherConnection{"802-3-ethernet", std::nullopt};
  struct Case {
    const char* what;
    std::string bus;
    fs::path routes;
    std::optional<OtherConnection> expected;
  };
  const Case cases[] = {
      {"no NetworkManager on the bus, a wired default route", bus.address(), wired, wiredConnection},
      {"no bus at all, a wired default route", "unix:path=/nonexistent/pivra-bus", wired, wiredConnection},
      {"a wireless default route", bus.address(), wireless, std::nullopt},
      {"no default route", bus.address(), noDefault, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(createNetworkManagerWifiClient(c.bus, RouteFiles{c.routes, dir / "net"})->otherPrimaryConnection(), c.expected);
  }
  // NetworkManager there, with no primary connection: its word stands.
  auto nm = start({"--device", "1:eth0"});
  // The wired table from above is passed again, so the empty answer shows that the routes are not
  // consulted while NetworkManager runs.
  EXPECT_EQ(createNetworkManagerWifiClient(bus.address(), RouteFiles{wired, dir / "net"})->otherPrimaryConnection(), std::nullopt);
  // The checks above are EXPECTs, which do not leave the test, so a failed one still gets here and
  // the directory is removed.
  fs::remove_all(dir);
}

TEST(ConnectionNameText, CleanedAndCutBetweenCharacters) {
  EXPECT_EQ(connectionNameText("Wired connection 1"), std::optional<std::string>("Wired connection 1"));
  EXPECT_EQ(connectionNameText(""), std::nullopt);
  EXPECT_EQ(connectionNameText("   "), std::nullopt);
  EXPECT_EQ(connectionNameText("a\tb"), std::optional<std::string>("a" + R + "b"));
  // 127 ASCII bytes then a 3-byte character across the 128-byte cut: it goes whole.
  const std::string cut = std::string(127, 'x') + "\xE6\x9C\x89" + "tail";
  // 127 + 3 bytes put the limit after the character's first byte. Unlike an SSID cut in the same
  // way, the name ends without a replacement mark.
  EXPECT_EQ(connectionNameText(cut), std::optional<std::string>(std::string(127, 'x')));
}

TEST_F(NetworkManagerReader, ReadsAgainAtEveryCallAndSurvivesARestartOfNetworkManager) {
  auto nm = start({"--device", "2:wlan0:" + hex("Office")});
  auto client = createNetworkManagerWifiClient(bus.address());
  // This one object is kept across the SSID changes below, so a name remembered from the first
  // read would show up as a failure.
  auto wifi = client->interface();
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->ssid(), "Office");
  ASSERT_TRUE(nm->setSsid(0, hex("Guest")));
  EXPECT_EQ(wifi->ssid(), "Guest");
  ASSERT_TRUE(nm->setSsid(0, "-"));
  EXPECT_EQ(wifi->ssid(), std::nullopt);

  nm.reset();
  // With the service gone the old interface gives no name, not the last one it read.
  EXPECT_EQ(wifi->ssid(), std::nullopt);
  EXPECT_EQ(client->interface(), nullptr);
  // The same client is used with the new fake, so it must find a service that left the bus and
  // came back.
  nm = start({"--device", "2:wlan0:" + hex("Back")});
  wifi = client->interface();
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->ssid(), "Back");
}

}  // namespace
}  // namespace pivra::net
