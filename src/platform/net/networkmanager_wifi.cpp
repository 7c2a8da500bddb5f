// The Wi-Fi name from NetworkManager's D-Bus objects: the manager's devices and primary
// connection, a device's type and active access point, the access point's Ssid bytes; and the
// primary connection's type and name when it is no Wi-Fi one (without NetworkManager, the kernel's
// default route tells a wired network).
#include <systemd/sd-bus.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/net/wifi.h"

namespace pivra::net {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActiveConnectionInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr uint32_t kDeviceTypeWifi = 2;
// A peer that lists more devices than any computer has is cut short.
constexpr size_t kMaxDevices = 64;

// sd-bus reports failures as negative errno values. These four mean the connection itself is gone,
// not that one call failed, so property() drops the bus on them and keeps it on other errors.
bool brokenConnection(int r) { return r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE || r == -ESHUTDOWN; }

// Holds one bus connection, opened at the first read, for itself and the Interface objects it
// hands out. interface(), otherPrimaryConnection() and ssidOfDevice() take mutex_, which is not
// recursive: they must not call one another, and the private helpers must not lock it. Objects
// have to be owned by a shared_ptr, since interface() uses shared_from_this().
class NetworkManagerClient final : public WifiClient, public std::enable_shared_from_this<NetworkManagerClient> {
 public:
  NetworkManagerClient(std::string address, RouteFiles routes) : address_(std::move(address)), routes_(std::move(routes)) {}
  // Accepts a null bus, so a client that never connected is destroyed the same way.
  ~NetworkManagerClient() override { sd_bus_flush_close_unref(bus_); }

  std::shared_ptr<WifiInterface> interface() override;
  std::optional<OtherConnection> otherPrimaryConnection() override;
  std::optional<std::string> ssidOfDevice(const std::string& devicePath);

 private:
  class Interface;

  // All below run under mutex_: an sd_bus is not to be used from two threads at once.
  sd_bus* connection();
  // Reads one property with the reader, which gets the reply positioned inside the variant.
  template <typename Reader>
  bool property(const std::string& path, const char* interface, const char* member, const char* type, Reader read);
  std::optional<std::string> objectPath(const std::string& path, const char* interface, const char* member);
  std::optional<std::vector<std::string>> objectPaths(const std::string& path, const char* interface,
                                                      const char* member);
  std::optional<uint32_t> uint32(const std::string& path, const char* interface, const char* member);
  std::optional<std::string> string(const std::string& path, const char* interface, const char* member);
  // An empty optional is unequal to any number, so a device whose type cannot be read counts as
  // not being Wi-Fi.
  bool isWifiDevice(const std::string& path) { return uint32(path, kDeviceInterface, "DeviceType") == kDeviceTypeWifi; }
  std::optional<std::string> activeAccessPoint(const std::string& devicePath);
  // Logs a change of what keeps the name from being read (not every failed read: polls repeat).
  void note(const std::string& problem);

  // Without NetworkManager: a wired connection when the default route goes out of a wired
  // interface.
  std::optional<OtherConnection> wiredByDefaultRoute();

  std::mutex mutex_;
  const std::string address_;
  const RouteFiles routes_;
  sd_bus* bus_ = nullptr;
  std::string lastProblem_;
};

// Keeps the client, and with it the bus connection, alive as long as the handle exists. The name
// is fixed when the handle is made, while ssid() asks the bus at each call and so follows a change
// of access point on the same device.
class NetworkManagerClient::Interface final : public WifiInterface {
 public:
  Interface(std::shared_ptr<NetworkManagerClient> client, std::string path, std::string name)
      : client_(std::move(client)), path_(std::move(path)), name_(std::move(name)) {}
  std::string interfaceName() const override { return name_; }
  std::optional<std::string> ssid() override { return client_->ssidOfDevice(path_); }

