#pragma once
// A private D-Bus of the test's own (dbus-daemon with a config written here, listening in a
// temporary folder) and our fake NetworkManager on it (fake_networkmanager.cpp describes its
// objects). Link pivra_fake_networkmanager to get FAKE_NETWORKMANAGER, the peer's path.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace pivra::test {

class PrivateDbus {
 public:
  PrivateDbus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    char tmpl[] = "/tmp/pivra-bus.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::filesystem::path config = dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
    if (auto line = daemon_->readLine(std::chrono::seconds(60))) address_ = *line;
  }
  ~PrivateDbus() {
    daemon_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PrivateDbus(const PrivateDbus&) = delete;
  PrivateDbus& operator=(const PrivateDbus&) = delete;
  // "" when dbus-daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

class FakeNetworkManager {
 public:
  // `args`: --device, --primary and --name as fake_networkmanager.cpp describes.
  FakeNetworkManager(const std::string& busAddress, std::vector<std::string> args) : address_(busAddress) {
    std::vector<std::string> argv{FAKE_NETWORKMANAGER, "--address", busAddress};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    ready_ = process_->readLine(std::chrono::seconds(10)) == std::optional<std::string>("ready");
  }
  bool ready() const { return ready_; }
  // Joins Wi-Fi device `device` (0-based) to a new access point of the SSID in hex, or to
  // none with "-".
  bool setSsid(uint32_t device, const std::string& ssid) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0)
      r = sd_bus_call_method(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                             "org.pivra.test.FakeNetworkManager", "SetSsid", nullptr, nullptr, "us", device, ssid.c_str());
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace pivra::test
