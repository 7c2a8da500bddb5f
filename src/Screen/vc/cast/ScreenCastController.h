#pragma once
// The casting screen without Qt: one per cast, from the connected screen's hand-over until the
// tear-down. It owns the capture pipeline, the encoder set-up, the receiver's pointer and the
// tear-down, registers the seven receiver handlers on the session manager, and holds the state
// the controls show; the Qt screen forwards its clicks here and shows what it is told.
//
// What is cast is one record (CastSource.h) owned here and handed to the capture, the encoder
// set-up and the pointer at creation; the hand-over and each source switch write only it.
//
//   auto c = ScreenCastController::create(deps);
//   c->setCastSource({...});   // or setScreens, setIsMainScreen, setCastType, setCurrentWindowInfo
//   c->viewDidLoad(view);   // the view is held weakly
//   c->setStopScreen(block);
//
// Threads: viewDidLoad and the user actions on the main thread; the receiver's handlers on the
// session manager's queues; view changes always go to the main queue. The handlers hold the
// controller weakly: once it is gone they do nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Screen/vc/capture/ScreenCastCapture.h"
#include "Screen/vc/cast/CastPorts.h"
#include "Screen/vc/core/CastSource.h"
#include "Screen/vc/core/ScreenCastEncoderConfig.h"
#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "Screen/vc/teardown/CastTeardown.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace pivra {

class NetServiceInfo;
class ScreenRecordSocketServeManager;

// Images and texts of the controls.
namespace castui {
inline constexpr const char* kImageSound = "声音";
inline constexpr const char* kImageMuted = "静音";
inline constexpr const char* kImageFullDisabled = "禁用全屏";
inline constexpr const char* kImageFullCollapse = "收起全屏";
inline constexpr const char* kImageFullExpand = "展开全屏";
inline constexpr const char* kImagePaused = "暂停中";
inline constexpr const char* kImagePlaying = "播放中";
inline constexpr const char* kImageDesktop = "显示器";
inline constexpr const char* kImageExtended = "扩展屏小图标";
inline constexpr const char* kImageApp = "应用图标";
inline constexpr const char* kImageArrowClosed = "上展开";
inline constexpr const char* kImageArrowOpen = "下展开";
inline constexpr const char* kImageEnd = "结束投屏";
inline constexpr const char* kKeyReceiver = "screencast_bigScreen";
inline constexpr const char* kKeyComputer = "screencast_computer";
inline constexpr const char* kKeyDesktop = "screencast_window";
inline constexpr const char* kKeyExtended = "screencast_display";
inline constexpr const char* kKeyApp = "screencast_app";
inline constexpr const char* kKeyProjecting = "screencast_Projecting";
// Shown when the picker was closed while a window is cast and that window is gone.
inline constexpr const char* kKeyWindowGone = "screencast_windowGone";
// Shown when the desktop stopped sharing what is cast (its own indicator) and the cast ended.
inline constexpr const char* kKeyShareStopped = "screenShareStopped";
// Shown when the application window being cast was closed (or its application went away) and
// the cast ended.
inline constexpr const char* kKeyWindowClosed = "screencast_windowClosed";
// The hover hints (localisation keys).
inline constexpr const char* kHintPause = "切换暂停/继续播放";
inline constexpr const char* kHintFullScreen = "切换独占/多分屏";
inline constexpr const char* kHintEnd = "结束投屏";
}  // namespace castui

class ScreenCastController : public std::enable_shared_from_this<ScreenCastController> {
 public:
  struct Dependencies {
    NetServiceInfo* session = nullptr;               // null: NetServiceInfo::sharedManager()
    std::shared_ptr<CastSessionPort> manager;        // null: the process's session manager
    std::shared_ptr<ScreenCastEncoderConfig> encoder;
    std::shared_ptr<ScreenCastCapture> capture;      // made over `encoder`
    std::shared_ptr<ScreenCastPointer> pointer;
    CastDisplayProviderPtr displays;                 // main screen frame, display bounds, windows
    std::shared_ptr<CastDisplaySwitch> virtualDisplay;  // null: the virDisplay bridge
    std::shared_ptr<CastSoundOutput> sound;          // null: the shared AudioManager
    notify::NotificationCenter* center = nullptr;    // null: the default centre
    dispatch::QueuePtr mainQueue;                    // null: the main queue
    // Translates a localisation key (the entries of the choosers are recognised by title).
    std::function<std::string(const std::string&)> localized;
    // Registers the block to run (on any thread) when the desktop's share of what is cast ends
    // without us (a Wayland portal's stop); empty: it never ends so.
    std::function<void(std::function<void()> ended)> watchShareEnded;
  };
  // The pipeline over the window server, the media channel and the process's managers.
  struct ApplicationParts {
    NetServiceInfo* session = nullptr;                    // null: the process's session state
    std::shared_ptr<ScreenRecordSocketServeManager> media;  // null: the process's media channel
    bool sound = true;                                    // record and send the computer's sound
  };
  static Dependencies applicationDependencies(ApplicationParts parts);
  static Dependencies applicationDependencies() { return applicationDependencies(ApplicationParts{}); }

  static std::shared_ptr<ScreenCastController> create(Dependencies deps);
  ~ScreenCastController();
  ScreenCastController(const ScreenCastController&) = delete;
  ScreenCastController& operator=(const ScreenCastController&) = delete;

