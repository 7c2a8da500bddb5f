#pragma once
// The connected screen without Qt: the screen the home window lays over itself while a session
// is open. It holds the screen's state, registers the receiver's handlers with the session
// manager when the view loads, runs the user's casts, and ends the screen: on the disconnect
// button (the layout goes, then TEARDOWN) and when the receiver or a lost channel ended the
// session (the layout only). The Qt view builds the widgets, forwards the clicks here and does
// what it is told.
//
// A cast: a tile's start shows the loading overlay and asks the session manager (which asks
// the receiver's moderator when it must); the answer hides it and goes on (1), waits under the
// approval-wait overlay (2) or ends the attempt (a toast for 3, 5, 6); an extended screen is
// then made (and the first-use notice shown unless "CastWarning" is set); the set-up (ANNOUNCE,
// SETUP, PLAY) follows; when the media channel is up the casting screen is pushed over this one
// until it stops.
//
//   auto c = ConnectedScreenController::create(deps);
//   c->setDisconnectBlock(block);   // the home window's
//   c->viewDidLoad(view);           // the view is held weakly
//
// One start at a time: from the moment a start is taken (the user's tile, the receiver's
// invitation or its own start) until its attempt ends, its set-up is handed to the session
// manager, or it casts, a start the receiver asks for again starts nothing (one log line per
// burst): "Ask me first" asks once, and a repeated invitation only starts its 10 s again. While a
// cast runs, an invitation with "castInviteMode" "1" is agreed to once per burst and the cast goes
// on.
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

#include <optional>
#include <vector>

#include "Screen/vc/cast/ScreenCastController.h"
#include "Screen/vc/connected/ConnectedPorts.h"
#include "Screen/vc/core/CastType.h"
#include "Utils/FTPManager/FilePushFlow.h"
#include "display/ScreenModel.h"
#include "platform/defaults/setting_keys.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "platform/x11/capture/screen_share.h"
#include "platform/x11/display_backend.h"
#include "views/core/picker/AppWindowInfo.h"

namespace pivra::defaults {
class Defaults;
}
namespace pivra::views {
class OverlayService;
class ApprovalWaitOverlay;
class InvitationOverlay;
}  // namespace pivra::views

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
// The cast flow's texts.
inline constexpr const char* kKeyWaitingApproval = "等待授权......";
inline constexpr const char* kKeyRefused = "请求被拒绝";
inline constexpr const char* kKeyTimedOut = "请求超时";
inline constexpr const char* kKeyDisabled = "接收端已禁用此功能";
inline constexpr const char* kKeyConnectError = "connect_error_tips";
// A cast or reverse cast the receiver did not start; "{name}" is the receiver's.
inline constexpr const char* kKeyCastNotStarted = "castNotStarted";
inline constexpr const char* kKeyReverseNotStarted = "reverseNotStarted";
inline constexpr const char* kKeyDisplayFailed = "screencast_displayFailed";
inline constexpr const char* kKeyExtendedUnavailable = "extendedScreenUnavailable";
inline constexpr const char* kKeyShareRefused = "screenShareRefused";
inline constexpr const char* kKeyWindowShareRefused = "screenShareWindowRefused";
}  // namespace connectedui

