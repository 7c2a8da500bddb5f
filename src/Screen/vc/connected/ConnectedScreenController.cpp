#include "Screen/vc/connected/ConnectedScreenController.h"

#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"
#include "protocol/NetServiceInfo.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "views/core/ApprovalWaitOverlay.h"
#include "views/core/InvitationOverlay.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"

namespace pivra {

namespace {

ScreenList windowServerScreens() {
  ScreenList out;
  auto backend = x11::DisplayBackend::shared();
  const auto displays = backend ? backend->onlineDisplays() : std::nullopt;
  if (!displays) return out;
  for (const auto& d : *displays) {
    auto model = std::make_shared<ScreenModel>();
    model->displayID = d.id;
    model->name = d.name.empty() ? std::to_string(d.id) : d.name;
    out.push_back(std::move(model));
  }
  return out;
}

x11::DisplayRect windowServerMainScreen() {
  auto backend = x11::DisplayBackend::shared();
  const auto displays = backend ? backend->onlineDisplays() : std::nullopt;
  if (!displays || displays->empty()) return {};
  return displays->front().bounds;
}

std::optional<x11::DisplayRect> windowServerBounds(uint32_t displayID) {
  auto backend = x11::DisplayBackend::shared();
  if (!backend) return std::nullopt;
  return backend->boundsOfDisplay(displayID);
}

bool windowServerCanCreateVirtualDisplays() {
  auto backend = x11::DisplayBackend::shared();
  return backend && backend->canCreateVirtualDisplays();
}

// The cast screen when no view supplied one: nothing is shown.
class NoCastScreen final : public ConnectedCastScreen {
 public:
  void pushCastScreen(const CastSource&, std::function<void()>) override {
    LOG_WARN("connected screen: no casting screen to push");
  }
};
class NoWindowPicker final : public ConnectedWindowPicker {
 public:
  void getAppWindow(const views::Rect&, std::function<void(const views::AppWindowInfo&)> picked) override {
    LOG_WARN("connected screen: no window picker");
    if (picked) picked({});
  }
};

}  // namespace

// The file push's view: the screen's overlays and toasts, and the Qt view's two panels. Texts
// reach the panels localised.
class ConnectedScreenController::FilePushView final : public ftp::FilePushView {
 public:
  explicit FilePushView(std::weak_ptr<ConnectedScreenController> c) : c_(std::move(c)) {}
  void hideLoading() override {
    if (auto c = c_.lock()) c->overlays()->hideLoading();
  }
  void showApprovalWait(const std::string& titleKey, std::function<void(bool)> finished) override {
    auto c = c_.lock();
    if (!c) return;
    c->approvalWait()->show(std::move(finished));
    c->approvalWait()->setTitle(c->deps_.localized(titleKey));
  }
  void hideApprovalWait() override {
    if (auto c = c_.lock()) c->approvalWait()->hide();
  }
  void showInfo(const std::string& key) override {
    if (auto c = c_.lock()) c->overlays()->showInfoMessage(c->deps_.localized(key));
  }
  void pickFile(const std::vector<std::string>& fileTypes,
                std::function<void(std::optional<std::string>)> picked) override {
    auto c = c_.lock();
    if (!c || !c->deps_.filePushPanels) {
      LOG_WARN("connected screen: no open panel");
      if (picked) picked(std::nullopt);
      return;
    }
    c->deps_.filePushPanels->pickFile(fileTypes, std::move(picked));
  }
  void showUploadSheet(const std::string& messageKey, const std::string& buttonKey,
                       std::function<void(int64_t)> ended) override {
    auto c = c_.lock();
    if (!c || !c->deps_.filePushPanels) return;
    c->deps_.filePushPanels->showUploadSheet(c->deps_.localized(messageKey), c->deps_.localized(buttonKey),
                                             std::move(ended));
  }
  void setUploadSheetText(const std::string& text) override {
    auto c = c_.lock();
    if (c && c->deps_.filePushPanels) c->deps_.filePushPanels->setUploadSheetText(text);
  }
  void closeUploadSheet() override {
    auto c = c_.lock();
    if (c && c->deps_.filePushPanels) c->deps_.filePushPanels->closeUploadSheet();
  }

