#include "home/wifi/WifiNamePoll.h"

#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "views/core/LocalizedString.h"

namespace pivra::home {

WifiNameTexts wifiNameTexts(const std::optional<std::string>& ssid,
                            const std::function<std::string(const std::string&)>& localized,
                            const std::optional<net::OtherConnection>& other) {
  auto text = [&](const char* key) { return localized ? localized(key) : views::LocalizedString(key); };
  std::string shown;
  if (ssid) {
    shown = *ssid;
  } else if (other) {
    shown = other->name ? *other->name : text(kEthernetKey);
  } else {
    shown = text(kNoNetworkKey);
  }
  return WifiNameTexts{shown, text(kWifiTitleKey) + "\xEF\xBC\x9A" + shown};
}

// One poll: its timer, its interface (taken at its first tick) and its miss counter. Only the
// poll's ticks touch the members below `timer`, on the poll's serial queue.
struct WifiNamePoll::Run {
  dispatch::TimerPtr timer;
  bool interfaceTaken = false;
  std::shared_ptr<net::WifiInterface> interface;
  int64_t misses = 0;
  bool finished = false;
};

std::shared_ptr<WifiNamePoll> WifiNamePoll::create(std::weak_ptr<WifiNameView> view, Dependencies deps) {
  return std::shared_ptr<WifiNamePoll>(new WifiNamePoll(std::move(view), std::move(deps)));
}

WifiNamePoll::WifiNamePoll(std::weak_ptr<WifiNameView> view, Dependencies deps)
    : view_(std::move(view)), deps_(std::move(deps)) {
  if (!deps_.wifi) deps_.wifi = net::sharedWifiClient();
  if (!deps_.queue) deps_.queue = dispatch::createSerialQueue("home.wifiPoll");
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.info) deps_.info = &NetServiceInfo::sharedManager();
  if (!deps_.consoleLine) deps_.consoleLine = log::infoLines();
}

WifiNamePoll::~WifiNamePoll() {
  if (run_ && run_->timer) run_->timer->cancel();
}

void WifiNamePoll::prettyFunctionName() {
  if (onSearchWifi_) return;
  onSearchWifi_ = true;
  auto run = std::make_shared<Run>();
  run->timer = dispatch::createTimer(deps_.queue);
  // Stored before the timer can tick, so the ticks and the main queue see the same poll.
  run_ = run;
  std::weak_ptr<WifiNamePoll> weak = weak_from_this();
  std::weak_ptr<Run> weakRun = run;
  run->timer->setEventHandler([weak, weakRun] {
    auto self = weak.lock();
    auto r = weakRun.lock();
    if (self && r) self->pollWifiSsidTick(r);
  });
  run->timer->setTimer(dispatch::Duration::zero(), kWifiPollInterval);
  run->timer->resume();
}

void WifiNamePoll::pollWifiSsidTick(const std::shared_ptr<Run>& run) {
  if (run->finished) return;
  // Taken here, not on the main queue: it asks NetworkManager over the bus.
  if (!run->interfaceTaken) {
    run->interfaceTaken = true;
    run->interface = deps_.wifi->interface();
  }
  std::optional<std::string> ssid = run->interface ? run->interface->ssid() : std::nullopt;
  if (!ssid) {
    ++run->misses;
    deps_.consoleLine("SSID: " + std::to_string(run->misses));
    if (run->misses < kWifiPollMisses) return;
  }
  run->finished = true;
  // This poll's own timer: a later poll's is never touched from here.
  run->timer->cancel();
  // No Wi-Fi name: a wired network is a network too (asked here, off the main queue).
  std::optional<net::OtherConnection> other;
  if (!ssid) other = deps_.wifi->otherPrimaryConnection();
  std::weak_ptr<WifiNamePoll> weak = weak_from_this();
  deps_.mainQueue->async([weak, run, ssid, other] {
    if (auto self = weak.lock()) self->showWifiSsid(run, ssid, other);
  });
}

// The name shown is the one the last tick read: reading it again here would block the main
// queue on the bus.
void WifiNamePoll::showWifiSsid(const std::shared_ptr<Run>& run, const std::optional<std::string>& ssid,
                                const std::optional<net::OtherConnection>& other) {
  if (run != run_) return;  // not the poll that runs (cannot happen while polls are one at a time)
  if (!ssid && other) LOG_INFO("no Wi-Fi name; the primary connection is of type {}", other->type);
  if (auto view = view_.lock()) view->showWifiName(wifiNameTexts(ssid, deps_.localized, other));
  deps_.info->setWifiName(ssid);
  deps_.consoleLine("SSID: " + (ssid ? *ssid : std::string("(null)")));
  run_.reset();
  onSearchWifi_ = false;
}

// ---- reachability ------------------------------------------------------------------------------

std::shared_ptr<NetworkStatusWatch> NetworkStatusWatch::create(std::function<void()> refresh, Dependencies deps) {
  return std::shared_ptr<NetworkStatusWatch>(new NetworkStatusWatch(std::move(refresh), std::move(deps)));
}

NetworkStatusWatch::NetworkStatusWatch(std::function<void()> refresh, Dependencies deps)
    : refresh_(std::move(refresh)), deps_(std::move(deps)) {
  if (!deps_.monitor) deps_.monitor = net::sharedReachabilityMonitor();
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.consoleLine) deps_.consoleLine = log::infoLines();
}

NetworkStatusWatch::~NetworkStatusWatch() = default;

void NetworkStatusWatch::monitorNetworkStatus() {
  std::weak_ptr<NetworkStatusWatch> weak = weak_from_this();
  deps_.monitor->setStatusHandler(deps_.mainQueue, [weak](net::ReachabilityStatus status) {
    if (auto self = weak.lock()) self->handleReachabilityChange(status);
  });
  deps_.monitor->start();
}

void NetworkStatusWatch::handleReachabilityChange(net::ReachabilityStatus status) {
  LOG_INFO("reachability: {}", net::toString(status));
  if (refresh_) refresh_();
  deps_.consoleLine("---- 网络发生变化 ----");
}

}  // namespace pivra::home