// "1": the receiver's invitations (and its own cast starts) are accepted without asking; any
// other value asks the user in the invitation overlay.
inline constexpr const char* kCastInviteModeSetting = defaults::kCastInviteModeKey;
// The first-use extended-screen notice is not shown again (a boolean user default).
inline constexpr const char* kCastWarningKey = "CastWarning";
// The window picker's frame in the screen's view (bottom-left origin).
inline constexpr views::Rect kWindowPickerFrame{134, 97, 423, 303};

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
    // The main screen's frame and a display's bounds (null: the window server's); the main
    // screen's is 0 x 0 when there is none.
    std::function<x11::DisplayRect()> mainScreenFrame;
    std::function<std::optional<x11::DisplayRect>(uint32_t displayID)> displayBounds;
    std::shared_ptr<views::OverlayService> overlays;          // null: the process's (loading, toasts)
    std::shared_ptr<views::ApprovalWaitOverlay> approvalWait;  // null: the process's AuthorView
    std::shared_ptr<views::InvitationOverlay> invitation;      // null: the process's GiveAuthorView
    // Made at the first granted extended-screen cast (null: the virDisplay bridge, whose first
    // use starts the display engine).
    std::function<std::shared_ptr<ConnectedVirtualDisplay>()> virtualDisplay;
    // Whether this desktop can make an extended screen (null: the window server's). Where it
    // cannot, the tile says so and asks the receiver nothing.
    std::function<bool()> canCreateVirtualDisplays;
    // What the desktop and window casts show, opened before the receiver is told to play (null:
    // the window server's; on Wayland the portal asks the user here).
    x11::ScreenSharePtr share;
    std::shared_ptr<ConnectedWindowPicker> picker;    // null: the Qt view's
    std::shared_ptr<ConnectedCastScreen> castScreen;  // null: the Qt view's
    std::shared_ptr<ConnectedFilePushPanels> filePushPanels;  // null: the Qt view's
    // The file push's session, uploader and copy folder (unset members: the process's).
    ftp::FilePushFlow::Dependencies filePush;
    // What the Qt view builds its casting screens on (null: the application's pipeline).
    std::function<ScreenCastController::Dependencies()> castScreenDependencies;
    // null: the standard user defaults ("CastWarning", "castInviteMode")
    defaults::Defaults* settings = nullptr;
    std::function<std::string(const std::string&)> localized;  // null: LocalizedString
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
  // The three cast tiles: the desktop (also the receiver's own start), the extended screen
  // (ignored while one is being prepared) and one application window (the picker first).
  void clickWindowPlay();
  void clickVirtualDisplay();
  void clickAppPlay();
  // Reverse casting: asks the session manager (which asks the moderator when it must); the
  // answer opens the reverse window. Ignored while a reverse window is open.
  void clickBackPlay();
  // The file push: the receiver's permission, its FTP endpoint, the open panel, the upload
  // under the progress sheet, FILE_PLAY (FilePushFlow). A click while a push runs is ignored.
  void clickFilePush();
  // The sound area: opens its chooser, or closes an open one without a change.
  void changeVoice();
  // The sound area's text follows NetServiceInfo.is_openVoice.
  void changeVoiceUI();
  // The chooser's rows: the receiver, the computer (the current target ticked).
  std::vector<views::ListSelectEntry> soundChooserEntries() const;
  bool soundChooserOpen() const { return voiceListOpen_; }
  // The disconnect button: TCPDisconnect.
  void clickDisconnect();
  // An open reverse window is closed first (its BYE ends the reverse cast), then the layout
  // goes (disconnectLayout) and the session closes (TEARDOWN).
  void TCPDisconnect();
  // Hides every overlay of the screen (invitation, loading, approval wait), removes the virtual
  // display of an extended-screen attempt that never cast, empties the connected addresses,
  // calls the disconnect block, then, posted: closes an open reverse window, ends a shown
  // casting screen (TEARDOWN's reply never comes, so nothing else would end it) and removes
  // the screen. Once; later calls do nothing.
  void disconnectLayout();
  // The reverse window has closed: the home window comes back.
  void closeWindow();
  // The window that holds the screen was closed: an attempt whose share the desktop is still
  // asking for in its dialog ends (the dialog goes, nothing is cast).
  void keptWindowClosed();
  bool reverseWindowOpen() const { return reverseOpen_.load(); }

  // ---- the receiver's handlers (public so the session's queues and tests can drive them) ----
  // The session was ended by the receiver or a lost channel (the session manager has torn it
  // down): the layout goes without a request of ours.
  void handleReceiverDisconnect();
  // The media channel is up (YES, also after each of its reconnections): the casting screen is
  // pushed unless one is shown. NO (ANNOUNCE, SETUP or PLAY failed): the attempt ends.
  void handleReadyToCast(bool ready);
  // The receiver starts a desktop cast (main queue; the manager has granted it). With
  // "castInviteMode" "1" it starts at once, else the user is asked in the invitation overlay
  // first. An open reverse window closes first; a shown cast goes on as it is, and while another
  // start is taken or set up nothing new starts.
  void handleReceiverBeginCast();
  // DESCRIBE, SETUP or PLAY of reverse casting was refused (the session channel's queue): the
  // reverse window closes (ending the reverse cast) and the set-up failure's toast shows.
  void handleReverseSetupFailed();
  // The receiver starts reverse casting (main queue; the manager has granted it and starts
  // the set-up right after): the permission handler is registered, so the reverse window opens
  // as on the user's click. A casting screen still shown is ended first.
  void handleReceiverBeginReverse();
  // The receiver's moderator invites this computer to cast, or withdraws its invitation (the
  // session channel's queue). A withdrawal hides the overlay and sends nothing; an invitation
  // is agreed to at once with "castInviteMode" "1" (the desktop cast starts on the main
  // queue; an open reverse window gives way first), else "wait" goes out and the user is asked.
  // A repeat while it is asked starts the question's 10 s again and sends nothing; one while
  // another start is taken or set up is dropped; one while casting with "1" is agreed to (once
  // per burst) and the cast goes on.
  void handleCastInvitation();
  // The invitation overlay's answer (main queue): 2 agrees and casts the desktop, 5 and 6 say
  // so and forget the grant.
  void handleInvitationAnswer(int64_t answer);
  // The accepted road (main queue): an open reverse window closes first, then agree and the
  // desktop cast.
  void acceptInvitation();
  // The invited desktop cast, unless a cast is shown already (main queue).
  void castInvitedDesktop();
  // The overlay's answer to a cast the receiver started (main queue): 2 casts the desktop,
  // anything else gives the start up (BYE, the grant forgotten).
  void handleReceiverCastAnswer(int64_t answer);

  // ---- the cast flow's steps (public for tests) ---------------------------------------------
  // The loading overlay and the permission handlers; the caller then asks (sendBeginCast).
  void startProjectionScreen();
  // The approval-wait overlay while the moderator decides; its cancel withdraws the request.
  void showApprovalWait();
  // The permission answer (`answer` is the ModeratorControlAnswer the reply carried).
  void handleCastPermission(int64_t answer);
  void handleCastPermissionFailed();
  // After the grant of a desktop or window cast: the desktop's share is opened (where the
  // desktop asks, under the loading overlay, whose click gives the attempt up), then the set-up.
  void openScreenShare();
  void handleScreenShareOpened(uint64_t attempt, x11::ShareOutcome outcome, bool waited);
  void handleWindowPicked(const views::AppWindowInfo& record);
  // After the grant of an extended-screen cast: the virtual display.
  void clickVirtualDisplayReady();
  void handleVirtualDisplayReady(const ScreenList& screens);
  void handleVirtualDisplayFailed();
  void handleCastScreenStopped();
  // Registers handleReversePermission; the caller then asks (sendBeginReverse).
  void startReverseProjectionScreen();
  void handleReversePermission(int64_t answer);

  // ---- state --------------------------------------------------------------------------------
  // A start is taken and its attempt has not ended nor been handed to the session manager.
  bool startTaken() const { return startTaken_.load(); }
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
  const std::shared_ptr<ConnectedVirtualDisplay>& VDM() const { return VDM_; }
  bool disconnected() const { return disconnected_; }
  NetServiceInfo& session() const;
  ConnectedSessionPort& manager() const { return *deps_.manager; }
  const std::function<ScreenCastController::Dependencies()>& castScreenDependencies() const {
    return deps_.castScreenDependencies;
  }
  // Set by the Qt view at its creation where the dependencies left them empty.
  void setWindowPicker(std::shared_ptr<ConnectedWindowPicker> picker);
  void setCastScreen(std::shared_ptr<ConnectedCastScreen> castScreen);
  void setFilePushPanels(std::shared_ptr<ConnectedFilePushPanels> panels);
  // The screen's file push (made at the first click of its button; null before).
  ftp::FilePushFlow* filePush() const { return filePush_.get(); }

 private:
  explicit ConnectedScreenController(Dependencies deps);
  std::shared_ptr<ConnectedScreenView> view() const { return view_.lock(); }
  void postToMain(std::function<void(ConnectedScreenController&)> work);
  void registerHandlers();
  std::string localized(const char* key) const;
  std::shared_ptr<views::OverlayService> overlays() const;
  std::shared_ptr<views::ApprovalWaitOverlay> approvalWait() const;
  std::shared_ptr<views::InvitationOverlay> invitation() const;
  bool acceptsInvitationsWithoutAsking() const;
  std::string receiverName() const;
  // The text of `key` with "{name}": the receiver's name, else its address.
  std::string receiverText(const char* key) const;
  // ANNOUNCE, SETUP and PLAY under the loading overlay.
  void beginCastSetUp();
  // The set-up given up (`failed`: by the receiver, told in a toast; else by the user): nothing
  // of the attempt stays, and the grant goes.
  void endCastSetUp(bool failed);
  void registerPermissionFailed();
  defaults::Defaults& settings() const;
  void setCastSizeToMainScreen();
  x11::ScreenShare& share() const;
  // The localisation key of what this desktop lacks for a cast of `type`; empty when it can.
  std::string unavailableReason(CastType type);
  // True (and the user told why) when this desktop cannot share what a cast of `type` shows.
  bool shareUnavailable(CastType type);
  // Each tile that cannot work here is shown so, with its reason.
  void showTileAvailability();
  // The attempt's share is given up: its answer no longer counts, an opened one is closed.
  void dropScreenShare();
  void printWindowInfo();
  void beginExtendedCast(const ScreenList& screens);
  // Removes the virtual displays when this screen has had an extended-screen cast granted.
  void deleteVirtualDisplays();
  void push();
  // Takes the start for the receiver's request: false (and `repeat` logged, once per burst) when
  // another start is taken or a cast is being set up.
  bool takeStart(const char* repeat);
  // The taken start's attempt has ended, or its set-up is the session manager's now.
  void releaseStart();
  void logRepeatedStart(const char* what);
  // The invitation's question, with its answer going to handleInvitationAnswer.
  void askInvitation();
  // A repeated invitation while it is asked: the question's 10 s start again (at most once a second).
  void askInvitationAgain();
  void handleSoundOutputPick(const views::ListSelectEntry& entry);
  class FilePushView;
  void makeFilePush();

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
  std::atomic<bool> reverseOpen_{false};
  std::atomic<bool> startTaken_{false};
  // What the invitation overlay asks about (the question holds the start).
  enum class Asking { Nothing, Invitation, ReceiverStart };
  std::atomic<Asking> asking_{Asking::Nothing};
  std::atomic<bool> askAgainPosted_{false};
  log::Throttle askAgainGate_{std::chrono::seconds(1)};
  log::Throttle repeatedStarts_{std::chrono::seconds(10)};
  log::Throttle agreedWhileCasting_{std::chrono::seconds(10)};
  // Counts the desktop's share questions; an answer of an earlier one is ignored.
  std::atomic<uint64_t> shareAttempt_{0};
  uint64_t askingAttempt_ = 0;  // the attempt whose share the desktop asks for in its dialog
  std::shared_ptr<ConnectedVirtualDisplay> VDM_;
  // A virtual display was asked for an extended-screen cast that has not reached its casting
  // screen (main queue).
  bool extendedAttemptPending_ = false;
  bool noticeToCome_ = false;  // the attempt's first-use notice tells what the engine made
  bool voiceListOpen_ = false;
  std::shared_ptr<ftp::FilePushView> filePushView_;
  std::shared_ptr<ftp::FilePushFlow> filePush_;
};

}  // namespace pivra
