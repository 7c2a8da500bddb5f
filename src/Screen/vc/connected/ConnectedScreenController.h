#pragma once
// The connected screen without Qt: the screen the home window lays over itself while a session
// is open. It holds the screen's state, registers the receiver's handlers with the session
// manager when the view loads, and ends the screen: on the disconnect button (the layout goes,
// then TEARDOWN) and when the receiver or a lost channel ended the session (the layout only).
// The Qt view builds the widgets, forwards the clicks here and does what it is told.
//
//   auto c = ConnectedScreenController::create(deps);
//   c->setDisconnectBlock(block);   // the home window's
//   c->viewDidLoad(view);           // the view is held weakly
//
// Threads: the user's actions and view changes on the main queue; the session manager calls
// the registered handlers on its own queues, and they post to the main queue before touching
// the screen. Every handler holds the controller weakly: once it is gone they do nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Screen/vc/cast/CastPorts.h"
#include "Screen/vc/connected/ConnectedPorts.h"
#include "Screen/vc/core/CastType.h"
#include "display/ScreenModel.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "views/core/picker/AppWindowInfo.h"

namespace pivra {

class NetServiceInfo;

// Texts and images of the screen.
namespace connectedui {
inline constexpr const char* kKeyConnected = "screencast_connected";
inline constexpr const char* kKeyDesktop = "screencast_window";
inline constexpr const char* kKeyExtended = "screencast_display";
inline constexpr const char* kKeyApp = "screencast_app";
inline constexpr const char* kKeyDisconnect = "screencast_disconnect";
inline constexpr const char* kKeyReverse = "screencast_reverse";
inline constexpr const char* kKeyWorkCast = "workCast";
inline constexpr const char* kKeyFilePush = "screencast_filePush";
inline constexpr const char* kKeyReceiver = "screencast_bigScreen";
inline constexpr const char* kKeyComputer = "screencast_computer";
inline constexpr const char* kImageDesktop = "显示器";
inline constexpr const char* kImageExtended = "扩展屏小图标";
inline constexpr const char* kImageApp = "应用图标";
inline constexpr const char* kImageSound = "声音";
}  // namespace connectedui

inline constexpr const char* kConnectedDeallocLog = "--- ConnectedViewController dealloc ---";

class ConnectedScreenController : public std::enable_shared_from_this<ConnectedScreenController> {
 public:
  struct Dependencies {
    NetServiceInfo* session = nullptr;                  // null: NetServiceInfo::sharedManager()
    std::shared_ptr<ConnectedSessionPort> manager;      // null: the process's session manager
    notify::NotificationCenter* center = nullptr;       // null: the default centre
    dispatch::QueuePtr mainQueue;                       // null: the main queue
    // The system's screens in screen order (null: the window server's online displays).
    std::function<ScreenList()> systemScreens;
  };

  static std::shared_ptr<ConnectedScreenController> create(Dependencies deps);
  ~ConnectedScreenController();
  ConnectedScreenController(const ConnectedScreenController&) = delete;
  ConnectedScreenController& operator=(const ConnectedScreenController&) = delete;

  // Set by the home window before the view loads; called once, when the session ends.
  void setDisconnectBlock(std::function<void()> block);

  // ---- lifecycle (main queue) ---------------------------------------------------------------
  // The screens, the title and sound texts, the receiver's handlers (in the order the session
  // manager expects them: reverse, disconnect, cast start, ready to cast, invitation), the
  // reverse window's notification, the buttons' visibility. Once.
  void viewDidLoad(std::shared_ptr<ConnectedScreenView> view);
  // The screen is visible again (a casting screen over it has gone).
  void viewDidAppear();

  // ---- actions (main queue) -----------------------------------------------------------------
  // The three cast tiles, reverse casting and the file push. The cast flows behind them are
  // not built yet: each only logs.
  void clickWindowPlay();
  void clickVirtualDisplay();
  void clickAppPlay();
  void clickBackPlay();
  void clickFilePush();
  // The sound area. Its chooser is not built yet: only logged.
  void changeVoice();
  // The sound area's text follows NetServiceInfo.is_openVoice.
  void changeVoiceUI();
  // The disconnect button: TCPDisconnect.
  void clickDisconnect();
  // The layout goes (disconnectLayout), then the session closes (TEARDOWN).
  void TCPDisconnect();
  // Empties the connected addresses, calls the disconnect block, then, posted: closes an open
  // reverse window, ends a shown casting screen (TEARDOWN's reply never comes, so nothing else
  // would end it) and removes the screen. Once; later calls do nothing.
  void disconnectLayout();
  // The reverse window has closed.
  void closeWindow();

  // ---- the receiver's handlers (public so the session's queues and tests can drive them) ----
  // The session was ended by the receiver or a lost channel (the session manager has torn it
  // down): the layout goes without a request of ours.
  void handleReceiverDisconnect();
  // The receiver's cast start, reverse start, the media channel's readiness and the
  // invitation. Their flows come with the cast flow: each only logs for now.
  void handleReceiverBeginCast();
  void handleReceiverBeginReverse();
  void handleReadyToCast(bool ready);
  void handleCastInvitation();

  // ---- state --------------------------------------------------------------------------------
  CastType castType() const { return castType_.load(); }
  void setCastType(CastType type) { castType_.store(type); }
  ScreenList screens() const;
  void setScreens(ScreenList screens);
  views::AppWindowInfo currentSelectedWindow() const;
  void setCurrentSelectedWindow(views::AppWindowInfo record);
  bool onPush() const { return onPush_.load(); }
  void setOnPush(bool onPush) { onPush_.store(onPush); }
  bool onOpenVir() const { return onOpenVir_.load(); }
  void setOnOpenVir(bool onOpenVir) { onOpenVir_.store(onOpenVir); }
  // The virtual-display bridge: null until this screen's first granted extended-screen cast.
  const std::shared_ptr<CastDisplaySwitch>& VDM() const { return VDM_; }
  bool disconnected() const { return disconnected_; }
  NetServiceInfo& session() const;
  ConnectedSessionPort& manager() const { return *deps_.manager; }

 private:
  explicit ConnectedScreenController(Dependencies deps);
  std::shared_ptr<ConnectedScreenView> view() const { return view_.lock(); }
  void postToMain(std::function<void(ConnectedScreenController&)> work);
  void registerHandlers();

  Dependencies deps_;
  std::weak_ptr<ConnectedScreenView> view_;
  notify::ObserverToken reverseCloseObserver_;
  std::function<void()> disconnectBlock_;
  bool loaded_ = false;
  bool disconnected_ = false;

  std::atomic<CastType> castType_{CastTypeDesktop};
  mutable std::mutex m_;
  ScreenList screens_;
  views::AppWindowInfo currentSelectedWindow_;
  std::atomic<bool> onPush_{false};
  std::atomic<bool> onOpenVir_{false};
  std::shared_ptr<CastDisplaySwitch> VDM_;
};

}  // namespace pivra
