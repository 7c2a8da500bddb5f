#pragma once
// What the home window's receiver list, Wi-Fi name poll and network watch are made over in the
// window's Qt tests: discovery over a scripted mDNS daemon, a scripted Wi-Fi name and a
// reachability monitor that reports when told. Nothing of the machine's own (system bus,
// rtnetlink) is touched.
#include <memory>
#include <string>

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "home/list/fake_mdns.h"
#include "home/ui/HomeViewController.h"
#include "platform/net/fake_net.h"
#include "support/test_main_loop.h"

namespace pivra::test::home {

struct HomeListFakes {
  std::shared_ptr<FakeMdns> mdns = std::make_shared<FakeMdns>();
  std::unique_ptr<NetServiceBrowserManager> discovery = std::make_unique<NetServiceBrowserManager>(mdns);
  std::shared_ptr<net::FakeWifiClient> wifi = std::make_shared<net::FakeWifiClient>();
  std::shared_ptr<net::FakeReachabilityMonitor> monitor = std::make_shared<net::FakeReachabilityMonitor>();

  pivra::home::HomeListDependencies deps() const {
    pivra::home::HomeListDependencies d;
    d.list.discovery = discovery.get();
    d.list.consoleLine = [](const std::string&) {};
    d.wifi.wifi = wifi;
    d.wifi.consoleLine = [](const std::string&) {};
    d.reachability.monitor = monitor;
    d.reachability.consoleLine = [](const std::string&) {};
    return d;
  }
  // The daemon finds (or loses) a receiver; the list hears of it on the main queue.
  mdns::ServicePtr find(const std::string& name) {
    auto s = receiverService(name);
    mdns->browser->found(s, false);
    drainMainQueue();
    return s;
  }
  void remove(const mdns::ServicePtr& s) {
    mdns->browser->removed(s, false);
    drainMainQueue();
  }
};

}  // namespace pivra::test::home