 private:
  std::shared_ptr<NetworkManagerClient> client_;
  const std::string path_, name_;
};

// Gives the open bus, or replaces one that has closed. A failure returns null and leaves bus_
// null, so the next property read tries again from the start.
sd_bus* NetworkManagerClient::connection() {
  if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  sd_bus* bus = nullptr;
  int r;
  if (address_.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    // Makes sd_bus_start() register with a bus daemon, which a connection built from a plain
    // address does not do by itself. It has to be set before the start.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // Releases a half-configured bus as well; bus is still null when not even the object could be
    // made.
    sd_bus_flush_close_unref(bus);
    note("no system bus (" + std::to_string(r) + ")");
    return nullptr;
  }
  // sd-bus takes microseconds. The limit holds for each call, and callers keep mutex_ during the
  // call, so a method that reads several properties can block other threads for a multiple of it.
  sd_bus_set_method_call_timeout(bus, std::chrono::duration_cast<std::chrono::microseconds>(kWifiCallTimeout).count());
  bus_ = bus;
  return bus_;
}

// False when there is no bus, the call fails or the reader rejects the reply. Strings and arrays
// that the reader gets point into the message, which is released right after it returns, so the
// reader must copy what it wants to keep.
template <typename Reader>
bool NetworkManagerClient::property(const std::string& path, const char* interface, const char* member,
                                    const char* type, Reader read) {
  sd_bus* bus = connection();
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Also checks that the variant holds the given type, so a property of another type ends up in
  // the error branch and never reaches the reader.
  int r = sd_bus_get_property(bus, kService, path.c_str(), interface, member, &error, &reply, type);
  if (r < 0) {
    // Only an absent service is noted here. Other failures, such as a device object that vanished
    // between two reads, pass without a log line.
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      note("NetworkManager is not running");
    // Nulling bus_ makes the next connection() open a new one. The failed read itself is not
    // repeated; its caller gets false.
    if (brokenConnection(r)) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return false;
  }
  const bool ok = read(reply);
  sd_bus_message_unref(reply);
  return ok;
}

std::optional<std::string> NetworkManagerClient::objectPath(const std::string& path, const char* interface,
                                                            const char* member) {
  std::optional<std::string> out;
  property(path, interface, member, "o", [&](sd_bus_message* m) {
    const char* p = nullptr;
    // The read returns 0 without setting the pointer when nothing is left in the message, hence
    // the null check beside the error check.
    if (sd_bus_message_read_basic(m, 'o', &p) < 0 || !p) return false;
    out = p;
    return true;
  });
  return out;
}

// An empty array gives an empty vector, and only a failed read gives nullopt; interface() tells
// the two apart. A read error in the middle of the array ends the loop and keeps the paths read so
// far.
std::optional<std::vector<std::string>> NetworkManagerClient::objectPaths(const std::string& path,
                                                                          const char* interface, const char* member) {
  std::optional<std::vector<std::string>> out;
  property(path, interface, member, "ao", [&](sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "o") < 0) return false;
    std::vector<std::string> paths;
    const char* p = nullptr;
    while (paths.size() < kMaxDevices && sd_bus_message_read_basic(m, 'o', &p) > 0) paths.emplace_back(p);
    out = std::move(paths);
    return true;
  });
  return out;
}

std::optional<uint32_t> NetworkManagerClient::uint32(const std::string& path, const char* interface,
                                                     const char* member) {
  std::optional<uint32_t> out;
  property(path, interface, member, "u", [&](sd_bus_message* m) {
    uint32_t v = 0;
    if (sd_bus_message_read_basic(m, 'u', &v) < 0) return false;
    out = v;
    return true;
  });
  return out;
}

std::optional<std::string> NetworkManagerClient::string(const std::string& path, const char* interface,
                                                        const char* member) {
  std::optional<std::string> out;
  property(path, interface, member, "s", [&](sd_bus_message* m) {
    const char* s = nullptr;
    if (sd_bus_message_read_basic(m, 's', &s) < 0 || !s) return false;
    out = s;
    return true;
  });
  return out;
}

std::optional<std::string> NetworkManagerClient::activeAccessPoint(const std::string& devicePath) {
  auto ap = objectPath(devicePath, kWirelessInterface, "ActiveAccessPoint");
  // D-Bus has no null object path, so NetworkManager answers "/" when the device is not connected
  // to an access point.
  if (!ap || *ap == "/") return std::nullopt;
  return ap;
}

// Logs only when the text differs from the previous one, so a poll that fails the same way ten
// times logs once. An empty text replaces the remembered one without a log line, so the same
// problem coming after it is logged anew.
void NetworkManagerClient::note(const std::string& problem) {
  if (problem == lastProblem_) return;
  lastProblem_ = problem;
  if (!problem.empty()) LOG_INFO("Wi-Fi name cannot be read: {}", problem);
}

