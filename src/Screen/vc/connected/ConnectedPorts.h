#pragma once
// What the connected screen's controller needs of its neighbours, kept narrow so the screen's
// life can be driven against fakes: the session manager's registrations and senders, the
// virtual-display bridge, the window picker, the casting screen and the screen's view (the
// loading overlay, the toasts and the approval-wait overlay are the views layer's ports,
// views/core/OverlayService.h and ApprovalWaitOverlay.h). make...() adapt the process's own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Screen/vc/core/CastSource.h"
#include "display/ScreenModel.h"
#include "views/core/ViewGeometry.h"
#include "views/core/controls/ListSelectModel.h"
#include "views/core/picker/AppWindowInfo.h"

namespace pivra {

class TCPProtocolManager;

// The session manager as the connected screen uses it. Each registration replaces the
// previous block of its kind, whoever made it.
class ConnectedSessionPort {
 public:
  using Block = std::function<void()>;
  using BoolBlock = std::function<void(bool)>;
  virtual ~ConnectedSessionPort() = default;

  virtual void severChangeBeginReverse(Block block) = 0;
  virtual void severChangeDisConnectRTSP(Block block) = 0;
  virtual void severChangeBeginCast(Block block) = 0;
  virtual void onGetBeginCast(BoolBlock block) = 0;
  virtual void onGetModeratorControl(Block block) = 0;
  virtual void severChangeModeratorControlReady(Block block) = 0;
  // After severChangeModeratorControlReady (which clears it): a reply without success.
  virtual void severChangeModeratorControlFailed(Block block) = 0;
  // DESCRIBE, SETUP or PLAY of reverse casting refused after the grant.
  virtual void onGetReverseSetupFailed(Block block) = 0;

  virtual void sendBeginCast() = 0;
  virtual void beginCastReady() = 0;
  virtual void sendBeginReverse(BoolBlock block) = 0;
  virtual void sendEndAction() = 0;
  virtual void sendCancelModeratorControl() = 0;
  virtual void sendAgreeModeratorControl() = 0;
  virtual void sendNeedModeratorControl() = 0;
  virtual void sendRefuseModeratorControl() = 0;
  virtual void sendTimeoutModeratorControl() = 0;
  virtual void sendDisConnectRTSP() = 0;
  // A cast is being set up (ANNOUNCE to PLAY, no end since) or runs or is paused.
  virtual bool castUnderWay() = 0;
};
// Over a session manager (the process's one when null).
std::shared_ptr<ConnectedSessionPort> makeConnectedSessionPort(TCPProtocolManager* manager = nullptr);

// The virtual-display bridge as the connected screen uses it (main queue).
class ConnectedVirtualDisplay {
 public:
  virtual ~ConnectedVirtualDisplay() = default;
  // `ready` gets the screens, first the main one and last the extended one, on the main queue:
  // at once when there are two or more, else once the virtual display has appeared. `failed`
  // runs instead when no extended screen can be had. The size is not used. `noticeTellsNews`:
  // the screen's first-use notice tells what was made, so the engine shows no alert of it.
  virtual void createXXWithSize(double width, double height, ScreenListBlock ready, std::function<void()> failed,
                                bool noticeTellsNews) = 0;
  // The extended screen cannot be entered by the pointer or windows (no spare output for it).
  virtual bool extendedScreenIsMonitorOnly() = 0;
  // Removes every virtual display, then hands over the remaining screens.
  virtual void deleteDisplayWithBlock(ScreenListBlock block) = 0;
};
// Over the process's virDisplay bridge (made here, so its first use starts the engine).
std::shared_ptr<ConnectedVirtualDisplay> makeConnectedVirtualDisplay();

// The application-window picker laid over the screen (main queue).
class ConnectedWindowPicker {
 public:
  virtual ~ConnectedWindowPicker() = default;
  // `frame`: the panel's frame in the screen's view, bottom-left origin (converted to the
  // widgets' coordinates once, by the picker). `picked` runs once; an empty record: no choice.
  virtual void getAppWindow(const views::Rect& frame, std::function<void(const views::AppWindowInfo&)> picked) = 0;
};

// The casting screen as the connected screen pushes it (main queue).
class ConnectedCastScreen {
 public:
  virtual ~ConnectedCastScreen() = default;
  // Makes a casting screen, hands it what to cast and the stop block, loads it (the cast
  // starts: capture, encoder, sound routing) and lays it over the connected screen. The stop
  // block runs on the main queue when the casting screen has ended the cast.
  virtual void pushCastScreen(const CastSource& source, std::function<void()> stopScreen) = 0;
};

// The file push's two panels over the screen's window, both window-modal and returning at once
// (main queue). Texts are plain text.
class ConnectedFilePushPanels {
 public:
  virtual ~ConnectedFilePushPanels() = default;
  // The open panel: files only, of these types. `picked` runs once, with the chosen file's path
  // or with nothing when the panel was closed otherwise.
  virtual void pickFile(const std::vector<std::string>& fileTypes,
                        std::function<void(std::optional<std::string> path)> picked) = 0;
  // The progress sheet: a message and one button. `ended` runs with 1000 when the user closes
  // it (its button), never after closeUploadSheet().
  virtual void showUploadSheet(const std::string& message, const std::string& button,
                               std::function<void(int64_t returnCode)> ended) = 0;
  virtual void setUploadSheetText(const std::string& text) = 0;
  virtual void closeUploadSheet() = 0;
};

// The screen's view as the controller drives it. Every call comes on the main queue.
class ConnectedScreenView {
 public:
  virtual ~ConnectedScreenView() = default;
  // The title row's receiver name (plain text).
  virtual void setDeviceName(const std::string& name) = 0;
  // The sound area's text (a localisation key).
  virtual void setVoiceLabel(const std::string& localizationKey) = 0;
  virtual void setBackPlayHidden(bool hidden) = 0;
  virtual void setFilePushHidden(bool hidden) = 0;
  // The reverse window: made, made the kept window and brought to the front, the home window
  // hidden; closed when one is open (which posts "KReverseWindowWillCloseNotification" and
  // ends the reverse cast before this returns); forgotten once it has closed by itself.
  virtual void openReverseWindow() = 0;
  virtual void closeReverseWindow() = 0;
  virtual void forgetReverseWindow() = 0;
  // The home window made key and brought to the front.
  virtual void bringHomeWindowToFront() = 0;
  // A casting screen shown over this one is ended (its capture, encoder, sound routing and
  // virtual display stopped, its view removed); nothing when none is shown.
  virtual void endShownCastScreen() = 0;
  // The view leaves its superview and the screen its parent.
  virtual void removeFromParent() = 0;
  // The sound chooser below the sound area, on top of the screen; `picked` gets the clicked
  // row. closeSoundChooser() removes it (nothing when none is open).
  virtual void openSoundChooser(std::vector<views::ListSelectEntry> entries,
                                std::function<void(const views::ListSelectEntry&)> picked) = 0;
  virtual void closeSoundChooser() = 0;
  // The first-use extended-screen notice over the whole screen; `onClosed` runs when the user
  // closes it, after it stored its checkbox in "CastWarning". `monitorOnly`: it also tells that
  // the pointer and windows cannot enter the extended screen.
  virtual void showCastWarning(bool monitorOnly, std::function<void()> onClosed) = 0;
  // A cast tile that cannot work on this desktop looks so and says why (the text of the key
  // `why`) while the pointer rests on it; an empty `why` makes it look usable again.
  virtual void setTileUnavailable(CastType type, const std::string& why) {}
};

}  // namespace pivra
