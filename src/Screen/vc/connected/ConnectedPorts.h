#pragma once
// What the connected screen's controller needs of its neighbours, kept narrow so the screen's
// life can be driven against fakes: the session manager's registrations and senders, and the
// screen's view. makeConnectedSessionPort() adapts the process's session manager.

#include <functional>
#include <memory>
#include <string>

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
};
// Over a session manager (the process's one when null).
std::shared_ptr<ConnectedSessionPort> makeConnectedSessionPort(TCPProtocolManager* manager = nullptr);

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
  // The reverse window: closed when one is open (which ends the reverse cast); forgotten once
  // it has closed by itself.
  virtual void closeReverseWindow() = 0;
  virtual void forgetReverseWindow() = 0;
  // The home window made key and brought to the front.
  virtual void bringHomeWindowToFront() = 0;
  // A casting screen shown over this one is ended (its capture, encoder, sound routing and
  // virtual display stopped, its view removed); nothing when none is shown.
  virtual void endShownCastScreen() = 0;
  // The view leaves its superview and the screen its parent.
  virtual void removeFromParent() = 0;
};

}  // namespace pivra
