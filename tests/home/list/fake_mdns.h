#pragma once
// The multicast DNS daemon's side, played by a test: a browser the test makes find and remove
// services, and resolves the test answers. Everything on the main queue, as the real one.
#include <memory>
#include <vector>

#include "platform/mdns/mdns.h"

namespace pivra::test::home {

class FakeBrowser : public mdns::Browser {
 public:
  void setHandlers(Handler f, Handler r) override {
    found = std::move(f);
    removed = std::move(r);
  }
  void searchForServices(const std::string&, const std::string&) override { ++searches; }
  void stop() override { ++stops; }
  Handler found, removed;
  int searches = 0;
  int stops = 0;
};

class FakeMdns : public mdns::Discovery {
 public:
  std::unique_ptr<mdns::Browser> createBrowser() override {
    auto b = std::make_unique<FakeBrowser>();
    browser = b.get();
    return b;
  }
  void resolve(const mdns::ServicePtr& service, dispatch::Duration, ResolveHandler done) override {
    resolves.push_back({service, std::move(done)});
  }
  bool daemonReachable() const override { return reachable; }
  bool reachable = true;  // false: as with avahi-daemon stopped
  // Answers the last resolve with `addresses` (none: the resolve failed).
  void answer(std::vector<mdns::Address> addresses) {
    auto r = resolves.back();
    if (!addresses.empty()) r.service->setAddresses(addresses);
    r.done(r.service, !addresses.empty());
  }
  struct Resolve {
    mdns::ServicePtr service;
    ResolveHandler done;
  };
  FakeBrowser* browser = nullptr;
  std::vector<Resolve> resolves;
};

inline mdns::ServicePtr receiverService(const std::string& name) {
  return std::make_shared<mdns::Service>(name, "_pivra._tcp", "local");
}
inline mdns::Address v4(const std::string& text) { return {mdns::Family::IPv4, text, 3056}; }

}  // namespace pivra::test::home
