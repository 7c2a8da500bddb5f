// A small NetworkManager of our own for tests: it owns "org.freedesktop.NetworkManager" on the
// bus it is given and serves the objects and properties a Wi-Fi name reader looks at, with the
// real paths, interfaces and types:
//
//   /org/freedesktop/NetworkManager             org.freedesktop.NetworkManager
//       Devices, AllDevices (ao), PrimaryConnection (o), ActiveConnections (ao), Version (s),
//       WirelessEnabled (b); GetDevices(), GetAllDevices() -> ao
//   /org/freedesktop/NetworkManager/Devices/N   org.freedesktop.NetworkManager.Device
//       DeviceType (u: 1 Ethernet, 2 Wi-Fi), Interface (s), State (u), ActiveConnection (o)
//                                               org.freedesktop.NetworkManager.Device.Wireless
//       ActiveAccessPoint (o), AccessPoints (ao)   (Wi-Fi devices only)
//   /org/freedesktop/NetworkManager/AccessPoint/N  org.freedesktop.NetworkManager.AccessPoint
//       Ssid (ay), Strength (y), Frequency (u)
//   /org/freedesktop/NetworkManager/ActiveConnection/N  org.freedesktop.NetworkManager.Connection.Active
//       Devices (ao), Type (s), Id (s), Default (b)
//   and on the manager PrimaryConnectionType (s): the primary connection's Type, "" without one.
//
// Usage: fake_networkmanager --address BUS [--device TYPE:IFACE[:SSID]]... [--primary N]
//                            [--name N:TEXT]...
//   SSID is the name's bytes in hex ("" for an empty name), or "-" for a device joined to no
//   access point. --primary N makes device N's connection the primary one (a wired device's
//   connection is a wired primary connection, type "802-3-ethernet"). --name N:TEXT names
//   device N's connection (its Id; "fake connection" by default).
// Prints "ready" once it owns the name. A test-only method changes a device's network:
//   org.pivra.test.FakeNetworkManager.SetSsid(u device, s ssid) on the manager's path (same
//   SSID format).
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kRoot = "/org/freedesktop/NetworkManager";

struct AccessPoint {
  std::string path;
  std::vector<uint8_t> ssid;
};

struct Connection {
  std::string path;
  std::vector<std::string> devices;
  std::string type;
  std::string id = "fake connection";
};

// The path "/" stands for "no object" in both fields that point elsewhere, because a D-Bus object
// path cannot be empty; the getters compare against it.
struct Device {
  std::string path;
  uint32_t type = 0;
  std::string iface;
  std::string activeAccessPoint = "/";
  std::string activeConnection = "/";
};

// The state behind the properties. Elements are only appended, and push_back on a deque leaves
// references to existing elements valid, so the pointers given to sd-bus as userdata stay good.
// Erasing, or a change to std::vector, would leave the getters with dangling pointers.
struct World {
  // deques: the vtables keep pointers to elements.
  std::deque<Device> devices;
  std::deque<AccessPoint> accessPoints;
  std::deque<Connection> connections;
  // Path of the primary connection, "/" when there is none. PrimaryConnection,
  // PrimaryConnectionType and each connection's Default are derived from it.
  std::string primary = "/";
};
World world;
sd_bus* bus = nullptr;