// Picks in three steps: a Wi-Fi device that carries the primary connection, else the first Wi-Fi
// device with an active access point, else the first Wi-Fi device. With two unconnected adapters
// the first listed wins; if only the second is connected, the second does. Null when the device
// list cannot be read or holds no Wi-Fi device.
std::shared_ptr<WifiInterface> NetworkManagerClient::interface() {
  std::lock_guard lock(mutex_);
  const auto devices = objectPaths(kManagerPath, kManagerInterface, "Devices");
  if (!devices) return nullptr;
  auto make = [&](const std::string& path) {
    note("");
    return std::make_shared<Interface>(shared_from_this(), path,
                                       string(path, kDeviceInterface, "Interface").value_or(""));
  };
  // When this read fails, or the primary connection runs over a cable, no device matches here and
  // the scan of all devices below decides.
  if (auto primary = objectPath(kManagerPath, kManagerInterface, "PrimaryConnection"); primary && *primary != "/") {
    if (auto carried = objectPaths(*primary, kActiveConnectionInterface, "Devices"))
      for (const auto& d : *carried)
        if (isWifiDevice(d)) return make(d);
  }
  std::optional<std::string> firstWifi;
  for (const auto& d : *devices) {
    if (!isWifiDevice(d)) continue;
    if (!firstWifi) firstWifi = d;
    if (activeAccessPoint(d)) return make(d);
  }
  if (firstWifi) return make(*firstWifi);
  note("NetworkManager has no Wi-Fi device");
  return nullptr;
}

// Uses files only, no bus. Nullopt when the route file cannot be opened, there is no default route
// or its interface is wireless. The kernel knows no connection name, so the name stays unset.
std::optional<OtherConnection> NetworkManagerClient::wiredByDefaultRoute() {
  std::ifstream file(routes_.procNetRoute);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  const auto iface = defaultRouteInterface(text.str());
  if (!iface || isWirelessInterface(*iface, routes_.sysClassNet)) return std::nullopt;
  return OtherConnection{std::string(kWiredConnectionType), std::nullopt};
}

std::optional<OtherConnection> NetworkManagerClient::otherPrimaryConnection() {
  std::lock_guard lock(mutex_);
  const auto primary = objectPath(kManagerPath, kManagerInterface, "PrimaryConnection");
  // NetworkManager not there (or not answering): the kernel's default route tells a wired network.
  if (!primary) return wiredByDefaultRoute();
  // NetworkManager answered that it has no primary connection. Unlike a failed read, this does not
  // fall back to the route table.
  if (*primary == "/") return std::nullopt;
  const auto type = string(*primary, kActiveConnectionInterface, "Type");
  // With an unreadable type it is unknown whether the connection is Wi-Fi, so none is reported.
  if (!type || *type == kWifiConnectionType) return std::nullopt;
  const auto id = string(*primary, kActiveConnectionInterface, "Id");
  // A missing name does not discard the result: the type alone is still returned.
  return OtherConnection{*type, id ? connectionNameText(*id) : std::nullopt};
}

// Looks up the access point anew at each call. If it disappears between the two reads, the second
// fails and the result is nullopt.
std::optional<std::string> NetworkManagerClient::ssidOfDevice(const std::string& devicePath) {
  std::lock_guard lock(mutex_);
  const auto ap = activeAccessPoint(devicePath);
  if (!ap) return std::nullopt;
  // Stays unset when the read fails, which keeps that case apart from an Ssid of zero bytes; the
  // latter goes to ssidText() as an empty list.
  std::optional<std::vector<uint8_t>> bytes;
  property(*ap, kAccessPointInterface, "Ssid", "ay", [&](sd_bus_message* m) {
    const void* data = nullptr;
    size_t size = 0;
    // Gives a pointer into the message instead of a copy, so the bytes must be copied before the
    // reader returns.
    if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    // Only the bytes an SSID can have are copied, whatever the peer sent.
    bytes.emplace(p, p + (size < kMaxSsidBytes ? size : kMaxSsidBytes));
    return true;
  });
  if (!bytes) return std::nullopt;
  return ssidText(*bytes);
}

}  // namespace

// An empty address selects the system bus. Nothing is connected yet; that happens at the first
// property read.
std::shared_ptr<WifiClient> createNetworkManagerWifiClient(std::string busAddress, RouteFiles routes) {
  return std::make_shared<NetworkManagerClient>(std::move(busAddress), std::move(routes));
}

std::shared_ptr<WifiClient> sharedWifiClient() {
  // Never destroyed, like the other process-wide clients: a poll may still be reading at exit.
  static const auto* client = new std::shared_ptr<WifiClient>(createNetworkManagerWifiClient());
  return *client;
}

}  // namespace pivra::net
