#pragma once
// The home window's receiver list without Qt: the rows discovery hands over, the no-receiver
// state, the refresh and its timers, the pick of a listed receiver, a typed casting code looked
// up among the found receivers, and the tips panel's two actions.
//
//   auto list = HomeReceiverList::create(view, host);   // both held weakly
//   list->applyInitialState();                          // list and tips hidden, no-receiver views shown
//   list->startSearchDevice();                          // at start-up
//   list->observeRefreshDeviceList();                   // "refreshDeviceList" -> clickRefresh(true)
//
// The Qt list view reads rows with numberOfRowsInTableView() and cellForRow() whenever it is told
// to reload; a cell's `netServiceBlcok` is its connect button.
//
// dataArray() is nil (nullopt) until the first non-empty result or the first refresh; a refresh
// makes it an empty list; an empty result never clears it. The empty-list check runs 0.5 s after
// a refresh or an empty result and shows the no-receiver views when the list holds nothing then,
// with the reason that fits: the usual ones, or that discovery is not running on this computer.
//
// The list shows no loading overlay, so it hides none: a result arriving while another part's
// overlay is up (a connect, the connected screen waiting for the moderator) leaves it alone.
//
// Threads: everything on the main queue; handleSearchResults() may be called from anywhere and
// posts its work there. Delayed steps and blocks hold the list weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utils/NetService/ReceiverService.h"
#include "home/HomeNotifications.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace pivra {
class NetServiceBrowserManager;
class NetServiceInfo;
}  // namespace pivra

namespace pivra::home {

inline constexpr dispatch::Duration kEmptyListCheckDelay = std::chrono::milliseconds(500);
inline constexpr dispatch::Duration kRefreshRestartDelay = std::chrono::milliseconds(300);
inline constexpr const char* kNoNetworkText = "noNetwork";
// The no-receiver reasons: the usual ones, and discovery not running.
inline constexpr const char* kNoReceiverReasonKey = "home_noDevice_reason";
inline constexpr const char* kNoDiscoveryReasonKey = "home_noDevice_noDiscovery";

// One row as its cell shows it.
struct ReceiverCell {
  std::string nameText;                  // the name's first line, or the text of "noNetwork"
  std::function<void()> netServiceBlcok;  // the connect button; empty: the button does nothing
  bool pickable() const { return static_cast<bool>(netServiceBlcok); }
};

// The list's views in the home window. Main queue.
class ReceiverListView {
 public:
  virtual ~ReceiverListView() = default;
  // Read the rows again (numberOfRowsInTableView(), cellForRow()).
  virtual void reloadData() = 0;
  virtual void setListHidden(bool hidden) = 0;
  // `noDeviceTip`, `noDeviceImage` and `noDeviceLabel`, in that order.
  virtual void setNoReceiverViewsHidden(bool hidden) = 0;
  // `noDataTipsView`.
  virtual void setTipsPanelHidden(bool hidden) = 0;
  // The reasons the no-receiver views and the tips panel give: the usual ones, or that
  // receivers cannot be found on this computer at all (its multicast DNS daemon is not running).
  virtual void setNoReceiverReason(const std::string& reason) = 0;
};

// What the list needs of the home view controller. Main queue.
class HomeListHost {
 public:
  virtual ~HomeListHost() = default;
  // `connectSocketIp:input:`: shows the loading overlay and opens the session with `address`;
  // `input` is true for a typed address or code, false for a pick from the list.
  virtual void connectSocketIpInput(const std::string& address, bool input) = 0;
  // The connection-error alert ("connect_error_tips").
  virtual void showConnectionError() = 0;
  // `prettyFunctionName`: the Wi-Fi name poll (it does nothing while a poll runs).
  virtual void prettyFunctionName() = 0;
};

class HomeReceiverList : public std::enable_shared_from_this<HomeReceiverList> {
 public:
  struct Dependencies {
    NetServiceBrowserManager* discovery = nullptr;  // null: NetServiceBrowserManager::sharedManager()
    NetServiceInfo* info = nullptr;                 // null: NetServiceInfo::sharedManager()
    dispatch::QueuePtr mainQueue;                   // null: the main queue
    notify::NotificationCenter* center = nullptr;   // null: the default centre
    // The address a typed casting code stands for, "" when none (null: analysisCode6BitToIp).
    std::function<std::string(const std::string&)> decodeCode;
    std::function<void(const std::string&)> consoleLine;       // null: the log, at Info
    std::function<std::string(const std::string&)> localized;  // null: views::LocalizedString
  };
  static std::shared_ptr<HomeReceiverList> create(std::weak_ptr<ReceiverListView> view,
                                                  std::weak_ptr<HomeListHost> host, Dependencies deps);
  static std::shared_ptr<HomeReceiverList> create(std::weak_ptr<ReceiverListView> view,
                                                  std::weak_ptr<HomeListHost> host) {
    return create(std::move(view), std::move(host), Dependencies{});
  }
  HomeReceiverList(const HomeReceiverList&) = delete;
  HomeReceiverList& operator=(const HomeReceiverList&) = delete;