// Turns pairs of hex digits into bytes: "486f6d65" gives the four bytes 48 6f 6d 65. An odd length
// gives nullopt, while "" gives an empty vector, which is an empty name and differs from no
// network at all.
std::optional<std::vector<uint8_t>> parseSsid(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

// Writes an array of object paths. The container is opened and closed even for an empty list,
// which makes a valid empty array. After a failure `r` stays negative and the remaining steps are
// skipped.
int appendPaths(sd_bus_message* reply, const std::vector<std::string>& paths) {
  int r = sd_bus_message_open_container(reply, 'a', "o");
  for (const auto& p : paths)
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', p.c_str());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

std::vector<std::string> devicePaths() {
  std::vector<std::string> out;
  for (const auto& d : world.devices) out.push_back(d.path);
  return out;
}

std::vector<std::string> connectionPaths() {
  std::vector<std::string> out;
  for (const auto& c : world.connections) out.push_back(c.path);
  return out;
}

// ---- manager ------------------------------------------------------------------------------------
int getManager(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  // One getter serves all of the manager's properties, told apart by name; lists and the primary
  // connection are taken from `world` at each read.
  const std::string p = property;
  if (p == "Devices" || p == "AllDevices") return appendPaths(reply, devicePaths());
  if (p == "ActiveConnections") return appendPaths(reply, connectionPaths());
  if (p == "PrimaryConnection") return sd_bus_message_append_basic(reply, 'o', world.primary.c_str());
  if (p == "PrimaryConnectionType") {
    // With no primary connection `world.primary` is "/", which matches no connection's path, so
    // the type stays empty.
    std::string type;
    for (const auto& c : world.connections)
      if (c.path == world.primary) type = c.type;
    return sd_bus_message_append_basic(reply, 's', type.c_str());
  }
  if (p == "Version") return sd_bus_message_append_basic(reply, 's', "1.42.4");
  // What is left is WirelessEnabled, always true here. sd-bus reads a 'b' through a pointer to
  // int, so a C++ bool would have the wrong size.
  int yes = 1;
  return sd_bus_message_append_basic(reply, 'b', &yes);
}

// Serves both GetDevices and GetAllDevices. A null bus makes sd_bus_send use the one the message
// belongs to, and the unref drops our reference whether or not sending worked.
int methodGetDevices(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = appendPaths(reply, devicePaths());
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The type getManager appends must match the signature given here. A new property needs a row here
// and a branch there, or it falls through to the boolean at the getter's end.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Devices", "ao", getManager, 0, 0),
    SD_BUS_PROPERTY("AllDevices", "ao", getManager, 0, 0),
    SD_BUS_PROPERTY("ActiveConnections", "ao", getManager, 0, 0),
    SD_BUS_PROPERTY("PrimaryConnection", "o", getManager, 0, 0),
    SD_BUS_PROPERTY("PrimaryConnectionType", "s", getManager, 0, 0),
    SD_BUS_PROPERTY("Version", "s", getManager, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WirelessEnabled", "b", getManager, 0, 0),
    SD_BUS_METHOD("GetDevices", "", "ao", methodGetDevices, 0),
    SD_BUS_METHOD("GetAllDevices", "", "ao", methodGetDevices, 0),
    SD_BUS_VTABLE_END};

// ---- devices ------------------------------------------------------------------------------------
int getDevice(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
  const auto* d = static_cast<const Device*>(userdata);
  const std::string p = property;
  if (p == "DeviceType") return sd_bus_message_append_basic(reply, 'u', &d->type);
  if (p == "Interface") return sd_bus_message_append_basic(reply, 's', d->iface.c_str());
  if (p == "ActiveConnection") return sd_bus_message_append_basic(reply, 'o', d->activeConnection.c_str());
  // 100 activated, 30 disconnected
  const uint32_t state = d->activeConnection != "/" ? 100 : 30;
  // State is the only name left, derived at each read. Numbers are passed to sd-bus by address,
  // whereas strings and paths are passed as the pointer itself.
  return sd_bus_message_append_basic(reply, 'u', &state);
}

int getWireless(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
  const auto* d = static_cast<const Device*>(userdata);
  if (std::strcmp(property, "ActiveAccessPoint") == 0)
    return sd_bus_message_append_basic(reply, 'o', d->activeAccessPoint.c_str());
  std::vector<std::string> aps;
  if (d->activeAccessPoint != "/") aps.push_back(d->activeAccessPoint);
  return appendPaths(reply, aps);
}

const sd_bus_vtable kDeviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DeviceType", "u", getDevice, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Interface", "s", getDevice, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("State", "u", getDevice, 0, 0),
    SD_BUS_PROPERTY("ActiveConnection", "o", getDevice, 0, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kWirelessVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveAccessPoint", "o", getWireless, 0, 0),
    SD_BUS_PROPERTY("AccessPoints", "ao", getWireless, 0, 0),
    SD_BUS_VTABLE_END};

// ---- access points and connections -----------------------------------------------------------------
int getAccessPoint(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
  const auto* ap = static_cast<const AccessPoint*>(userdata);
  // The SSID goes out as bytes with a length, so it may hold zero bytes or text that is not UTF-8,
  // which a D-Bus string could not carry.
  if (std::strcmp(property, "Ssid") == 0) return sd_bus_message_append_array(reply, 'y', ap->ssid.data(), ap->ssid.size());
  if (std::strcmp(property, "Strength") == 0) {
    uint8_t strength = 80;
    return sd_bus_message_append_basic(reply, 'y', &strength);
  }
  uint32_t frequency = 2437;
  return sd_bus_message_append_basic(reply, 'u', &frequency);
}

const sd_bus_vtable kAccessPointVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Ssid", "ay", getAccessPoint, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Strength", "y", getAccessPoint, 0, 0),
    SD_BUS_PROPERTY("Frequency", "u", getAccessPoint, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

int getConnection(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
  const auto* c = static_cast<const Connection*>(userdata);
  const std::string p = property;
  if (p == "Devices") return appendPaths(reply, c->devices);
  if (p == "Type") return sd_bus_message_append_basic(reply, 's', c->type.c_str());
  if (p == "Id") return sd_bus_message_append_basic(reply, 's', c->id.c_str());
  int isDefault = world.primary == c->path;
  return sd_bus_message_append_basic(reply, 'b', &isDefault);
}

const sd_bus_vtable kConnectionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Devices", "ao", getConnection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Type", "s", getConnection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", getConnection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Default", "b", getConnection, 0, 0),
    SD_BUS_VTABLE_END};

// Registers one interface on one path; a path takes several interfaces through repeated calls.
// sd-bus keeps `vtable` and `userdata` as pointers, so both must live as long as the registration.
bool addObject(const std::string& path, const char* interface, const sd_bus_vtable* vtable, void* userdata) {
  return sd_bus_add_object_vtable(bus, nullptr, path.c_str(), interface, vtable, userdata) >= 0;
}

// Joins device `d` to a new access point with `ssid`, or to none.
bool setNetwork(Device& d, const std::optional<std::vector<uint8_t>>& ssid) {
  if (!ssid) {
    d.activeAccessPoint = "/";
    return true;
  }
  // A change of network makes a new object instead of editing the old one, so the device's
  // ActiveAccessPoint path changes with it. Numbers start at 1 and are not reused, as the deque
  // never shrinks: with two access points present the next is AccessPoint/3.
  world.accessPoints.push_back({std::string(kRoot) + "/AccessPoint/" + std::to_string(world.accessPoints.size() + 1), *ssid});
  AccessPoint& ap = world.accessPoints.back();
  d.activeAccessPoint = ap.path;
  return addObject(ap.path, "org.freedesktop.NetworkManager.AccessPoint", kAccessPointVtable, &ap);
}

// Handles SetSsid from the test. `index` counts devices from 0 in the order of the --device
// options, while their paths count from 1, so index 0 is Devices/1. A client sees the new access
// point at its next property read; no change signal is emitted here.
int methodSetSsid(sd_bus_message* m, void*, sd_bus_error* error) {
  uint32_t index = 0;
  const char* text = nullptr;
  int r = sd_bus_message_read(m, "us", &index, &text);
  if (r < 0) return r;
  if (index >= world.devices.size() || world.devices[index].type != 2)
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such Wi-Fi device");
  std::optional<std::vector<uint8_t>> ssid;
  if (std::strcmp(text, "-") != 0) {
    ssid = parseSsid(text);
    if (!ssid) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad SSID");
  }
  if (!setNetwork(world.devices[index], ssid)) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "cannot add");
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kControlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetSsid", "us", "", methodSetSsid, 0),
    SD_BUS_VTABLE_END};