 private:
  std::weak_ptr<ConnectedScreenController> c_;
};

std::shared_ptr<ConnectedScreenController> ConnectedScreenController::create(Dependencies deps) {
  return std::shared_ptr<ConnectedScreenController>(new ConnectedScreenController(std::move(deps)));
}

ConnectedScreenController::ConnectedScreenController(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.center) deps_.center = &notify::NotificationCenter::defaultCenter();
  if (!deps_.systemScreens) deps_.systemScreens = windowServerScreens;
  if (!deps_.manager) deps_.manager = makeConnectedSessionPort();
  if (!deps_.mainScreenFrame) deps_.mainScreenFrame = windowServerMainScreen;
  if (!deps_.displayBounds) deps_.displayBounds = windowServerBounds;
  if (!deps_.virtualDisplay) deps_.virtualDisplay = makeConnectedVirtualDisplay;
  if (!deps_.canCreateVirtualDisplays) deps_.canCreateVirtualDisplays = windowServerCanCreateVirtualDisplays;
  if (!deps_.share) deps_.share = x11::sharedScreenShare();
  if (!deps_.localized) deps_.localized = [](const std::string& key) { return views::LocalizedString(key); };
}

void ConnectedScreenController::setWindowPicker(std::shared_ptr<ConnectedWindowPicker> picker) {
  if (!deps_.picker) deps_.picker = std::move(picker);
}

void ConnectedScreenController::setCastScreen(std::shared_ptr<ConnectedCastScreen> castScreen) {
  if (!deps_.castScreen) deps_.castScreen = std::move(castScreen);
}

void ConnectedScreenController::setFilePushPanels(std::shared_ptr<ConnectedFilePushPanels> panels) {
  if (!deps_.filePushPanels) deps_.filePushPanels = std::move(panels);
}

// Made at the first click: until then nothing of the FTP client is started.
void ConnectedScreenController::makeFilePush() {
  if (filePush_) return;
  filePushView_ = std::make_shared<FilePushView>(weak_from_this());
  ftp::FilePushFlow::Dependencies d = deps_.filePush;
  if (!d.mainQueue) d.mainQueue = deps_.mainQueue;
  if (!d.localize) d.localize = [localized = deps_.localized](std::string_view key) { return localized(std::string(key)); };
  filePush_ = ftp::FilePushFlow::create(filePushView_, std::move(d));
}

std::string ConnectedScreenController::localized(const char* key) const { return deps_.localized(key); }

// Looked up per call, so an overlay installed after this screen was made counts.
std::shared_ptr<views::OverlayService> ConnectedScreenController::overlays() const {
  return deps_.overlays ? deps_.overlays : views::overlayService();
}

std::shared_ptr<views::ApprovalWaitOverlay> ConnectedScreenController::approvalWait() const {
  return deps_.approvalWait ? deps_.approvalWait : views::approvalWaitOverlay();
}

std::shared_ptr<views::InvitationOverlay> ConnectedScreenController::invitation() const {
  return deps_.invitation ? deps_.invitation : views::invitationOverlay();
}

bool ConnectedScreenController::acceptsInvitationsWithoutAsking() const {
  return settings().stringForKey(kCastInviteModeSetting).value_or("") == "1";
}

// An unknown name shows as nothing, as in the title row.
std::string ConnectedScreenController::receiverName() const { return session().deviceName().value_or(""); }

defaults::Defaults& ConnectedScreenController::settings() const {
  return deps_.settings ? *deps_.settings : defaults::Defaults::standard();
}

ConnectedScreenController::~ConnectedScreenController() {
  reverseCloseObserver_.reset();
  LOG_INFO(kConnectedDeallocLog);
}

NetServiceInfo& ConnectedScreenController::session() const {
  return deps_.session ? *deps_.session : NetServiceInfo::sharedManager();
}