  // ---- what the connected screen hands over -------------------------------------------------
  // The whole source in one write; the four setters after it each write one field of it.
  void setCastSource(CastSource source);
  void setScreens(ScreenList screens);
  void setIsMainScreen(bool isMainScreen);
  void setCastType(CastType type);
  void setCurrentWindowInfo(const views::AppWindowInfo& record);
  void setStopScreen(std::function<void()> stopScreen);

  // ---- lifecycle ----------------------------------------------------------------------------
  void viewDidLoad(std::shared_ptr<CastScreenControls> view);
  // The tear-down: once, on the main queue.
  void disconnect();

  // ---- the receiver's handlers (public so the session's queues and tests can drive them) ----
  void handleReceiverVoice();
  void handleReceiverPause();
  void handleReceiverResume();
  void handleCastEnded();
  void handleReceiverPointer(const std::vector<uint8_t>& message);
  void handleReceiverFullScreen();
  void handleCastLinesChanged(int64_t newCount, int64_t oldCount);
  void handleEncoderAvailability(bool canUse);
  void audioDeviceChange();
  // The desktop stopped sharing what is cast: the user is told, and the cast ends as the end
  // control ends it.
  void handleShareEnded();
  // The application window being cast (`window`) is gone: as handleShareEnded, with its own
  // message. Nothing when another source is cast by then.
  void handleWindowClosed(int64_t window);

  // ---- state refresh ------------------------------------------------------------------------
  void changeVoiceUI();
  void changeVoice();
  void changeVoiceOnNoVoice();
  void checkVoice();
  void changeVoiceIconUI();
  void changeVoiceAction();
  void changeFullBtnUI();
  void changeFullBtnAction();
  void changePauseBtnUI(bool paused);
  void changePauseBtnAction(bool paused);
  void castPause(bool play);
  void changeCastTypeUI();
  void resetEncoderCount();

  // ---- user actions (main thread) -----------------------------------------------------------
  std::vector<views::ListSelectEntry> soundChooserEntries() const;
  std::vector<views::ListSelectEntry> sourceChooserEntries() const;
  void handleSoundChoice(const views::ListSelectEntry& entry);
  void clickVoiceIcon();
  void selectWindow(const views::ListSelectEntry& entry);
  void handleWindowPicked(const views::AppWindowInfo& record);
  void clickFullBtn();
  void clickPauseBtn();
  void clickEndBtn();

  // ---- state --------------------------------------------------------------------------------
  CastSource castSource() const { return source_->snapshot(); }
  CastType castType() const;
  bool isMainScreen() const;
  ScreenList screens() const;
  int64_t windowId() const;
  VideoRect windowRect() const;
  bool voiceOn() const { return voiceOn_.load(); }
  bool playInChangeCastType() const { return playInChangeCastType_.load(); }
  bool tcpConnected() const { return tcpConnected_.load(); }
  bool encoderCanUse() const { return encoderCanUse_.load(); }
  bool casting() const;
  int64_t encoderReCount() const { return encoderReCount_.load(); }
  bool switching() const { return switching_.load(); }
  const std::shared_ptr<ScreenCastCapture>& capture() const { return deps_.capture; }
  const std::shared_ptr<ScreenCastEncoderConfig>& encoderConfig() const { return deps_.encoder; }
  const std::shared_ptr<CastTeardown>& teardown() const { return teardown_; }
  // The session state the screen shows and changes.
  NetServiceInfo& session() const;

 private:
  explicit ScreenCastController(Dependencies deps);
  std::string localized(const char* key) const;
  void onMain(std::function<void(CastScreenControls&)> change);
  void registerHandlers();
  // What is cast ended without us (`why` for the log): the user reads `message`, then the cast
  // ends as the end control ends it. `stillOurs` (on the main queue) tells whether it is still
  // the source; null: it is.
  void endForLostSource(const char* why, const char* message, std::function<bool(ScreenCastController&)> stillOurs);
  // The common end of a switch: `next` becomes the source; `rect`, when given, the windowRect.
  void sourceReady(CastSource next, std::optional<VideoRect> rect);
  // The controller behind a handler, unless it is gone or torn down.
  static std::shared_ptr<ScreenCastController> live(const std::weak_ptr<ScreenCastController>& weak);
  void handleDesktopSourceReady();
  void handleExtendedSourceReady(const ScreenList& screens);
  // An application window on the main screen: `windowId`, else the window cast before.
  void handleWindowSourceReady(std::optional<int64_t> windowId);
  void openWindowPickerForSwitch();
  VideoRect windowRectFor(const CastSource& source) const;

  Dependencies deps_;
  std::shared_ptr<CastTeardown> teardown_;
  std::weak_ptr<CastScreenControls> view_;
  std::vector<notify::ObserverToken> observers_;

  const CastSourceRecordPtr source_ = std::make_shared<CastSourceRecord>();
  mutable std::mutex m_;
  VideoRect windowRect_;
  std::function<void()> pendingStopScreen_;

  std::atomic<bool> voiceOn_{true};
  std::atomic<bool> playInChangeCastType_{true};
  std::atomic<bool> tcpConnected_{false};
  std::atomic<bool> isStream_{true};
  std::atomic<bool> encoderCanUse_{false};
  std::atomic<int64_t> encoderReCount_{0};
  std::atomic<bool> switching_{false};
  std::atomic<bool> loaded_{false};
};

}  // namespace pivra
