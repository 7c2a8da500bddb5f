/*
 * Keeps a live list of the receivers found by multicast DNS and turns a picked one into an IPv4
 * address and port. Browser events update the receiver table, and the whole list then goes to the
 * block given to the latest search. A resolve ends in the same address lookup whether it succeeded
 * or timed out, and answers through the stored address block or with an error message on screen.
 * Typed codes take a separate path that needs no browsing, only this computer's Wi-Fi address for
 * the six-digit form.
 */
#include "Utils/NetService/NetServiceBrowserManager.h"


#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"

namespace pivra {
namespace {

// The plain lines of the discovery's progress, for a person reading the log.
void consoleLine(const char* text) { LOG_INFO("{}", text); }

}  // namespace

NetServiceBrowserManager& NetServiceBrowserManager::sharedManager() {
  // Allocated once and never deleted, so the bare this held by the browser's handlers stays valid
  // until the process ends.
  static NetServiceBrowserManager* manager = new NetServiceBrowserManager(mdns::systemDiscovery());
  return *manager;
}

NetServiceBrowserManager::NetServiceBrowserManager(std::shared_ptr<mdns::Discovery> discovery)
    : discovery_(std::move(discovery)) {
  browser_ = discovery_->createBrowser();
  browser_->setHandlers(
      [this](const mdns::ServicePtr& s, bool more) { netServiceBrowserDidFindServiceMoreComing(s, more); },
      [this](const mdns::ServicePtr& s, bool more) { netServiceBrowserDidRemoveServiceMoreComing(s, more); });
}

void NetServiceBrowserManager::searchForServices(ServicesInfoBlock block) {
  // Set before browsing starts, so that the first report already goes to the new block.
  servicesInfoBlock_ = std::move(block);
  browser_->searchForServices(kReceiverServiceType, kReceiverServiceDomain);
  serviceInfoData_.clear();
  consoleLine("MDNS测试 开始");
  LOG_INFO("重新搜索设备");
}

void NetServiceBrowserManager::stop() { browser_->stop(); }

void NetServiceBrowserManager::netServiceBrowserDidFindServiceMoreComing(const mdns::ServicePtr& service,
                                                                        bool /*moreComing*/) {
  consoleLine("MDNS测试 发现");
  service_ = service;
  const auto found = serviceInfoData_.found(service);
  // The counter is tested before it is raised and printed after, so the 1st, 65th and 129th drops
  // are logged with those totals. A new search does not reset it.
  if (found == ReceiverServiceTable::Found::Dropped || found == ReceiverServiceTable::Found::CodeDropped) {
    // Counted, and logged now and then: a flood of names must not flood the log as well.
    if (droppedServices_++ % kDroppedLogEvery == 0)
      LOG_WARN("receiver list full ({} receivers, {} codes each): dropped {} \"{}\" ({} dropped so far)",
               ReceiverServiceTable::kMaxReceivers, ReceiverServiceTable::kMaxCodesPerReceiver,
               found == ReceiverServiceTable::Found::Dropped ? "receiver" : "code of", log::redact(service->name()),
               droppedServices_);
    if (found == ReceiverServiceTable::Found::Dropped) return;  // nothing changed
  }
  // Reached after a dropped code too: the table has still taken over the newer service object, so
  // the listener needs the list again.
  reportServices();
}

void NetServiceBrowserManager::netServiceBrowserDidRemoveServiceMoreComing(const mdns::ServicePtr& service,
                                                                          bool /*moreComing*/) {
  consoleLine("mDNS测试 删除");
  serviceInfoData_.removed(*service);
  // Reports even when the table kept its entry, so a listener may get an unchanged list.
  reportServices();
}

void NetServiceBrowserManager::reportServices() {
  if (servicesInfoBlock_) servicesInfoBlock_(serviceInfoData_.entries());
}

mdns::ServicePtr NetServiceBrowserManager::getServiceWithCode(const std::string& code) const {
  return serviceInfoData_.serviceWithCode(code);
}

void NetServiceBrowserManager::resolvingIPAddressesAddress(const mdns::ServicePtr& service, AddressBlock block) {
  addressBlock_ = std::move(block);
  service_ = service;
  // With no service there is nothing to resolve, and the block just stored is not called.
  if (!service) return;
  NetServiceInfo::sharedManager().setDeviceName(service->name());
  // The resolve may answer after this manager is gone. The weak pointer expires with alive_, so
  // the callback can tell before it touches this.
  std::weak_ptr<bool> alive = alive_;
  discovery_->resolve(service, kResolveTimeout, [this, alive](const mdns::ServicePtr& s, bool resolved) {
    if (alive.expired()) return;
    if (resolved)
      netServiceDidResolveAddress(s);
    else
      netServiceDidNotResolve(s);
  });
}

void NetServiceBrowserManager::netServiceDidResolveAddress(const mdns::ServicePtr& service) { printAddress(service); }

void NetServiceBrowserManager::netServiceDidNotResolve(const mdns::ServicePtr& service) {
  LOG_WARN("receiver did not resolve in time; answering from its known addresses");
  printAddress(service);
}

// The same for success and failure: a failed resolve answers from the addresses the service
// still holds from an earlier one.
void NetServiceBrowserManager::printAddress(const mdns::ServicePtr& service) {
  // A local that lives to the end of the method, because ipv4 points into it.
  const std::vector<mdns::Address> addresses = service->addresses();
  // The first IPv4 address, whatever comes before it; the session is IPv4 only.
  const mdns::Address* ipv4 = nullptr;
  for (const auto& a : addresses) {
    if (a.family == mdns::Family::IPv4 && !a.text.empty()) {
      ipv4 = &a;
      break;
    }
  }
  // The user is told here, and addressBlock_ is not called.
  if (!ipv4) {
    views::overlayService()->showErrorMessage(views::LocalizedString("connect_error_tips"));
    return;
  }
  if (addressBlock_) addressBlock_(ipv4->text, ipv4->port);
}

std::string NetServiceBrowserManager::analysisCode6BitToIp(const std::string& code) {
  // Passed as a callback so that the interfaces are read only once a six-digit code has proved
  // valid; an eight-letter code never needs them.
  return castingcode::analysisCode6BitToIp(code, [] { return getLocalWifiIPAddress(); });
}

std::optional<std::string> NetServiceBrowserManager::getLocalWifiIPAddress() {
  // Gathers the system's values here and leaves the choice to wifiIPAddress(), which can then be
  // run on made-up interface lists.
  return wifiIPAddress(net::interfaceAddresses(), defaults::Defaults::standard().stringForKey(kWifiInterfaceKey),
                       [](const std::string& name) { return net::isWirelessInterface(name); },
                       net::defaultRouteInterface());
}

std::optional<std::string> NetServiceBrowserManager::wifiIPAddress(
    const std::optional<std::vector<net::InterfaceAddress>>& addresses,
    const std::optional<std::string>& configuredInterface, const std::function<bool(const std::string&)>& isWireless,
    const std::optional<std::string>& defaultRoute) {
  if (!addresses) return std::nullopt;
  // A configured name wins outright: it is not checked for being wireless, and the default route
  // plays no part.
  const std::string interface = configuredInterface && !configuredInterface->empty()
                                    ? *configuredInterface
                                    : net::chooseWifiInterface(*addresses, isWireless, defaultRoute);
  if (interface.empty()) return std::string();
  return net::firstIPv4Address(addresses, interface);
}

}  // namespace pivra