void ConnectedScreenController::postToMain(std::function<void(ConnectedScreenController&)> work) {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  deps_.mainQueue->async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ConnectedScreenController::setDisconnectBlock(std::function<void()> block) { disconnectBlock_ = std::move(block); }

ScreenList ConnectedScreenController::screens() const {
  std::lock_guard lock(m_);
  return screens_;
}

void ConnectedScreenController::setScreens(ScreenList screens) {
  std::lock_guard lock(m_);
  screens_ = std::move(screens);
}

views::AppWindowInfo ConnectedScreenController::currentSelectedWindow() const {
  std::lock_guard lock(m_);
  return currentSelectedWindow_;
}

void ConnectedScreenController::setCurrentSelectedWindow(views::AppWindowInfo record) {
  std::lock_guard lock(m_);
  currentSelectedWindow_ = std::move(record);
}

// ---- lifecycle ------------------------------------------------------------------------------

void ConnectedScreenController::viewDidLoad(std::shared_ptr<ConnectedScreenView> view) {
  if (loaded_) return;
  loaded_ = true;
  view_ = view;

  castType_.store(CastTypeDesktop);
  setScreens(deps_.systemScreens());

  if (view) view->setDeviceName(session().deviceName().value_or(""));
  changeVoiceUI();

  registerHandlers();

  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  reverseCloseObserver_ =
      deps_.center->addObserver(reverse::kReverseWindowWillCloseNotification, [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->closeWindow();
      });

  if (view) {
    view->setFilePushHidden(false);
    view->setBackPlayHidden(session().isBase());
  }
  onOpenVir_.store(false);
  showTileAvailability();
}

void ConnectedScreenController::showTileAvailability() {
  auto v = view();
  if (!v) return;
  for (CastType type : {CastTypeDesktop, CastTypeExtendedScreen, CastTypeAppWindow}) {
    const std::string reason = unavailableReason(type);
    const char* tile = type == CastTypeDesktop ? "desktop" : type == CastTypeAppWindow ? "window" : "extended-screen";
    if (!reason.empty()) LOG_INFO("the {} tile cannot cast on this desktop: {}", tile, reason);
    v->setTileUnavailable(type, reason);
  }
}

void ConnectedScreenController::registerHandlers() {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  auto& m = *deps_.manager;
  m.severChangeBeginReverse([weak] {
    if (auto self = weak.lock()) self->handleReceiverBeginReverse();
  });
  m.severChangeDisConnectRTSP([weak] {
    if (auto self = weak.lock()) self->handleReceiverDisconnect();
  });
  m.severChangeBeginCast([weak] {
    if (auto self = weak.lock()) self->handleReceiverBeginCast();
  });
  m.onGetBeginCast([weak](bool ready) {
    if (auto self = weak.lock()) self->handleReadyToCast(ready);
  });
  m.onGetModeratorControl([weak] {
    if (auto self = weak.lock()) self->handleCastInvitation();
  });
  m.onGetReverseSetupFailed([weak] {
    if (auto self = weak.lock()) self->handleReverseSetupFailed();
  });
}

// The casting screen's stop block alone clears onPush: a window restored from the task bar
// shows this screen again while a cast runs, and a media reconnect must not push a second one.
void ConnectedScreenController::viewDidAppear() {}

// ---- actions --------------------------------------------------------------------------------

void ConnectedScreenController::setCastSizeToMainScreen() {
  const x11::DisplayRect main = deps_.mainScreenFrame();
  session().setCastWidth(main.width);
  session().setCastHeight(main.height);
}

x11::ScreenShare& ConnectedScreenController::share() const { return *deps_.share; }

std::string ConnectedScreenController::unavailableReason(CastType type) {
  if (type == CastTypeExtendedScreen)
    return deps_.canCreateVirtualDisplays() ? std::string() : connectedui::kKeyExtendedUnavailable;
  return share().unavailableReason(type == CastTypeAppWindow ? x11::ShareSource::Window : x11::ShareSource::Desktop);
}

bool ConnectedScreenController::shareUnavailable(CastType type) {
  const std::string reason = unavailableReason(type);
  if (reason.empty()) return false;
  LOG_INFO("this desktop cannot share what the cast would show ({}); nothing is asked", reason);
  overlays()->showInfoMessage(localized(reason.c_str()));
  return true;
}

void ConnectedScreenController::clickWindowPlay() {
  if (shareUnavailable(CastTypeDesktop)) {
    // A start taken for the receiver ends here.
    releaseStart();
    return;
  }
  castType_.store(CastTypeDesktop);
  startProjectionScreen();
  setCastSizeToMainScreen();
  deps_.manager->sendBeginCast();
}

void ConnectedScreenController::clickVirtualDisplay() {
  // A display being prepared, or its notice open: the first click goes on.
  if (onOpenVir_.load()) return;
  if (!deps_.canCreateVirtualDisplays()) {
    LOG_INFO("this desktop makes no extended screen; nothing is asked");
    overlays()->showInfoMessage(localized(connectedui::kKeyExtendedUnavailable));
    return;
  }
  castType_.store(CastTypeExtendedScreen);
  startProjectionScreen();
  deps_.manager->sendBeginCast();
}

void ConnectedScreenController::clickAppPlay() {
  if (shareUnavailable(CastTypeAppWindow)) return;
  printWindowInfo();
}

void ConnectedScreenController::printWindowInfo() {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  auto picker = deps_.picker ? deps_.picker : std::make_shared<NoWindowPicker>();
  picker->getAppWindow(kWindowPickerFrame, [weak](const views::AppWindowInfo& record) {
    if (auto self = weak.lock()) self->handleWindowPicked(record);
  });
}

void ConnectedScreenController::handleWindowPicked(const views::AppWindowInfo& record) {
  // Closed with its back button: nothing is asked.
  if (record.isEmpty()) return;
  castType_.store(CastTypeAppWindow);
  setCurrentSelectedWindow(record);
  setCastSizeToMainScreen();
  startProjectionScreen();
  deps_.manager->sendBeginCast();
}

void ConnectedScreenController::clickBackPlay() {
  // Its window is the kept window now; a second one would share the one picture and player.
  if (reverseOpen_.load()) {
    LOG_INFO("reverse casting runs already: the click is ignored");
    return;
  }
  startReverseProjectionScreen();
  deps_.manager->sendBeginReverse([](bool) {});
}
void ConnectedScreenController::clickFilePush() {
  makeFilePush();
  filePush_->clickFilePush();
}

// ---- the cast flow ----------------------------------------------------------------------------

void ConnectedScreenController::startProjectionScreen() {
  // Where a cast's start shows in the log when the click came and nothing followed.
  LOG_INFO("a cast is asked (type {})", castType_.load());
  // The user's start as well: the receiver's repeated ones wait for its end.
  startTaken_.store(true);
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  overlays()->showLoading([weak](bool closed) {
    // The user clicked the overlay: the attempt is given up, and later answers go to BYE.
    if (closed) return;
    auto self = weak.lock();
    if (!self) return;
    self->releaseStart();
    self->deps_.manager->sendEndAction();
  });
  auto& m = *deps_.manager;
  m.severChangeModeratorControlReady([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The answer this reply carried, read now: a second reply (the decision after "wait") may
    // follow before the main queue gets to the first.
    const int64_t answer = self->session().severControltype();
    self->postToMain([answer](ConnectedScreenController& s) { s.handleCastPermission(answer); });
  });
  registerPermissionFailed();
}

void ConnectedScreenController::registerPermissionFailed() {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  deps_.manager->severChangeModeratorControlFailed([weak] {
    if (auto self = weak.lock()) self->postToMain([](ConnectedScreenController& s) { s.handleCastPermissionFailed(); });
  });
}

void ConnectedScreenController::startReverseProjectionScreen() {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  deps_.manager->severChangeModeratorControlReady([weak] {
    auto self = weak.lock();
    if (!self) return;
    const int64_t answer = self->session().severControltype();
    self->postToMain([answer](ConnectedScreenController& s) { s.handleReversePermission(answer); });
  });
  registerPermissionFailed();
}

namespace {

// The toast of a refusing moderator answer; null for any other.
const char* refusalToast(int64_t answer) {
  switch (answer) {
    case ModeratorControlAnswerRefused:
      return connectedui::kKeyRefused;
    case ModeratorControlAnswerTimedOut:
      return connectedui::kKeyTimedOut;
    case ModeratorControlAnswerSwitchedOff:
      return connectedui::kKeyDisabled;
    default:
      return nullptr;
  }
}

}  // namespace

void ConnectedScreenController::showApprovalWait() {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  approvalWait()->show([weak](bool cancelled) {
    // NO: hidden because an answer came.
    if (!cancelled) return;
    auto self = weak.lock();
    if (!self) return;
    self->releaseStart();
    self->deps_.manager->sendCancelModeratorControl();
  });
  approvalWait()->setTitle(localized(connectedui::kKeyWaitingApproval));
}

void ConnectedScreenController::handleReversePermission(int64_t answer) {
  // One left from a cast attempt goes.
  overlays()->hideLoading();
  switch (answer) {
    case ModeratorControlAnswerGranted:
    case ModeratorControlAnswerNoRemoteControl:
      approvalWait()->hide();
      // A later reply to the same request, or the receiver's start while one is open.
      if (reverseOpen_.exchange(true)) return;
      if (auto v = view()) v->openReverseWindow();
      return;
    case ModeratorControlAnswerWait:
      showApprovalWait();
      return;
    default:
      break;
  }
  approvalWait()->hide();
  if (const char* toast = refusalToast(answer)) overlays()->showInfoMessage(localized(toast));
}

void ConnectedScreenController::handleCastPermission(int64_t answer) {
  overlays()->hideLoading();
  switch (answer) {
    case ModeratorControlAnswerWait:
      showApprovalWait();
      return;
    case ModeratorControlAnswerGranted:
      approvalWait()->hide();
      if (castType_.load() == CastTypeExtendedScreen) {
        clickVirtualDisplayReady();
      } else {
        openScreenShare();
      }
      return;
    default:
      break;
  }
  approvalWait()->hide();
  deleteVirtualDisplays();
  releaseStart();
  if (const char* toast = refusalToast(answer)) overlays()->showInfoMessage(localized(toast));
}

void ConnectedScreenController::openScreenShare() {
  const uint64_t attempt = ++shareAttempt_;
  // An answer given while open() runs (X11 asks nothing) is acted on at once, as before.
  struct Call {
    std::mutex m;
    bool opening = true;
    std::optional<x11::ShareOutcome> early;
  };
  auto call = std::make_shared<Call>();
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  const auto source = castType_.load() == CastTypeAppWindow ? x11::ShareSource::Window : x11::ShareSource::Desktop;
  share().open(source, [weak, attempt, call](x11::ShareOutcome outcome) {
    {
      std::lock_guard lock(call->m);
      if (call->opening) {
        call->early = outcome;
        return;
      }
    }
    if (auto self = weak.lock())
      self->postToMain([attempt, outcome](ConnectedScreenController& s) { s.handleScreenShareOpened(attempt, outcome, true); });
  });
  std::optional<x11::ShareOutcome> early;
  {
    std::lock_guard lock(call->m);
    call->opening = false;
    early = call->early;
  }
  if (early) return handleScreenShareOpened(attempt, *early, false);
  // The desktop asks the user in its own dialog: nothing goes to the receiver until it is
  // answered; a click on the overlay gives the attempt up.
  askingAttempt_ = attempt;
  overlays()->showLoading([weak, attempt](bool closed) {
    if (closed) return;
    auto self = weak.lock();
    if (!self || self->shareAttempt_.load() != attempt) return;
    LOG_INFO("the cast was given up while the desktop asked what to share");
    self->releaseStart();
    self->dropScreenShare();
    self->deps_.manager->sendEndAction();
  });
}

void ConnectedScreenController::handleScreenShareOpened(uint64_t attempt, x11::ShareOutcome outcome, bool waited) {
  // Given up (the overlay's click, a disconnect) or asked again since.
  if (shareAttempt_.load() != attempt) return;
  if (waited) overlays()->hideLoading();
  if (outcome == x11::ShareOutcome::Ready) {
    beginCastSetUp();
    releaseStart();
    return;
  }
  // As a refused permission ends it, and the receiver's grant goes with a BYE, so nothing of
  // the attempt stays open there.
  const bool window = castType_.load() == CastTypeAppWindow;
  LOG_INFO("the desktop did not share the {}: the cast is not started", window ? "window" : "screen");
  ++shareAttempt_;
  approvalWait()->hide();
  releaseStart();
  deps_.manager->sendEndAction();
  overlays()->showInfoMessage(localized(window ? connectedui::kKeyWindowShareRefused : connectedui::kKeyShareRefused));
}

void ConnectedScreenController::keptWindowClosed() {
  if (askingAttempt_ == 0 || askingAttempt_ != shareAttempt_.load()) return;
  LOG_INFO("the window was closed while the desktop asked what to share: the cast is given up");
  askingAttempt_ = 0;
  dropScreenShare();
  overlays()->hideLoading();
  deps_.manager->sendEndAction();
}

void ConnectedScreenController::dropScreenShare() {
  ++shareAttempt_;
  share().release();
}

void ConnectedScreenController::handleCastPermissionFailed() {
  LOG_INFO("the cast's permission request failed");
  releaseStart();
  overlays()->hideLoading();
  approvalWait()->hide();
  overlays()->showInfoMessage(receiverText(connectedui::kKeyCastNotStarted));
}

std::string ConnectedScreenController::receiverText(const char* key) const {
  return views::filledIn(localized(key), {{"name", session().receiverLabel()}});
}

void ConnectedScreenController::beginCastSetUp() {
  // The receiver is asked to play: until it has answered, the screen shows that it waits, and
  // a click on the overlay gives the attempt up.
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  overlays()->showLoading([weak](bool closed) {
    if (closed) return;
    auto self = weak.lock();
    if (!self) return;
    LOG_INFO("the cast was given up while the receiver set it up");
    self->endCastSetUp(false);
  });
  deps_.manager->beginCastReady();
}

void ConnectedScreenController::deleteVirtualDisplays() {
  extendedAttemptPending_ = false;
  if (VDM_) VDM_->deleteDisplayWithBlock([](const ScreenList&) {});
}

void ConnectedScreenController::clickVirtualDisplayReady() {
  if (!VDM_) VDM_ = deps_.virtualDisplay();
  onOpenVir_.store(true);
  extendedAttemptPending_ = true;
  // One notice for one click: with the first-use notice to come, it tells what was made, not
  // the engine's alert as well.
  noticeToCome_ = !settings().boolForKey(kCastWarningKey) && view() != nullptr;
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  VDM_->createXXWithSize(
      1920, 1080,
      [weak](const ScreenList& screens) {
        if (auto self = weak.lock()) self->handleVirtualDisplayReady(screens);
      },
      [weak] {
        if (auto self = weak.lock()) self->handleVirtualDisplayFailed();
      },
      noticeToCome_);
}

void ConnectedScreenController::handleVirtualDisplayReady(const ScreenList& screens) {
  if (screens.empty()) return handleVirtualDisplayFailed();
  // Without the notice, also once the session has ended (nothing is set up then).
  auto v = view();
  if (disconnected_ || !noticeToCome_ || !v) return beginExtendedCast(screens);
  // The notice first; the tile stays guarded (onOpenVir) until it is closed.
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  v->showCastWarning(VDM_->extendedScreenIsMonitorOnly(), [weak, screens] {
    if (auto self = weak.lock()) self->beginExtendedCast(screens);
  });
}

void ConnectedScreenController::beginExtendedCast(const ScreenList& screens) {
  onOpenVir_.store(false);
  // The session ended while the display was prepared: nothing is set up on it.
  if (disconnected_) {
    deleteVirtualDisplays();
    releaseStart();
    return;
  }
  // Copies of the bridge's models: the engine's own list changes with its next poll.
  ScreenList copy;
  for (const auto& s : screens) copy.push_back(s ? std::make_shared<ScreenModel>(*s) : nullptr);
  setScreens(copy);
  const ScreenModelPtr last = copy.empty() ? nullptr : copy.back();
  const auto bounds = last ? deps_.displayBounds(last->displayID) : std::nullopt;
  session().setCastWidth(bounds ? bounds->width : 0);
  session().setCastHeight(bounds ? bounds->height : 0);
  beginCastSetUp();
  releaseStart();
}

void ConnectedScreenController::handleVirtualDisplayFailed() {
  LOG_INFO("no extended screen could be made; the cast is not started");
  onOpenVir_.store(false);
  releaseStart();
  // The grant is forgotten, so the next attempt asks the moderator again.
  deps_.manager->sendEndAction();
  overlays()->showInfoMessage(localized(connectedui::kKeyDisplayFailed));
}

void ConnectedScreenController::handleReadyToCast(bool ready) {
  postToMain([ready](ConnectedScreenController& self) {
    if (ready) {
      // The media channel comes up again after a reconnection too: the overlay then is the
      // reconnection's, and stays until its replay is answered.
      if (self.onPush_.load()) return;
      self.overlays()->hideLoading();
      self.push();
      return;
    }
    // ANNOUNCE, SETUP or PLAY failed: nothing to push; the grant and the channels go (BYE), so
    // the next attempt starts afresh.
    LOG_INFO("the cast's set-up failed");
    self.overlays()->hideLoading();
    self.endCastSetUp(true);
  });
}

void ConnectedScreenController::endCastSetUp(bool failed) {
  dropScreenShare();
  approvalWait()->hide();
  if (castType_.load() == CastTypeExtendedScreen) deleteVirtualDisplays();
  if (failed) overlays()->showInfoMessage(receiverText(connectedui::kKeyCastNotStarted));
  deps_.manager->sendEndAction();
}

void ConnectedScreenController::push() {
  CastSource source;
  source.castType = castType_.load();
  source.screens = screens();
  source.isMainScreen = source.castType != CastTypeExtendedScreen;
  if (source.castType == CastTypeAppWindow) source.windowId = currentSelectedWindow().windowId;
  // Set first: a casting screen that ends while it loads calls the stop block at once.
  onPush_.store(true);
  // The casting screen removes the extended screen when its cast ends.
  extendedAttemptPending_ = false;
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  auto castScreen = deps_.castScreen ? deps_.castScreen : std::make_shared<NoCastScreen>();
  castScreen->pushCastScreen(source, [weak] {
    if (auto self = weak.lock()) self->handleCastScreenStopped();
  });
}

void ConnectedScreenController::handleCastScreenStopped() {
  onPush_.store(false);
  // The home window went to the task bar when the cast started.
  if (auto v = view()) v->bringHomeWindowToFront();
  changeVoiceUI();
}

// ---- the sound chooser -------------------------------------------------------------------------

std::vector<views::ListSelectEntry> ConnectedScreenController::soundChooserEntries() const {
  const bool receiver = session().is_openVoice();
  return {
      {localized(connectedui::kKeyReceiver), std::nullopt, std::string(receiver ? "yes" : "no")},
      {localized(connectedui::kKeyComputer), std::nullopt, std::string(receiver ? "no" : "yes")},
  };
}

void ConnectedScreenController::changeVoice() {
  auto v = view();
  if (!v) return;
  if (voiceListOpen_) {
    voiceListOpen_ = false;
    v->closeSoundChooser();
    return;
  }
  voiceListOpen_ = true;
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  NetServiceInfo* info = &session();
  const std::string computer = localized(connectedui::kKeyComputer);
  v->openSoundChooser(soundChooserEntries(), [weak, info, computer](const views::ListSelectEntry& entry) {
    // The pick counts even when the screen has gone meanwhile.
    info->setIs_openVoice(entry.title != computer);
    LOG_INFO("切换声卡为{} connect", info->is_openVoice() ? "大屏" : "电脑");
    if (auto self = weak.lock()) self->handleSoundOutputPick(entry);
  });
}

void ConnectedScreenController::handleSoundOutputPick(const views::ListSelectEntry&) {
  changeVoiceUI();
  voiceListOpen_ = false;
  if (auto v = view()) v->closeSoundChooser();
}

void ConnectedScreenController::changeVoiceUI() {
  if (auto v = view()) v->setVoiceLabel(session().is_openVoice() ? connectedui::kKeyReceiver : connectedui::kKeyComputer);
}

void ConnectedScreenController::clickDisconnect() { TCPDisconnect(); }

void ConnectedScreenController::TCPDisconnect() {
  // After the receiver ended the session there is nothing left to close.
  if (disconnected_) return;
  // The reverse cast ends (BYE) while the session is still open, before TEARDOWN.
  if (reverseOpen_.load()) {
    if (auto v = view()) v->closeReverseWindow();
  }
  disconnectLayout();
  deps_.manager->sendDisConnectRTSP();
}

void ConnectedScreenController::disconnectLayout() {
  // The user's disconnect and the receiver's end can both arrive: the home window hears of
  // the end once.
  if (disconnected_) return;
  disconnected_ = true;
  asking_.store(Asking::Nothing);
  releaseStart();
  // A share asked or opened for a cast that will not come is closed.
  dropScreenShare();
  // An invitation of the ended session can no longer be answered, and nothing else laid over
  // the kept window for this screen stays to cover the home window and take its clicks.
  invitation()->hide();
  overlays()->hideLoading();
  approvalWait()->hide();
  // An extended-screen attempt that never cast leaves no display behind (the engine stores it,
  // so it would come back at the next start); a shown casting screen removes its own below.
  if (extendedAttemptPending_) deleteVirtualDisplays();
  session().removeAllConnectedIP();
  if (disconnectBlock_) disconnectBlock_();
  std::weak_ptr<ConnectedScreenView> weakView = view_;
  deps_.mainQueue->async([weakView] {
    auto v = weakView.lock();
    if (!v) return;
    v->closeReverseWindow();
    v->endShownCastScreen();
    v->removeFromParent();
  });
}

void ConnectedScreenController::closeWindow() {
  reverseOpen_.store(false);
  if (auto v = view()) {
    v->bringHomeWindowToFront();
    v->forgetReverseWindow();
  }
}

// ---- the receiver's handlers ----------------------------------------------------------------

void ConnectedScreenController::handleReceiverDisconnect() {
  postToMain([](ConnectedScreenController& self) {
    if (auto v = self.view()) {
      v->closeReverseWindow();
      v->bringHomeWindowToFront();
    }
    self.disconnectLayout();
  });
}

void ConnectedScreenController::handleReceiverBeginCast() {
  postToMain([](ConnectedScreenController& self) {
    if (self.onPush_.load()) {
      self.logRepeatedStart("the receiver starts a cast while one is shown: it goes on");
      return;
    }
    if (!self.takeStart("the receiver starts a cast while one is asked about or set up: nothing new starts")) return;
    if (self.reverseOpen_.load()) {
      // The session manager has ended the reverse cast for this start, which closes its window;
      // one still open goes now, before the cast, as for an accepted invitation.
      LOG_INFO("the receiver starts a cast while reverse casting: the reverse window gives way");
      if (auto v = self.view()) v->closeReverseWindow();
    }
    if (self.acceptsInvitationsWithoutAsking()) {
      self.clickWindowPlay();
      return;
    }
    // The user chose to be asked: the receiver's start is an invitation like its moderator's.
    self.asking_.store(Asking::ReceiverStart);
    std::weak_ptr<ConnectedScreenController> weak = self.weak_from_this();
    self.invitation()->show(self.receiverName(), [weak](int64_t answer) {
      if (auto s = weak.lock()) s->handleReceiverCastAnswer(answer);
    });
  });
}

void ConnectedScreenController::handleReceiverCastAnswer(int64_t answer) {
  asking_.store(Asking::Nothing);
  if (answer == views::InvitationAnswerAccepted) {
    clickWindowPlay();
    return;
  }
  // No cast follows: the receiver hears it as the end of one, and the grant goes.
  LOG_INFO("the receiver's cast start was not accepted ({})", answer);
  releaseStart();
  deps_.manager->sendEndAction();
}

void ConnectedScreenController::handleReverseSetupFailed() {
  postToMain([](ConnectedScreenController& self) {
    if (self.disconnected_) return;
    LOG_INFO("reverse casting could not be set up");
    // The window opened on the grant and would stay black; its close ends the reverse cast
    // (BYE), which forgets the grant as a failed cast set-up does.
    if (self.reverseOpen_.load()) {
      if (auto v = self.view()) v->closeReverseWindow();
    } else {
      self.deps_.manager->sendEndAction();
    }
    self.overlays()->showInfoMessage(self.receiverText(connectedui::kKeyReverseNotStarted));
  });
}

void ConnectedScreenController::handleReceiverBeginReverse() {
  // Called on the main queue right before the manager sets reverse casting up, which answers
  // the handler registered here at once.
  if (onPush_.load()) {
    if (auto v = view()) v->endShownCastScreen();
  }
  startReverseProjectionScreen();
}

void ConnectedScreenController::handleCastInvitation() {
  // The withdrawal first, whatever the setting: with "1" it would otherwise be agreed to and
  // start a cast nobody asked for. The manager has forgotten the grant.
  if (session().sendControlstatus() == ModeratorControlStatusWithdrawn) {
    invitation()->hide();
    // The question it hid held the start.
    if (asking_.exchange(Asking::Nothing) != Asking::Nothing) releaseStart();
    return;
  }
  // One question: a repeat while it is asked starts its 10 s again and sends nothing.
  if (asking_.load() == Asking::Invitation) {
    logRepeatedStart("an invitation while the user is asked about one: asked once");
    askInvitationAgain();
    return;
  }
  // A cast shown already goes on: a second set-up would announce it again. The receiver gets
  // the agreement once per burst.
  if (onPush_.load() && acceptsInvitationsWithoutAsking()) {
    if (auto held = agreedWhileCasting_.pass()) {
      LOG_INFO("invited to cast while casting: agreed, the cast goes on{}", log::heldBack(*held));
      deps_.manager->sendAgreeModeratorControl();
    }
    return;
  }
  if (!takeStart("an invitation while a cast is asked about or set up: nothing new starts")) return;
  if (acceptsInvitationsWithoutAsking()) {
    // The reverse cast gives way first (its window closes on the main queue), and agreeing
    // after its BYE keeps the grant that the BYE would otherwise take.
    if (reverseOpen_.load()) {
      postToMain([](ConnectedScreenController& self) { self.acceptInvitation(); });
      return;
    }
    deps_.manager->sendAgreeModeratorControl();
    // The cast's start touches the screen and reads the main screen: on the main queue.
    postToMain([](ConnectedScreenController& self) { self.castInvitedDesktop(); });
    return;
  }
  asking_.store(Asking::Invitation);
  deps_.manager->sendNeedModeratorControl();
  askInvitation();
}

void ConnectedScreenController::askInvitation() {
  std::weak_ptr<ConnectedScreenController> weak = weak_from_this();
  invitation()->show(receiverName(), [weak](int64_t answer) {
    if (auto self = weak.lock()) self->handleInvitationAnswer(answer);
  });
}

void ConnectedScreenController::askInvitationAgain() {
  // At most once a second, and one at a time on the main queue: a flood neither floods the
  // main queue nor raises the overlay at each message.
  if (!askAgainGate_.pass()) return;
  if (askAgainPosted_.exchange(true)) return;
  postToMain([](ConnectedScreenController& self) {
    self.askAgainPosted_.store(false);
    if (self.asking_.load() == Asking::Invitation) self.askInvitation();
  });
}

bool ConnectedScreenController::takeStart(const char* repeat) {
  if (!startTaken_.exchange(true)) {
    if (onPush_.load() || !deps_.manager->castUnderWay()) return true;
    startTaken_.store(false);
  }
  logRepeatedStart(repeat);
  return false;
}

void ConnectedScreenController::releaseStart() { startTaken_.store(false); }

void ConnectedScreenController::logRepeatedStart(const char* what) {
  if (auto held = repeatedStarts_.pass()) LOG_INFO("{}{}", what, log::heldBack(*held));
}

void ConnectedScreenController::acceptInvitation() {
  // One cast at a time: an open reverse window closes (its BYE ends the reverse cast).
  if (reverseOpen_.load()) {
    if (auto v = view()) v->closeReverseWindow();
  }
  // The manager grants the cast with the agreement, so the start asks nothing.
  deps_.manager->sendAgreeModeratorControl();
  castInvitedDesktop();
}

void ConnectedScreenController::castInvitedDesktop() {
  // A cast shown already goes on: a second set-up would announce it again.
  if (onPush_.load()) {
    LOG_INFO("invited to cast while casting: the cast goes on");
    releaseStart();
    return;
  }
  clickWindowPlay();
}

void ConnectedScreenController::handleInvitationAnswer(int64_t answer) {
  asking_.store(Asking::Nothing);
  switch (answer) {
    case views::InvitationAnswerAccepted:
      acceptInvitation();
      return;
    case views::InvitationAnswerTimedOut:
      releaseStart();
      deps_.manager->sendTimeoutModeratorControl();
      return;
    default:
      releaseStart();
      deps_.manager->sendRefuseModeratorControl();
      return;
  }
}

}  // namespace pivra
