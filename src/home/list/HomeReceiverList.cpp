/*
 * Keeps the rows of found receivers and turns a picked row or a typed code into an address for the
 * host's connect. Search results hop to the main queue, replace dataArray_ and reload the view; a
 * pick or a code found among the receivers goes through discovery's resolve before it reaches the
 * host. dataArray_ stays unset until the first non-empty result. The view, the host and the list
 * itself are held weakly by the callbacks, so one that arrives late does nothing.
 */
#include "home/list/HomeReceiverList.h"

#include "Utils/NetService/NetServiceBrowserManager.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/StringUtils.h"
#include "views/core/LocalizedString.h"

namespace pivra::home {

std::shared_ptr<HomeReceiverList> HomeReceiverList::create(std::weak_ptr<ReceiverListView> view,
                                                           std::weak_ptr<HomeListHost> host, Dependencies deps) {
  // The object is owned by a shared_ptr from the start because its blocks take weak_from_this(),
  // which is empty for an object without such an owner; their work would then be skipped silently.
  return std::shared_ptr<HomeReceiverList>(new HomeReceiverList(std::move(view), std::move(host), std::move(deps)));
}

HomeReceiverList::HomeReceiverList(std::weak_ptr<ReceiverListView> view, std::weak_ptr<HomeListHost> host,
                                   Dependencies deps)
    : view_(std::move(view)), host_(std::move(host)), deps_(std::move(deps)) {
  // The defaults are filled in once, so the methods below use these dependencies without a null
  // check. An unset `localized` stays unset and is handled in text().
  if (!deps_.discovery) deps_.discovery = &NetServiceBrowserManager::sharedManager();
  if (!deps_.info) deps_.info = &NetServiceInfo::sharedManager();
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.center) deps_.center = &notify::NotificationCenter::defaultCenter();
  if (!deps_.decodeCode) deps_.decodeCode = [](const std::string& c) { return NetServiceBrowserManager::analysisCode6BitToIp(c); };
  if (!deps_.consoleLine) deps_.consoleLine = log::infoLines();
}

std::string HomeReceiverList::text(const std::string& key) const {
  return deps_.localized ? deps_.localized(key) : views::LocalizedString(key);
}

void HomeReceiverList::applyInitialState() {
  auto view = view_.lock();
  if (!view) return;
  view->setListHidden(true);
  view->setTipsPanelHidden(true);
  view->setNoReceiverViewsHidden(false);
}

// ---- discovery ----------------------------------------------------------------------------------

void HomeReceiverList::startSearchDevice() {
  deps_.discovery->stop();
  std::weak_ptr<HomeReceiverList> weak = weak_from_this();
  deps_.discovery->searchForServices([weak](const std::vector<ReceiverServiceEntry>& entries) {
    if (auto self = weak.lock()) self->handleSearchResults(entries);
  });
}

// The entries are copied into the block, since the caller's vector may be gone by the time the
// main queue runs it.
void HomeReceiverList::handleSearchResults(const std::vector<ReceiverServiceEntry>& entries) {
  std::weak_ptr<HomeReceiverList> weak = weak_from_this();
  deps_.mainQueue->async([weak, entries] {
    if (auto self = weak.lock()) self->applySearchResults(entries);
  });
}

void HomeReceiverList::applySearchResults(const std::vector<ReceiverServiceEntry>& entries) {
  deps_.consoleLine("搜索到设备");
  // An empty result does not clear dataArray_. With two rows listed, both stay and the later check
  // returns at once; after a refresh has emptied the rows, the same check brings up the
  // no-receiver views.
  if (entries.empty()) {
    // The rows stay; whether anything is listed is judged 0.5 s later.
    scheduleEmptyListCheck();
    return;
  }
  auto view = view_.lock();
  if (view) view->setNoReceiverViewsHidden(true);
  dataArray_ = entries;
  if (view) {
    view->reloadData();
    view->setListHidden(dataArray_->empty());
  }
  if (auto host = host_.lock()) host->prettyFunctionName();
}

void HomeReceiverList::checkEmptyList() {
  // Unset and empty count alike. Results that came in during the delay end the check here, so
  // checks left over from earlier calls do no harm.
  if (dataArray_ && !dataArray_->empty()) return;
  auto view = view_.lock();
  if (!view) return;
  // Nothing can be found while the daemon is not running: say so rather than the usual reasons.
  const bool running = deps_.discovery->isDiscoveryRunning();
  if (!running) LOG_INFO("no receiver listed: discovery is not running (the mDNS daemon cannot be reached)");
  // The reason is set while the views may still be hidden, so they do not appear with an outdated
  // text.
  view->setNoReceiverReason(text(running ? kNoReceiverReasonKey : kNoDiscoveryReasonKey));
  view->setNoReceiverViewsHidden(false);
  view->setListHidden(true);
}

void HomeReceiverList::scheduleEmptyListCheck() {
  std::weak_ptr<HomeReceiverList> weak = weak_from_this();
  deps_.mainQueue->asyncAfter(kEmptyListCheckDelay, [weak] {
    if (auto self = weak.lock()) self->checkEmptyList();
  });
}

void HomeReceiverList::clickRefresh(bool hasSender) {
  std::weak_ptr<HomeReceiverList> weak = weak_from_this();
  if (dataArray_) {
    // emplace() leaves an empty vector rather than an unset optional. The rows go before the check
    // is scheduled, so that check judges only what is found from now on.
    dataArray_.emplace();
    deps_.mainQueue->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto view = self->view_.lock()) view->reloadData();
    });
  }
  scheduleEmptyListCheck();
  // With a sender the restart waits for kRefreshRestartDelay; without one the search restarts
  // within this call.
  if (hasSender) {
    deps_.mainQueue->asyncAfter(kRefreshRestartDelay, [weak] {
      if (auto self = weak.lock()) self->startSearchDevice();
    });
  } else {
    startSearchDevice();
  }
}

