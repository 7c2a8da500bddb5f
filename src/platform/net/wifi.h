#pragma once
// The name (SSID) of the Wi-Fi network this computer is joined to, from NetworkManager over the
// system D-Bus.
//
//   auto wifi = net::sharedWifiClient()->interface();   // null: no NetworkManager, no Wi-Fi
//   std::optional<std::string> name = wifi ? wifi->ssid() : std::nullopt;
//
// Both calls make D-Bus round trips (each bounded by kWifiCallTimeout): call them from a queue
// of your own, never from the main queue. Safe from any thread.
//
// Which device: the Wi-Fi device of NetworkManager's primary connection; else the first Wi-Fi
// device that is joined to an access point; else the first Wi-Fi device. A computer on a wired
// network (no Wi-Fi name) can be told by otherPrimaryConnection().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::net {

inline constexpr std::chrono::milliseconds kWifiCallTimeout{500};
// IEEE 802.11 allows at most 32 bytes; a longer answer is cut there.
inline constexpr size_t kMaxSsidBytes = 32;

// The SSID's bytes as text to show: trailing NUL padding dropped, cut at kMaxSsidBytes, UTF-8
// kept, every byte of an invalid UTF-8 sequence and every control character (C0, DEL, C1)
// replaced by U+FFFD. nullopt for an empty (hidden) SSID.
std::optional<std::string> ssidText(const std::vector<uint8_t>& bytes);

// A connection's name as NetworkManager gives it, made text to show the same way, cut (between
// characters) at kMaxConnectionNameBytes; nullopt for a name of blanks or nothing.
inline constexpr size_t kMaxConnectionNameBytes = 128;
std::optional<std::string> connectionNameText(std::string_view name);

// NetworkManager's primary connection (the one of the default route) when it is not Wi-Fi.
struct OtherConnection {
  std::string type;                 // NetworkManager's connection type ("802-3-ethernet", "vpn", ...)
  std::optional<std::string> name;  // its name (Id) as text to show; nullopt when it has none
  bool operator==(const OtherConnection&) const = default;
};
inline constexpr std::string_view kWifiConnectionType = "802-11-wireless";

class WifiInterface {
 public:
  virtual ~WifiInterface() = default;
  // The kernel's interface name ("wlan0"); "" when unknown.
  virtual std::string interfaceName() const = 0;
  // The name of the network the interface is joined to now; nullopt when it is joined to none,
  // the name is empty, or it cannot be read.
  virtual std::optional<std::string> ssid() = 0;
};

class WifiClient {
 public:
  virtual ~WifiClient() = default;
  // The Wi-Fi interface to read the name from, chosen now; null when NetworkManager is not
  // running (or the bus cannot be reached) or it has no Wi-Fi device.
  virtual std::shared_ptr<WifiInterface> interface() = 0;
  // The primary connection when it is not a Wi-Fi one (a wired network, a VPN); nullopt when
  // there is no primary connection or it is Wi-Fi.
  virtual std::optional<OtherConnection> otherPrimaryConnection() { return std::nullopt; }
};

// Where the kernel tells the default route and which interfaces are wireless: read when
// NetworkManager cannot be asked, so a wired network is still told as one.
struct RouteFiles {
  std::filesystem::path procNetRoute = "/proc/net/route";
  std::filesystem::path sysClassNet = "/sys/class/net";
};
inline constexpr std::string_view kWiredConnectionType = "802-3-ethernet";

// NetworkManager on the bus at `busAddress` ("" = the system bus). The connection is made at
// the first call and made again after it broke. Without NetworkManager, otherPrimaryConnection()
// answers a wired connection (without a name) when the default route's interface is not a
// wireless one.
std::shared_ptr<WifiClient> createNetworkManagerWifiClient(std::string busAddress = {}, RouteFiles routes = {});
// The process's client on the system bus.
std::shared_ptr<WifiClient> sharedWifiClient();

}  // namespace pivra::net
