#pragma once
// Multicast DNS browsing and resolving.
//
// A browser reports each service once, however many interfaces and address families the
// daemon sees it on: found when the first sighting appears, removed when the last one goes.
// Every callback is posted to the main queue, and none arrives after stop() (or after the
// browser is destroyed). Instance names are passed through byte for byte; they may hold
// line feeds (a DNS label carries up to 63 bytes).
//
// Types and domains are written without the trailing dot ("_pivra._tcp", "local"); a
// trailing dot handed in is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra::mdns {

enum class Family { IPv4, IPv6 };

struct Address {
  Family family = Family::IPv4;
  std::string text;   // dotted decimal (IPv4) or the usual IPv6 text form
  uint16_t port = 0;  // host byte order
  bool operator==(const Address&) const = default;
};

// Where the daemon saw a service: interface index and the family of the transport.
struct Location {
  int interfaceIndex = -1;
  Family protocol = Family::IPv4;
  bool operator==(const Location&) const = default;
};

// One discovered service. Two objects stand for the same service when name, type and domain
// are equal (sameAs). The addresses are those of the last resolve that gave any; a failed
// resolve leaves them as they were.
class Service {
 public:
  Service(std::string name, std::string type, std::string domain);

  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  const std::string& domain() const { return domain_; }
  bool sameAs(const Service& other) const;

  std::vector<Address> addresses() const;
  void setAddresses(std::vector<Address> addresses);

  // Filled by the backend while the service is known to a browser.
  std::vector<Location> locations() const;
  void setLocations(std::vector<Location> locations);

 private:
  const std::string name_, type_, domain_;
  mutable std::mutex mutex_;
  std::vector<Address> addresses_;
  std::vector<Location> locations_;
};
using ServicePtr = std::shared_ptr<Service>;

class Browser {
 public:
  // moreComing is always false: the daemon marks no batch boundaries per service.
  using Handler = std::function<void(const ServicePtr& service, bool moreComing)>;
  virtual ~Browser() = default;
  // Set before searching. Run on the main queue.
  virtual void setHandlers(Handler found, Handler removed) = 0;
  // Starts browsing; a browse already running is stopped first (its pending callbacks are
  // dropped). No error is reported: a browse that cannot start simply finds nothing.
  virtual void searchForServices(const std::string& type, const std::string& domain) = 0;
  virtual void stop() = 0;
};

class Discovery {
 public:
  // Run once on the main queue; `resolved` is true when at least one address was found,
  // in which case service->addresses() holds them (non-loopback addresses first).
  using ResolveHandler = std::function<void(const ServicePtr& service, bool resolved)>;
  virtual ~Discovery() = default;
  virtual std::unique_ptr<Browser> createBrowser() = 0;
  // Whether browsing can find anything now: the system's daemon is running and reachable
  // (false while it is not, e.g. avahi-daemon stopped or no system bus). Any thread.
  virtual bool daemonReachable() const { return true; }
  // Resolves the service to its IPv4 addresses, giving up after `timeout` on the dispatch
  // clock. It is resolved at every place the browser saw it, also those seen while it
  // resolves; the addresses come in the order of the sightings, loopback ones last. When only
  // loopback answers came, it waits a moment (within `timeout`) for a sighting elsewhere.
  virtual void resolve(const ServicePtr& service, dispatch::Duration timeout, ResolveHandler done) = 0;
};

// The system's daemon (Avahi over D-Bus), one client for the process, made on first use.
// Works when the daemon starts later or restarts: browsing picks up again once it is back.
std::shared_ptr<Discovery> systemDiscovery();

// "_pivra._tcp." -> "_pivra._tcp"
std::string withoutTrailingDot(std::string s);

}  // namespace pivra::mdns
