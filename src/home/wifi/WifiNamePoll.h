#pragma once
// The home window's Wi-Fi name: a short burst of timer ticks that reads the SSID and shows it
// once, and the restart of discovery when the network changes.
//
//   auto poll = WifiNamePoll::create(view);     // the view is held weakly
//   poll->prettyFunctionName();                 // at start-up and at every non-empty result
//
// One poll at a time: prettyFunctionName() does nothing while a poll runs. A poll is one object
// (`Run`) holding its own timer, interface and miss counter; it is stored before its timer
// starts, and its ticks cancel their own timer, so a tick of an earlier poll can never cancel or
// outlive a later one, and a poll shows its result exactly once.
//
// No location permission is asked: NetworkManager tells any local client the name. Without a
// Wi-Fi name (NetworkManager not running, no Wi-Fi device, not joined) the poll misses five
// times, then asks for the primary connection: a wired one is shown by its name, and only
// without any the no-network texts.
//
// Threads: prettyFunctionName(), the view and the stored name on the main queue. The ticks run
// on a serial queue of the poll's own ("home.wifiPoll"), where the SSID is read (NetworkManager
// over D-Bus: never on the main queue). Ticks hold the poll weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/net/reachability.h"
#include "platform/net/wifi.h"

namespace pivra {
class NetServiceInfo;
}

namespace pivra::home {

// Every 3,333,333 ns (about 3.3 ms); five ticks without a name end the poll.
inline constexpr dispatch::Duration kWifiPollInterval{3'333'333};
inline constexpr int64_t kWifiPollMisses = 5;

inline constexpr const char* kNoNetworkKey = "noNetwork";
inline constexpr const char* kWifiTitleKey = "home_notwork";
// A primary connection that is not Wi-Fi and has no name of its own.
inline constexpr const char* kEthernetKey = "ethernetNetwork";

// The two texts the home window shows for a read name (nullopt: none). Without a Wi-Fi name the
// network is the primary connection when that is no Wi-Fi one (its name, else the text of
// "ethernetNetwork"); only without either, the text of "noNetwork".
struct WifiNameTexts {
  std::string label;  // `wifiNameLabel`: the bare name, or the text of "noNetwork"
  std::string field;  // `wifiName`: the text of "home_notwork", "：" (U+FF1A), the same name
  bool operator==(const WifiNameTexts&) const = default;
};
WifiNameTexts wifiNameTexts(const std::optional<std::string>& ssid,
                            const std::function<std::string(const std::string&)>& localized = {},
                            const std::optional<net::OtherConnection>& other = std::nullopt);

// The home window's side: called on the main queue once per poll.
class WifiNameView {
 public:
  virtual ~WifiNameView() = default;
  virtual void showWifiName(const WifiNameTexts& texts) = 0;
};

class WifiNamePoll : public std::enable_shared_from_this<WifiNamePoll> {
 public:
  struct Dependencies {
    std::shared_ptr<net::WifiClient> wifi;   // null: net::sharedWifiClient()
    dispatch::QueuePtr queue;                // null: a serial queue "home.wifiPoll"
    dispatch::QueuePtr mainQueue;            // null: the main queue
    NetServiceInfo* info = nullptr;          // null: NetServiceInfo::sharedManager()
    std::function<void(const std::string&)> consoleLine;       // null: the log, at Info
    std::function<std::string(const std::string&)> localized;  // null: views::LocalizedString
  };
  static std::shared_ptr<WifiNamePoll> create(std::weak_ptr<WifiNameView> view, Dependencies deps);
  static std::shared_ptr<WifiNamePoll> create(std::weak_ptr<WifiNameView> view) {
    return create(std::move(view), Dependencies{});
  }
  ~WifiNamePoll();
  WifiNamePoll(const WifiNamePoll&) = delete;
  WifiNamePoll& operator=(const WifiNamePoll&) = delete;

  // Main queue. Starts a poll unless one runs.
  void prettyFunctionName();
  // Main queue. A poll runs (from its start until its result is shown).
  bool onSearchWifi() const { return onSearchWifi_; }

 private:
  struct Run;
  WifiNamePoll(std::weak_ptr<WifiNameView> view, Dependencies deps);
  void pollWifiSsidTick(const std::shared_ptr<Run>& run);
  void showWifiSsid(const std::shared_ptr<Run>& run, const std::optional<std::string>& ssid,
                    const std::optional<net::OtherConnection>& other);

  std::weak_ptr<WifiNameView> view_;
  Dependencies deps_;
  // main queue
  bool onSearchWifi_ = false;
  std::shared_ptr<Run> run_;  // the poll started last, until it has shown its result
};

// The reachability side of the home window: starts the monitor with a handler that, at every
// report, refreshes the receiver list at once (the list's refresh without a sender) and writes
// "---- 网络发生变化 ----". The handler runs on the main queue and holds this object weakly.
class NetworkStatusWatch : public std::enable_shared_from_this<NetworkStatusWatch> {
 public:
  struct Dependencies {
    std::shared_ptr<net::ReachabilityMonitor> monitor;  // null: net::sharedReachabilityMonitor()
    dispatch::QueuePtr mainQueue;                       // null: the main queue
    std::function<void(const std::string&)> consoleLine;  // null: the log, at Info
  };
  static std::shared_ptr<NetworkStatusWatch> create(std::function<void()> refresh, Dependencies deps);
  static std::shared_ptr<NetworkStatusWatch> create(std::function<void()> refresh) {
    return create(std::move(refresh), Dependencies{});
  }
  ~NetworkStatusWatch();

  // Sets the monitor's handler and starts it (afresh when it runs); never stopped by us.
  void monitorNetworkStatus();
  void handleReachabilityChange(net::ReachabilityStatus status);

 private:
  NetworkStatusWatch(std::function<void()> refresh, Dependencies deps);
  std::function<void()> refresh_;
  Dependencies deps_;
};

}  // namespace pivra::home
