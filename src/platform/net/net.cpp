/*
 * Finds which interface to treat as Wi-Fi and what its IPv4 address is. The system is read through
 * getifaddrs, sysfs and /proc/net/route, while the choice itself works on values passed in, so it
 * can run on made-up data. The name chosen from an address list can then be looked up in that same
 * list.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pivra::net {

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  // The list has one entry per address, so an interface can appear several times. ifa_addr may be
  // null, and entries of other families are kept with the default family and address.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      a.family = AddressFamily::IPv4;
      a.address = text;
    } else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      a.family = AddressFamily::IPv6;
      a.address = text;
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

bool isWirelessInterface(const std::string& name, const std::filesystem::path& sysClassNet) {
  // A name with a path separator would leave the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  std::error_code ec;
  // With the error code, a failed lookup counts as not wireless instead of throwing.
  return std::filesystem::exists(sysClassNet / name / "wireless", ec);
}

std::optional<std::string> defaultRouteInterface(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...   (hexadecimal fields)
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::string> best;
  long bestMetric = LONG_MAX;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    constexpr unsigned long kRouteUp = 0x1;
    // Flags are hexadecimal: "0003" gives 3, whose lowest bit says the route is up.
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // A default route has both destination and mask zero; a zero destination alone is not enough.
    if (dest != "00000000" || mask != "00000000" || !(f & kRouteUp)) continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // The lowest metric wins: 100 replaces 600. On a tie the earlier line stays.
    if (!best || m < bestMetric) {
      best = iface;
      bestMetric = m;
    }
  }
  return best;
}

std::optional<std::string> defaultRouteInterface() {
  std::ifstream f("/proc/net/route");
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return defaultRouteInterface(s.str());
}

std::string chooseWifiInterface(const std::vector<InterfaceAddress>& addresses,
                                const std::function<bool(const std::string&)>& isWireless,
                                const std::optional<std::string>& defaultRoute) {
  // This name wins outright, even if the interface is down or has no IPv4 address.
  for (const auto& a : addresses)
    if (a.name == "en0") return a.name;
  for (const auto& a : addresses)
    if (a.family == AddressFamily::IPv4 && a.up && !a.loopback && isWireless && isWireless(a.name)) return a.name;
  // The fallback is not checked for being wireless, so it may name a wired interface.
  if (defaultRoute) return *defaultRoute;
  return "";
}

std::optional<std::string> firstIPv4Address(const std::optional<std::vector<InterfaceAddress>>& addresses,
                                            const std::string& interfaceName) {
  if (!addresses) return std::nullopt;
  for (const auto& a : *addresses)
    if (a.family == AddressFamily::IPv4 && a.name == interfaceName) return a.address;
  // An empty string means the list was read but holds no IPv4 address for this name; nullopt means
  // there was no list.
  return std::string();
}

}  // namespace pivra::net
