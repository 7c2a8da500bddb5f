#pragma once
// Interface addresses of this computer, and which interface counts as its Wi-Fi.
//
// Linux names no interface "en0"; the Wi-Fi interface is chosen by chooseWifiInterface() unless
// the user names one in the settings.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::net {

enum class AddressFamily { IPv4, IPv6, Other };

struct InterfaceAddress {
  std::string name;      // interface name
  AddressFamily family = AddressFamily::Other;
  std::string address;   // dotted decimal / IPv6 text; empty for other families
  bool up = false;
  bool loopback = false;
};

// The system's list of interface addresses in its order; nullopt when it cannot be read.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

// True when /sys/class/net/<name>/wireless exists.
bool isWirelessInterface(const std::string& name, const std::filesystem::path& sysClassNet = "/sys/class/net");

// The interface of the default IPv4 route (lowest metric) in the text of /proc/net/route.
std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute);
// The same, read from /proc/net/route.
std::optional<std::string> defaultRouteInterface();

// "en0" when the list has it; else the first up, non-loopback interface with an IPv4 address
// that is wireless; else the interface of the default route; else the empty text.
std::string chooseWifiInterface(const std::vector<InterfaceAddress>& addresses,
                                const std::function<bool(const std::string&)>& isWireless,
                                const std::optional<std::string>& defaultRoute);

// The first IPv4 address of `interfaceName` in the list as dotted text; "" when it has none;
// nullopt when the list could not be read.
std::optional<std::string> firstIPv4Address(const std::optional<std::vector<InterfaceAddress>>& addresses,
                                            const std::string& interfaceName);

}  // namespace pivra::net
