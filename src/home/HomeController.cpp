#include "home/HomeController.h"

#include <utility>

#include "home/HomeInputFilter.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/StringUtils.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"

namespace pivra::home {

namespace {

constexpr int64_t kResultConnected = 0;
constexpr int64_t kResultBusy = 7;
constexpr int64_t kResultCodeWrong = 8;
constexpr const char* kInsertNewline = "insertNewline:";

}  // namespace

std::shared_ptr<HomeController> HomeController::create(Dependencies deps) {
  return std::shared_ptr<HomeController>(new HomeController(std::move(deps)));
}

HomeController::HomeController(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.center) deps_.center = &notify::NotificationCenter::defaultCenter();
  if (!deps_.settings) deps_.settings = &defaults::Defaults::standard();
  if (!deps_.localized) deps_.localized = [](const std::string& key) { return views::LocalizedString(key); };
}

HomeController::~HomeController() = default;

NetServiceInfo& HomeController::session() const {
  return deps_.session ? *deps_.session : NetServiceInfo::sharedManager();
}

std::string HomeController::localized(const char* key) const { return deps_.localized(key); }

std::shared_ptr<views::OverlayService> HomeController::overlays() const {
  return deps_.overlays ? deps_.overlays : views::overlayService();
}

void HomeController::postToMain(std::function<void(HomeController&)> work) {
  std::weak_ptr<HomeController> weak = weak_from_this();
  deps_.mainQueue->async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// ---- start-up -------------------------------------------------------------------------------

void HomeController::viewDidLoad(std::shared_ptr<HomeView> view) {
  if (loaded_) return;
  loaded_ = true;
  view_ = view;
  onSearchWifi_ = false;
  // No location permission on Linux: the Wi-Fi name needs no location manager.

  if (!deps_.sound) deps_.sound = makeHomeSoundPort();
  if (!deps_.manager) deps_.manager = makeHomeSessionPort();
  if (!deps_.discovery) deps_.discovery = makeHomeDiscoveryPort();
  // The lookup only makes the device list current; its answer is not needed.
  deps_.sound->deviceIDForName(kPivraAudioName);
  deps_.sound->loadDevices();
  deps_.sound->setSpeakerVolume(kStartVolumePercent);

  if (view) view->setUI();
  for (const auto* step : {&deps_.startSearchDevice, &deps_.prettyFunctionName, &deps_.monitorNetworkStatus,
                           &deps_.reuqestVersionUpdate}) {
    if (*step) (*step)();
  }

  // Posted from the session channel's queue: the list is the main queue's.
  std::weak_ptr<HomeController> weak = weak_from_this();
  refreshObserver_ = deps_.center->addObserver(
      kRefreshDeviceListNotification,
      [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->clickRefresh();
      },
      deps_.mainQueue);

  if (!deps_.settings->stringForKey(kCastInviteModeKey)) {
    deps_.settings->setString(kCastInviteModeKey, "1");
    deps_.settings->synchronize();
  }
}

// ---- the field ------------------------------------------------------------------------------

void HomeController::controlTextDidChange(const std::string& text, std::optional<size_t> caret) {
  auto v = view();
  if (!v) return;
  const std::string filtered = filterMainFieldText(text);
  if (filtered != text) {
    v->setInputText(filtered);
    if (caret) v->setInputCaret(mainFieldCaret(text, *caret));
  }
  setButtonsForText(!filtered.empty());
}

void HomeController::setButtonsForText(bool any) {
  auto v = view();
  if (!v) return;
  v->setConnectBtnEnabled(any);
  v->setConfirmColorAlpha(any ? 1.0 : 0.4);
  v->setConfirmEnabled(any);
  v->setClearButtonHidden(!any);
}

bool HomeController::doCommandBySelector(const std::string& command) {
  auto v = view();
  if (!v || v->inputText().empty() || command != kInsertNewline) return false;
  clickConnect();
  return true;
}

void HomeController::clickClear() {
  auto v = view();
  if (!v) return;
  v->setInputText("");
  // An empty field has nothing to connect to: Connect must not look as if it would.
  setButtonsForText(false);
}

void HomeController::clickConnect() {
  auto v = view();
  if (!v) return;
  if (connecting_) {
    LOG_INFO("a connect is under way: Connect is ignored");
    return;
  }
  codeFromCard_ = false;
  v->setConfirmColorAlpha(1.0);
  const std::string text = v->inputText();
  if (text.empty()) return;

  if (StringUtils::verifyIPAddress(text)) {
    // A typed address names its receiver: a code from an earlier session must not go along.
    session().setCode(std::nullopt);
    connectSocketIpInput(text, true);
    return;
  }

  if (deps_.connectWithCode) {
    deps_.connectWithCode(text);
    return;
  }
  const mdns::ServicePtr service = deps_.discovery->getServiceWithCode(text);
  const std::string decoded = deps_.discovery->analysisCode6BitToIp(text);
  if (service) {
    session().setServiceIP(decoded);
    std::weak_ptr<HomeController> weak = weak_from_this();
    deps_.discovery->resolvingIPAddressesAddress(
        service, [weak, text, decoded](const std::optional<std::string>& address, int64_t) {
          if (auto self = weak.lock()) self->handleCodeServiceResolved(address, text, decoded);
        });
    return;
  }
  if (!decoded.empty()) {
    session().setCode(text);
    connectSocketIpInput(decoded, true);
  } else {
    postConnectionError();
  }
}

void HomeController::handleCodeServiceResolved(const std::optional<std::string>& address, const std::string& code,
                                               const std::string& decoded) {
  if (address && StringUtils::verifyIPAddress(*address)) {
    session().setCode(code);
    connectSocketIpInput(*address, true);
  } else if (StringUtils::verifyIPAddress(decoded)) {
    session().setCode(code);
    connectSocketIpInput(decoded, true);
  } else {
    postConnectionError();
  }
}

// ---- connecting -----------------------------------------------------------------------------

void HomeController::connectSocketIpInput(const std::string& ip, bool input) {
  if (connecting_) {
    // The overlay stands until the receiver answers: one session connection at a time.
    LOG_INFO("a connect is under way: {} is not connected to", ip);
    return;
  }
  LOG_INFO("connecting to {} ({})", ip, input ? "entered" : "picked");
  connecting_ = true;
  sessionOpened_ = false;
  std::weak_ptr<HomeController> weak = weak_from_this();
  overlays()->showLoading([weak](bool closed) {
    if (closed) return;
    // The user gave up the wait.
    auto self = weak.lock();
    if (!self) return;
    self->connecting_ = false;
    self->deps_.manager->sendDisConnectRTSP();
  });
  deps_.manager->connectRTSPWithIpBlock(ip, [weak](int64_t result) {
    if (auto self = weak.lock()) self->handleConnectResult(result);
  });
}

void HomeController::handleConnectResult(int64_t result) {
  LOG_INFO("connect result {}", result);
  postToMain([result](HomeController& self) { self.resultStep(result); });
}

void HomeController::resultStep(int64_t result) {
  if (!connecting_ && !sessionOpened_) {
    // The attempt was given up (its overlay clicked): what it ends with concerns nobody, and
    // the overlay now shown may be another attempt's.
    LOG_INFO("the result of an attempt given up ({}) is not shown", result);
    return;
  }
  connecting_ = false;
  overlays()->hideLoading();
  switch (result) {
    case kResultConnected:
      sessionOpened_ = true;
      showConnectedView();
      break;
    case kResultBusy:
      overlays()->showErrorMessage(localized(kKeyReceiverBusy));
      break;
    case kResultCodeWrong:
      handleCastCodeRejected();
      break;
    default: {
      if (!std::exchange(sessionOpened_, false)) {
        showConnectionError();
        break;
      }
      // The open session is lost (the channel gave up): that ends the connected screen too, and
      // the alert waits until that screen is gone, so it never lies over a screen being removed.
      lostReceiver_ = session().receiverLabel();
      auto v = view();
      if (v && v->hasConnectedScreen()) {
        pendingConnectionError_ = true;
      } else {
        showConnectionLost();
      }
      break;
    }
  }
}

void HomeController::postConnectionError() {
  postToMain([](HomeController& self) { self.showConnectionError(); });
}

void HomeController::codeEntered(const std::string& code) {
  session().setCode(code);
  codeFromCard_ = true;
  connectSocketIpInput(session().serviceIP().value_or(""), true);
  if (auto v = view()) v->dropCodeEntry();
}

// ---- result steps ---------------------------------------------------------------------------

void HomeController::showConnectionError() {
  if (auto v = view()) v->showAlert(localized(kKeyConnectError), localized(kKeyAlertButton));
}

void HomeController::showConnectionLost() {
  auto v = view();
  if (!v) return;
  v->showAlert(views::filledIn(localized(kKeyConnectionLost), {{"name", lostReceiver_}}), localized(kKeyAlertButton));
}

void HomeController::showConnectedView() {
  auto v = view();
  // Only a connected screen counts: another child (the update card) must not leave an open
  // session without its screen.
  if (!v || v->hasConnectedScreen()) return;
  v->setInputText("");
  // The field is emptied without an edit, so the buttons follow here: the clear button would
  // otherwise stand over the empty field when the session ends.
  setButtonsForText(false);
  std::weak_ptr<HomeController> weak = weak_from_this();
  v->showConnectedScreen([weak] {
    if (auto self = weak.lock()) self->connectedScreenDisconnected();
  });
  v->setTextfieldHidden(true);
}

void HomeController::handleCastCodeRejected() {
  auto v = view();
  if (!v) return;
  const auto code = session().code();
  if (code && !code->empty()) {
    // The code that went along was wrong: say so, and empty the field it was typed in.
    v->showAlert(localized(kKeyCastCodeWrong), localized(kKeyAlertButton));
    session().setCode(std::nullopt);
    if (codeFromCard_) {
      // The card asked for it: the address it went to stays (in the field too), and the card
      // comes back, empty, for the code once more.
      codeFromCard_ = false;
      v->clearCodeEntryField();
      v->showCodeEntry();
      return;
    }
    if (!v->inputText().empty()) {
      v->setInputText("");
      setButtonsForText(false);
    } else {
      v->clearCodeEntryField();
    }
    return;
  }
  // The receiver asks for its code (after a pick or a typed address): the card is the answer;
  // nothing went wrong that an alert could tell.
  session().setCode(std::nullopt);
  v->showCodeEntry();
}

// ---- the connected screen -------------------------------------------------------------------

void HomeController::connectedScreenDisconnected() {
  if (auto v = view()) v->setTextfieldHidden(false);
}

void HomeController::connectedScreenRemoved() {
  if (!pendingConnectionError_) return;
  pendingConnectionError_ = false;
  showConnectionLost();
}

void HomeController::clickSetting() {
  if (deps_.clickSetting) {
    deps_.clickSetting();
  } else {
    LOG_INFO("settings button: no settings panel in this window");
  }
}

void HomeController::clickRefresh() {
  if (deps_.clickRefresh) {
    deps_.clickRefresh();
  } else {
    LOG_INFO("refresh: no receiver list");
  }
}

}  // namespace pivra::home