int usage() {
  std::fprintf(stderr,
               "usage: fake_networkmanager --address BUS [--device TYPE:IFACE[:SSID]]... [--primary N] [--name N:TEXT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::vector<std::string> deviceSpecs;
  std::vector<std::string> nameSpecs;
  int primary = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--address") address = argv[++i];
    else if (a == "--device") deviceSpecs.emplace_back(argv[++i]);
    else if (a == "--primary") primary = std::atoi(argv[++i]);
    else if (a == "--name") nameSpecs.emplace_back(argv[++i]);
    else return usage();
  }
  if (address.empty()) return usage();

  // The address and the client flag must be set before sd_bus_start. The flag makes sd-bus say
  // Hello to the daemon and get a unique name, which it needs before it can request a well-known
  // one.
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    std::fprintf(stderr, "fake_networkmanager: cannot connect to %s: %s\n", address.c_str(), std::strerror(-r));
    return 1;
  }

  bool ok = addObject(kRoot, "org.freedesktop.NetworkManager", kManagerVtable, nullptr) &&
            addObject(kRoot, "org.pivra.test.FakeNetworkManager", kControlVtable, nullptr);
  for (const auto& spec : deviceSpecs) {
    // TYPE:IFACE[:SSID]
    const size_t c1 = spec.find(':');
    if (c1 == std::string::npos) return usage();
    const size_t c2 = spec.find(':', c1 + 1);
    Device d;
    d.type = static_cast<uint32_t>(std::strtoul(spec.substr(0, c1).c_str(), nullptr, 10));
    // For "2:wlan0:486f6d65" the colons are at 1 and 7, so the interface is the 7 - 1 - 1 = 5
    // characters "wlan0". "1:eth0" has no second colon and takes all the rest.
    d.iface = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    d.path = std::string(kRoot) + "/Devices/" + std::to_string(world.devices.size() + 1);
    world.devices.push_back(d);
    // The element inside the deque is registered, not the local `d`, which ends with this round of
    // the loop.
    Device& dev = world.devices.back();
    ok = ok && addObject(dev.path, "org.freedesktop.NetworkManager.Device", kDeviceVtable, &dev);
    if (dev.type == 2) {
      ok = ok && addObject(dev.path, "org.freedesktop.NetworkManager.Device.Wireless", kWirelessVtable, &dev);
      // A missing third field and "-" both leave this empty, so the device is joined to nothing. A
      // third field that is there but empty, as in "2:wlan0:", joins it to a network with an empty
      // name.
      std::optional<std::vector<uint8_t>> ssid;
      if (c2 != std::string::npos && spec.substr(c2 + 1) != "-") {
        ssid = parseSsid(spec.substr(c2 + 1));
        if (!ssid) return usage();
      }
      ok = ok && setNetwork(dev, ssid);
    }
    // A device on a network (wired, or Wi-Fi joined) carries an active connection.
    if (dev.type != 2 || dev.activeAccessPoint != "/") {
      // `id` keeps its default until a --name option replaces it below. This comes after
      // setNetwork, because a Wi-Fi device gets a connection only if it has an access point.
      world.connections.push_back({std::string(kRoot) + "/ActiveConnection/" + std::to_string(world.connections.size() + 1),
                                   {dev.path}, dev.type == 2 ? "802-11-wireless" : "802-3-ethernet"});
      Connection& c = world.connections.back();
      dev.activeConnection = c.path;
      ok = ok && addObject(c.path, "org.freedesktop.NetworkManager.Connection.Active", kConnectionVtable, &c);
    }
  }
  for (const auto& spec : nameSpecs) {
    // N:TEXT
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) return usage();
    // N counts from 0, like --primary. Names are applied once all devices exist, so the order of
    // the options does not matter. Only the first colon splits, so the text may hold more of them.
    const size_t device = std::strtoul(spec.substr(0, colon).c_str(), nullptr, 10);
    if (device >= world.devices.size()) return usage();
    for (auto& c : world.connections)
      if (c.path == world.devices[device].activeConnection) c.id = spec.substr(colon + 1);
  }
  if (primary >= 0) {
    if (static_cast<size_t>(primary) >= world.devices.size()) return usage();
    // Stays "/" for a device without a connection, the same as no primary one.
    world.primary = world.devices[primary].activeConnection;
  }
  ok = ok && sd_bus_add_object_manager(bus, nullptr, kRoot) >= 0;
  // The name is requested last, so a client that sees it on the bus finds the objects in place.
  // With flags 0 the request fails if another peer already owns the name.
  if (!ok || sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0) < 0) {
    std::fprintf(stderr, "fake_networkmanager: cannot serve the objects or own the name\n");
    return 1;
  }
  // FakeNetworkManager waits for this line. Its end of stdout is a pipe, where output is fully
  // buffered, so without the flush the line would not arrive.
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus went away
    // A positive result means something was handled and more may be queued already, so process
    // again before sleeping in sd_bus_wait.
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