void HomeReceiverList::observeRefreshDeviceList() {
  std::weak_ptr<HomeReceiverList> weak = weak_from_this();
  // The notification is posted on the session channel's queue. Passing mainQueue brings the
  // refresh to the queue on which the rows and the view are used.
  refreshObserver_ = deps_.center->addObserver(
      kRefreshDeviceListNotification,
      [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->clickRefresh(true);
      },
      deps_.mainQueue);
}

// ---- the table ----------------------------------------------------------------------------------

ReceiverCell HomeReceiverList::cellForRow(size_t row) const {
  // The placeholder cell, with no click block, is the answer whenever a check below fails. A row
  // asked for after a refresh emptied the data, but before the view reloaded, therefore gets it
  // instead of reading past the end.
  ReceiverCell cell{text(kNoNetworkText), {}};
  if (!dataArray_ || row >= dataArray_->size()) return cell;
  const ReceiverServiceEntry& entry = (*dataArray_)[row];
  if (entry.service.empty() || !entry.service.front()) return cell;
  mdns::ServicePtr service = entry.service.front();
  const ReceiverServiceName name = ReceiverServiceName::split(service->name());
  // The name has to split into at least two lines, of which the first is shown: "Room" and "X"
  // give "Room", while "Room" alone keeps the placeholder.
  if (name.lines.size() < 2) return cell;
  cell.nameText = name.lines.front();
  std::weak_ptr<const HomeReceiverList> weak = weak_from_this();
  // The block captures the service and not the row number, so a click reaches the receiver the
  // cell shows even when newer results have moved the rows. The cast drops only the const that
  // this method added, as create() makes a non-const object.
  cell.netServiceBlcok = [weak, service] {
    if (auto self = std::const_pointer_cast<HomeReceiverList>(weak.lock())) self->handleDevicePicked(service);
  };
  return cell;
}

// ---- the pick -----------------------------------------------------------------------------------

void HomeReceiverList::handleDevicePicked(const mdns::ServicePtr& service) {
  // "" and not nil: a receiver that then asks for a code gets the code-entry overlay.
  deps_.info->setCode(std::string());
  std::weak_ptr<HomeReceiverList> weak = weak_from_this();
  deps_.discovery->resolvingIPAddressesAddress(service,
                                               [weak](const std::optional<std::string>& address, int64_t port) {
                                                 if (auto self = weak.lock()) self->handleDeviceResolved(address, port);
                                               });
}

void HomeReceiverList::handleDeviceResolved(const std::optional<std::string>& address, int64_t /*port*/) {
  // Without an address the pick ends here with no alert from the list. The false below tells the
  // host that the address was picked and not typed.
  if (!address) return;
  if (auto host = host_.lock()) host->connectSocketIpInput(*address, false);
}

// ---- a typed casting code -----------------------------------------------------------------------

void HomeReceiverList::connectWithCode(const std::string& text) {
  // The code is looked up and decoded up front because the decoded address also serves as the
  // fallback when a listed receiver resolves to nothing usable. With no receiver listed the
  // decoded address is connected to directly, and with neither the error alert is posted.
  const mdns::ServicePtr service = deps_.discovery->getServiceWithCode(text);
  const std::string decoded = deps_.decodeCode(text);
  if (service) {
    deps_.info->setServiceIP(decoded);
    std::weak_ptr<HomeReceiverList> weak = weak_from_this();
    deps_.discovery->resolvingIPAddressesAddress(
        service, [weak, text, decoded](const std::optional<std::string>& address, int64_t) {
          if (auto self = weak.lock()) self->handleCodeServiceResolved(text, decoded, address);
        });
    return;
  }
  if (!decoded.empty()) {
    deps_.info->setCode(text);
    if (auto host = host_.lock()) host->connectSocketIpInput(decoded, true);
    return;
  }
  postConnectionError();
}

void HomeReceiverList::handleCodeServiceResolved(const std::string& code, const std::string& decoded,
                                                 const std::optional<std::string>& address) {
  // The resolved address wins over the decoded one. If the resolve gives none, or one that fails
  // verifyIPAddress, a valid decoded address is taken; if both fail, target stays empty and the
  // alert follows.
  std::string target;
  if (address && StringUtils::verifyIPAddress(*address))
    target = *address;
  else if (StringUtils::verifyIPAddress(decoded))
    target = decoded;
  if (target.empty()) {
    postConnectionError();
    return;
  }
  // The code is stored only once there is an address to try, and before the connect, so that it is
  // in place when the session is opened.
  deps_.info->setCode(code);
  if (auto host = host_.lock()) host->connectSocketIpInput(target, true);
}

void HomeReceiverList::postConnectionError() {
  // The block holds the host and not this list, so the alert still appears if the list is gone by
  // then. Posting it lets the current event finish first.
  std::weak_ptr<HomeListHost> host = host_;
  deps_.mainQueue->async([host] {
    if (auto h = host.lock()) h->showConnectionError();
  });
}

// ---- the tips panel -----------------------------------------------------------------------------

void HomeReceiverList::clickShowNoDataTipsView() {
  // Only the panel changes; the rows and the no-receiver views keep their state, so closing it has
  // nothing to restore.
  if (auto view = view_.lock()) view->setTipsPanelHidden(false);
}

void HomeReceiverList::clickCloseNoDataTipsView() {
  if (auto view = view_.lock()) view->setTipsPanelHidden(true);
}

}  // namespace pivra::home