  // ---- state at set-up ----------------------------------------------------------------------
  // Before any result: the list and the tips panel hidden, the no-receiver views shown.
  void applyInitialState();

  // ---- discovery --------------------------------------------------------------------------
  // Restarts discovery (stop, then search with handleSearchResults); the rows stay.
  void startSearchDevice();
  // Empties the list and restarts discovery. With a sender (the refresh image, the
  // notification) discovery restarts 0.3 s later; without (a network change) at once. The
  // empty-list check runs 0.5 s later either way.
  void clickRefresh(bool hasSender);
  // The results block handed to discovery. Any thread.
  void handleSearchResults(const std::vector<ReceiverServiceEntry>& entries);
  // Observes "refreshDeviceList" with clickRefresh(true) for the list's life.
  void observeRefreshDeviceList();

  // ---- the table --------------------------------------------------------------------------
  const std::optional<std::vector<ReceiverServiceEntry>>& dataArray() const { return dataArray_; }
  size_t numberOfRowsInTableView() const { return dataArray_ ? dataArray_->size() : 0; }
  // A row at or beyond the end, an entry without a service, or a one-line name: "noNetwork"
  // and an inert button.
  ReceiverCell cellForRow(size_t row) const;

  // ---- the pick ---------------------------------------------------------------------------
  // NetServiceInfo.code := "" (a pick, not a typed code), then resolve.
  void handleDevicePicked(const mdns::ServicePtr& service);
  // No address: nothing; else connectSocketIpInput(address, false). The port is not used.
  void handleDeviceResolved(const std::optional<std::string>& address, int64_t port);

  // ---- a typed casting code (the field's text when it is no dotted address) ----------------
  // A found receiver announcing the code is resolved (NetServiceInfo.serviceIP := the decoded
  // address first) and connected at its resolved address, else at the decoded one; with no such
  // receiver the decoded address is connected; with neither, the connection-error alert.
  // NetServiceInfo.code := the text before each connect.
  void connectWithCode(const std::string& text);

  // ---- the tips panel ---------------------------------------------------------------------
  void clickShowNoDataTipsView();
  void clickCloseNoDataTipsView();

 private:
  HomeReceiverList(std::weak_ptr<ReceiverListView> view, std::weak_ptr<HomeListHost> host, Dependencies deps);
  void applySearchResults(const std::vector<ReceiverServiceEntry>& entries);
  void checkEmptyList();
  void scheduleEmptyListCheck();
  void handleCodeServiceResolved(const std::string& code, const std::string& decoded,
                                 const std::optional<std::string>& address);
  void postConnectionError();
  std::string text(const std::string& key) const;

  std::weak_ptr<ReceiverListView> view_;
  std::weak_ptr<HomeListHost> host_;
  Dependencies deps_;
  std::optional<std::vector<ReceiverServiceEntry>> dataArray_;
  notify::ObserverToken refreshObserver_;
};

}  // namespace pivra::home
