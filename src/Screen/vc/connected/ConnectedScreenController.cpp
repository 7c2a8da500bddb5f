#include "Screen/vc/connected/ConnectedScreenController.h"

#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"
#include "protocol/NetServiceInfo.h"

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

}  // namespace

std::shared_ptr<ConnectedScreenController> ConnectedScreenController::create(Dependencies deps) {
  return std::shared_ptr<ConnectedScreenController>(new ConnectedScreenController(std::move(deps)));
}

ConnectedScreenController::ConnectedScreenController(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.center) deps_.center = &notify::NotificationCenter::defaultCenter();
  if (!deps_.systemScreens) deps_.systemScreens = windowServerScreens;
  if (!deps_.manager) deps_.manager = makeConnectedSessionPort();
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
}

void ConnectedScreenController::viewDidAppear() { onPush_.store(false); }

// ---- actions --------------------------------------------------------------------------------

void ConnectedScreenController::clickWindowPlay() { LOG_INFO("desktop cast: not built yet"); }
void ConnectedScreenController::clickVirtualDisplay() { LOG_INFO("extended-screen cast: not built yet"); }
void ConnectedScreenController::clickAppPlay() { LOG_INFO("application-window cast: not built yet"); }
void ConnectedScreenController::clickBackPlay() { LOG_INFO("reverse casting: not built yet"); }
void ConnectedScreenController::clickFilePush() { LOG_INFO("file push: not built yet"); }
void ConnectedScreenController::changeVoice() { LOG_INFO("sound output chooser: not built yet"); }

void ConnectedScreenController::changeVoiceUI() {
  if (auto v = view()) v->setVoiceLabel(session().is_openVoice() ? connectedui::kKeyReceiver : connectedui::kKeyComputer);
}

void ConnectedScreenController::clickDisconnect() { TCPDisconnect(); }

void ConnectedScreenController::TCPDisconnect() {
  // After the receiver ended the session there is nothing left to close.
  if (disconnected_) return;
  disconnectLayout();
  deps_.manager->sendDisConnectRTSP();
}

void ConnectedScreenController::disconnectLayout() {
  // The user's disconnect and the receiver's end can both arrive: the home window hears of
  // the end once.
  if (disconnected_) return;
  disconnected_ = true;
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

void ConnectedScreenController::handleReceiverBeginCast() { LOG_INFO("the receiver starts a cast: not built yet"); }
void ConnectedScreenController::handleReceiverBeginReverse() {
  LOG_INFO("the receiver starts reverse casting: not built yet");
}
void ConnectedScreenController::handleReadyToCast(bool ready) {
  LOG_INFO("ready to cast ({}): the casting screen's hand-over is not built yet", ready);
}
void ConnectedScreenController::handleCastInvitation() { LOG_INFO("cast invitation: not built yet"); }

}  // namespace pivra
