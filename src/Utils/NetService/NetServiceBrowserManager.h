#pragma once
// Finding receivers: the list browsed by multicast DNS, the resolve of a picked receiver to
// its IPv4 address, the lookup of a typed casting code among the found receivers, and the
// decoding of a typed code (see CastingCode.h for the scheme).
//
// Everything but the class operations runs on the main queue: the browser and the resolves
// deliver there, and the home window calls from there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/NetService/CastingCode.h"
#include "Utils/NetService/ReceiverService.h"
#include "platform/mdns/mdns.h"
#include "platform/net/net.h"

namespace pivra {

inline constexpr const char* kReceiverServiceType = "_pivra._tcp.";
inline constexpr const char* kReceiverServiceDomain = "local.";
// User default naming the interface whose address is "the Wi-Fi address" (no "en0" here).
inline constexpr const char* kWifiInterfaceKey = "wifiInterface";

class NetServiceBrowserManager {
 public:
  using ServicesInfoBlock = std::function<void(const std::vector<ReceiverServiceEntry>&)>;
  // (address, port); the address is nullopt when the receiver gave no usable address.
  using AddressBlock = std::function<void(const std::optional<std::string>& address, int64_t port)>;

  static constexpr dispatch::Duration kResolveTimeout = std::chrono::seconds(5);

  // The one manager, on the system's multicast DNS daemon.
  static NetServiceBrowserManager& sharedManager();
  // Tests give their own discovery.
  explicit NetServiceBrowserManager(std::shared_ptr<mdns::Discovery> discovery);
  NetServiceBrowserManager(const NetServiceBrowserManager&) = delete;
  NetServiceBrowserManager& operator=(const NetServiceBrowserManager&) = delete;

  void searchForServices(ServicesInfoBlock block);
  void stop();
  // Whether browsing can find receivers now: the system's multicast DNS daemon is reachable.
  bool isDiscoveryRunning() const { return discovery_->daemonReachable(); }
  void resolvingIPAddressesAddress(const mdns::ServicePtr& service, AddressBlock block);
  // Null when no found receiver announces `code` (or `code` is empty).
  mdns::ServicePtr getServiceWithCode(const std::string& code) const;

  // Class operations: pure functions of their input and the interface list.
  static std::string analysisCode6BitToIp(const std::string& code);
  static std::string Code8ToIP(const std::string& code) { return castingcode::Code8ToIP(code); }
  static std::string x25To16(const std::string& s) { return castingcode::x25To16(s); }
  static std::string getHexByDecimal(uint64_t value) { return castingcode::getHexByDecimal(value); }
  // This computer's Wi-Fi address: the first IPv4 address of the interface named by the user
  // default "wifiInterface", or of the one net::chooseWifiInterface picks when it is unset
  // or empty; "" when that interface has none; nullopt when the list cannot be read.
  static std::optional<std::string> getLocalWifiIPAddress();
  static std::optional<std::string> wifiIPAddress(const std::optional<std::vector<net::InterfaceAddress>>& addresses,
                                                  const std::optional<std::string>& configuredInterface,
                                                  const std::function<bool(const std::string&)>& isWireless,
                                                  const std::optional<std::string>& defaultRoute);

  // Browser and service callbacks.
  void netServiceBrowserDidFindServiceMoreComing(const mdns::ServicePtr& service, bool moreComing);
  void netServiceBrowserDidRemoveServiceMoreComing(const mdns::ServicePtr& service, bool moreComing);
  void netServiceDidResolveAddress(const mdns::ServicePtr& service);
  void netServiceDidNotResolve(const mdns::ServicePtr& service);

  const mdns::ServicePtr& service() const { return service_; }
  const ReceiverServiceTable& serviceInfoData() const { return serviceInfoData_; }

 private:
  void printAddress(const mdns::ServicePtr& service);
  void reportServices();

  std::shared_ptr<mdns::Discovery> discovery_;
  std::unique_ptr<mdns::Browser> browser_;
  mdns::ServicePtr service_;
  ReceiverServiceTable serviceInfoData_;
  ServicesInfoBlock servicesInfoBlock_;
  AddressBlock addressBlock_;
  static constexpr uint64_t kDroppedLogEvery = 64;
  uint64_t droppedServices_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pivra
