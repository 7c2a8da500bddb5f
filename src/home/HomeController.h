#pragma once
// The home window without Qt: its start-up, the confirm action that turns the typed text into
// a receiver address (a dotted IPv4 address, the casting code of a found receiver, or a code
// decoded into an address), the connect that every way of choosing a receiver ends in, and
// what each connection result shows. The Qt view forwards its edits and clicks here and shows
// what it is told.
//
//   auto c = HomeController::create(deps);
//   c->viewDidLoad(view);   // the view is held weakly
//
// Threads: everything on the main queue, except handleConnectResult(), which the session
// manager calls on the session channel's queue and which only posts to the main queue. The
// blocks handed out hold the controller weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "home/HomeNotifications.h"
#include "home/HomePorts.h"
#include "platform/defaults/setting_keys.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace pivra {
class NetServiceInfo;
}
namespace pivra::defaults {
class Defaults;
}
namespace pivra::views {
class OverlayService;
}

namespace pivra::home {

using defaults::kCastInviteModeKey;
inline constexpr const char* kPivraAudioName = "PivraAudio";
inline constexpr int64_t kStartVolumePercent = 70;
// Texts (localisation keys).
inline constexpr const char* kKeyConnectError = "connect_error_tips";
// An open session given up after its reconnection failed; "{name}" is the receiver's.
inline constexpr const char* kKeyConnectionLost = "connectionLost";
inline constexpr const char* kKeyCastCodeWrong = "castCodeWrong";
inline constexpr const char* kKeyAlertButton = "知道了";
inline constexpr const char* kKeyReceiverBusy = "tips_max_connect_count";

class HomeController : public std::enable_shared_from_this<HomeController> {
 public:
  struct Dependencies {
    NetServiceInfo* session = nullptr;                // null: NetServiceInfo::sharedManager()
    std::shared_ptr<HomeSessionPort> manager;         // null: the process's session manager
    std::shared_ptr<HomeDiscoveryPort> discovery;     // null: the process's discovery manager
    std::shared_ptr<HomeSoundPort> sound;             // null: the shared AudioManager
    std::shared_ptr<views::OverlayService> overlays;  // null: the one installed for the process
    defaults::Defaults* settings = nullptr;           // null: the standard user defaults
    notify::NotificationCenter* center = nullptr;     // null: the default centre
    dispatch::QueuePtr mainQueue;                     // null: the main queue
    std::function<std::string(const std::string&)> localized;  // null: LocalizedString
    // The start-up steps of the window's other parts, in the order they run after setUI:
    // receiver discovery, the Wi-Fi name poll, reachability, the version check; and the
    // receiver list's refresh, run on "refreshDeviceList" (on the main queue). Unset ones
    // are skipped.
    std::function<void()> startSearchDevice;
    std::function<void()> prettyFunctionName;
    std::function<void()> monitorNetworkStatus;
    std::function<void()> reuqestVersionUpdate;
    std::function<void()> clickRefresh;
    // The receiver list's road for a typed text that is no dotted address: the code looked up
    // among the listed receivers, else decoded. Unset: the same road over `discovery`.
    std::function<void(const std::string&)> connectWithCode;
    // The settings button: shows the settings panel. Unset: logged.
    std::function<void()> clickSetting;
  };

  static std::shared_ptr<HomeController> create(Dependencies deps);
  ~HomeController();
  HomeController(const HomeController&) = delete;
  HomeController& operator=(const HomeController&) = delete;

  // ---- start-up -----------------------------------------------------------------------------
  // Sound devices, the view's setUI, the other parts' start-up steps, the "refreshDeviceList"
  // observer, and "castInviteMode" := "1" when unset. Once.
  void viewDidLoad(std::shared_ptr<HomeView> view);

  // ---- the field ----------------------------------------------------------------------------
  // A user edit of the main field (never text set by code): filters it and sets the buttons.
  // `caret`: where the edit left the caret (UTF-16 units); a filtered text keeps it there.
  void controlTextDidChange(const std::string& text, std::optional<size_t> caret = std::nullopt);
  // A command of the field's editor; true when handled (Enter in a non-empty field connects).
  bool doCommandBySelector(const std::string& command);
  void clickClear();
  // The confirm button and Enter: connects to what the field holds.
  void clickConnect();

  // ---- connecting ---------------------------------------------------------------------------
  // Shows the loading overlay (a click on it ends the attempt) and opens the session. `input`:
  // the address was entered in this window rather than picked from the list. While an attempt
  // waits for its result, another is not started.
  void connectSocketIpInput(const std::string& ip, bool input);
  bool connecting() const { return connecting_; }
  // The session manager's result block (any thread).
  void handleConnectResult(int64_t result);
  // The address a found receiver's service resolved to, for the code typed as `code`.
  void handleCodeServiceResolved(const std::optional<std::string>& address, const std::string& code,
                                 const std::string& decoded);
  // The code-entry overlay's connect: the code goes with the next OPTIONS to the address just
  // tried. Refused, the card comes back for it (the address stays).
  void codeEntered(const std::string& code);

  // ---- result steps (main queue) ------------------------------------------------------------
  void showConnectionError();
  // The session that was open is gone (its reconnection gave up).
  void showConnectionLost();
  void showConnectedView();
  void handleCastCodeRejected();

  // ---- the connected screen -----------------------------------------------------------------
  // Its disconnect block: the session ended.
  void connectedScreenDisconnected();
  // The view: the connected screen is gone from the window.
  void connectedScreenRemoved();

  // The settings button: the hook when one is set.
  void clickSetting();
  // The receiver list's refresh (its button and "refreshDeviceList"): the hook when one is set.
  void clickRefresh();

  bool onSearchWifi() const { return onSearchWifi_; }
  // A lost-connection alert that waits for the connected screen to go first.
  bool connectionErrorPending() const { return pendingConnectionError_; }
  NetServiceInfo& session() const;

 private:
  explicit HomeController(Dependencies deps);
  std::string localized(const char* key) const;
  std::shared_ptr<views::OverlayService> overlays() const;
  std::shared_ptr<HomeView> view() const { return view_.lock(); }
  void postToMain(std::function<void(HomeController&)> work);
  void resultStep(int64_t result);
  // The connection-error alert after the current event.
  void postConnectionError();
  // The buttons as the field's text says: Connect (and the window's second connect button)
  // enabled and the clear button shown only while there is text.
  void setButtonsForText(bool any);

  Dependencies deps_;
  std::weak_ptr<HomeView> view_;
  notify::ObserverToken refreshObserver_;
  bool loaded_ = false;
  bool onSearchWifi_ = false;
  bool pendingConnectionError_ = false;
  bool connecting_ = false;     // an attempt waits for its result
  bool sessionOpened_ = false;  // the attempt's session opened: a later failure is its loss
  std::string lostReceiver_;    // the lost session's receiver, as the alert names it
  // The code that went with the latest connect came from the code-entry card.
  bool codeFromCard_ = false;
};

}  // namespace pivra::home
