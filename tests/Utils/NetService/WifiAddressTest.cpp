/*
 * Checks how the Wi-Fi address of this machine is found: choosing an interface from a list,
 * telling a wireless one by its folder, reading the default route from a route table, and taking
 * the first IPv4 address of the interface that results. The first four tests bring their own
 * lists, folders and text, so the machine's network plays no part in them. The last one goes
 * through the stored setting and the real interface list, so it has to put the configuration
 * folder back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <unistd.h>

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "platform/defaults/defaults.h"
#include "platform/net/net.h"

namespace pivra {
namespace {

using net::AddressFamily;
using net::InterfaceAddress;

InterfaceAddress v4(std::string name, std::string address, bool up = true, bool loopback = false) {
  return {std::move(name), AddressFamily::IPv4, std::move(address), up, loopback};
}
InterfaceAddress v6(std::string name, std::string address) { return {std::move(name), AddressFamily::IPv6, std::move(address), true, false}; }

TEST(WifiInterface, ChoiceRule) {
  const std::set<std::string> wireless = {"wlan0", "wlp2s0", "wlan9"};
  // The test for wireless is handed in, so the rule can be tried without real hardware. wlan9
  // counts as wireless but has only an IPv6 address, which is why wlp2s0 wins in the second case.
  auto isWireless = [&](const std::string& n) { return wireless.count(n) > 0; };
  const InterfaceAddress lo = v4("lo", "127.0.0.1", true, true);
  struct Case {
    const char* why;
    std::vector<InterfaceAddress> list;
    std::optional<std::string> defaultRoute;
    const char* expected;
  } cases[] = {
      {"en0 wins when present", {lo, v4("wlan0", "192.168.1.5"), v6("en0", "fe80::1")}, "eth0", "en0"},
      {"first up wireless with IPv4", {lo, v4("eth0", "10.0.0.2"), v6("wlan9", "fe80::2"), v4("wlp2s0", "192.168.1.5")},
       "eth0", "wlp2s0"},
      {"a down wireless is skipped", {v4("wlan0", "192.168.1.5", false), v4("eth0", "10.0.0.2")}, "eth0", "eth0"},
      {"wireless without IPv4 falls back to the default route", {v6("wlan0", "fe80::3"), v4("eth0", "10.0.0.2")},
       "eth0", "eth0"},
      {"nothing wireless, no default route", {lo, v4("eth0", "10.0.0.2")}, std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::chooseWifiInterface(c.list, isWireless, c.defaultRoute), c.expected) << c.why;
}

TEST(WifiInterface, WirelessIsTheSysfsFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("pivra-sysnet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "wlan0" / "wireless");
  std::filesystem::create_directories(root / "eth0");
  EXPECT_TRUE(net::isWirelessInterface("wlan0", root));
  EXPECT_FALSE(net::isWirelessInterface("eth0", root));
  EXPECT_FALSE(net::isWirelessInterface("missing", root));
  // Joined to the root this path leads back to the real wlan0 folder, which does hold a wireless
  // folder. A plain path join would answer true, so a name with path parts must be refused.
  EXPECT_FALSE(net::isWirelessInterface("../" + root.filename().string() + "/wlan0", root));
  EXPECT_FALSE(net::isWirelessInterface("", root));
  std::filesystem::remove_all(root);
}

TEST(WifiInterface, DefaultRouteParsing) {
  // A destination of 00000000 marks a default route. wlan0 and eth1 both have one, and the lower
  // metric wins, 100 against 600. tun0 has metric 1 but flags 0000, so it must not win.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n";  // not up
  EXPECT_EQ(net::defaultRouteInterface(table), "eth1");
  EXPECT_EQ(net::defaultRouteInterface("Iface\tDestination\n"), std::nullopt);
  EXPECT_EQ(net::defaultRouteInterface(""), std::nullopt);
}

TEST(WifiInterface, AddressOfTheChosenOrConfiguredInterface) {
  // With nothing wireless and no en0 in the list, the rule falls through to the default route
  // given as the last argument.
  auto none = [](const std::string&) { return false; };
  const std::vector<InterfaceAddress> list = {v4("lo", "127.0.0.1", true, true), v6("eth0", "fe80::1"),
                                              v4("eth0", "192.168.3.4"), v4("eth0", "192.168.3.5"),
                                              v6("eth1", "fe80::9")};
  using M = NetServiceBrowserManager;
  EXPECT_EQ(M::wifiIPAddress(list, std::nullopt, none, "eth0"), "192.168.3.4");  // first IPv4 of it
  EXPECT_EQ(M::wifiIPAddress(list, "", none, "eth0"), "192.168.3.4");            // empty setting: the rule
  EXPECT_EQ(M::wifiIPAddress(list, "lo", none, "eth0"), "127.0.0.1");            // the setting wins
  EXPECT_EQ(M::wifiIPAddress(list, "eth1", none, "eth0"), "");                   // no IPv4 there
  EXPECT_EQ(M::wifiIPAddress(list, std::nullopt, none, std::nullopt), "");       // no interface at all
  // An empty string means the list was read but gave no address; nullopt is kept for a list that
  // could not be read.
  EXPECT_EQ(M::wifiIPAddress(std::nullopt, "eth0", none, "eth0"), std::nullopt);  // list unreadable
}

// The real interface list of this machine, through the user default.
TEST(WifiInterface, SettingNamesTheInterface) {
  const auto dir = std::filesystem::temp_directory_path() / ("pivra-wifi-defaults-" + std::to_string(::getpid()));
  defaults::Defaults::setConfigDirForTesting(dir);
  defaults::Defaults::standard().setString(kWifiInterfaceKey, "lo");
  EXPECT_EQ(NetServiceBrowserManager::getLocalWifiIPAddress(), "127.0.0.1");
  // The code is resolved with the help of the interface's own address, so the same six digits give
  // an empty string below, where the setting names an interface that does not exist.
  EXPECT_EQ(NetServiceBrowserManager::analysisCode6BitToIp("000001"), "127.0.0.1");
  defaults::Defaults::standard().setString(kWifiInterfaceKey, "pivra-no-such-if");
  EXPECT_EQ(NetServiceBrowserManager::getLocalWifiIPAddress(), "");
  EXPECT_EQ(NetServiceBrowserManager::analysisCode6BitToIp("000001"), "");
  // The key goes while the test folder is still in force; after the next line the removal would
  // reach another configuration.
  defaults::Defaults::standard().removeObjectForKey(kWifiInterfaceKey);
  defaults::Defaults::setConfigDirForTesting(std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pivra
