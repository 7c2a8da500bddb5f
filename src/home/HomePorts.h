#pragma once
// What the home window's controller needs of its neighbours, kept narrow so the connection
// roads can be driven against fakes: the session manager's connect and disconnect, the
// discovery manager's code lookup, resolve and decoding, the sound devices it sets up at start,
// and the window's view. make...() adapt the process's own managers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/mdns/mdns.h"

namespace pivra {
class TCPProtocolManager;
class NetServiceBrowserManager;
class AudioManager;
}  // namespace pivra

namespace pivra::home {

// The session manager as the home window uses it.
class HomeSessionPort {
 public:
  using ResultBlock = std::function<void(int64_t)>;
  virtual ~HomeSessionPort() = default;
  // The block gets the SessionResultCode on the session channel's queue, and 1 again when the
  // channel later gives up reconnecting.
  virtual void connectRTSPWithIpBlock(const std::string& ip, ResultBlock block) = 0;
  virtual void sendDisConnectRTSP() = 0;
};
// Over a session manager (the process's one when null).
std::shared_ptr<HomeSessionPort> makeHomeSessionPort(TCPProtocolManager* manager = nullptr);

// Discovery as the confirm action uses it (main queue).
class HomeDiscoveryPort {
 public:
  using AddressBlock = std::function<void(const std::optional<std::string>& address, int64_t port)>;
  virtual ~HomeDiscoveryPort() = default;
  // The latest service of the first found receiver that announces `code`; null when none.
  virtual mdns::ServicePtr getServiceWithCode(const std::string& code) = 0;
  // The block runs on the main queue once the resolve ends with addresses (not at all when
  // it yields none; discovery then shows its own toast).
  virtual void resolvingIPAddressesAddress(const mdns::ServicePtr& service, AddressBlock block) = 0;
  // The address a 6- or 8-character code stands for, or "".
  virtual std::string analysisCode6BitToIp(const std::string& code) = 0;
};
// Over a discovery manager (the process's one, made at the first lookup, when null).
std::shared_ptr<HomeDiscoveryPort> makeHomeDiscoveryPort(NetServiceBrowserManager* manager = nullptr);

// The sound devices as the start-up sets them up.
class HomeSoundPort {
 public:
  virtual ~HomeSoundPort() = default;
  virtual uint32_t deviceIDForName(const std::string& name) = 0;
  virtual void loadDevices() = 0;
  virtual void setSpeakerVolume(int64_t percent) = 0;
};
std::shared_ptr<HomeSoundPort> makeHomeSoundPort(AudioManager* manager = nullptr);

// The home window's view as the controller drives it. Every call comes on the main queue.
class HomeView {
 public:
  virtual ~HomeView() = default;
  // Builds and lays out the window's views.
  virtual void setUI() = 0;

  // The address and casting-code field.
  virtual std::string inputText() const = 0;
  // Sets the text without running the field's filter.
  virtual void setInputText(const std::string& text) = 0;
  // Puts the field's caret at `position` (UTF-16 units).
  virtual void setInputCaret(size_t position) = 0;
  // The confirm button: its fill (the accent blue at this opacity) and whether it takes clicks.
  virtual void setConfirmColorAlpha(double alpha) = 0;
  virtual void setConfirmEnabled(bool enabled) = 0;
  virtual void setClearButtonHidden(bool hidden) = 0;
  // The window's second field and connect button, where the window has them.
  virtual void setConnectBtnEnabled(bool enabled) = 0;
  virtual void setTextfieldHidden(bool hidden) = 0;

  // A window-modal alert with one button; a new one replaces one still shown.
  virtual void showAlert(const std::string& message, const std::string& button) = 0;

  // The connected screen: whether one is shown, and showing a new one over the whole view.
  // `disconnectBlock` is what the screen calls once when the session ends, before it removes
  // itself; the view reports the removal with HomeController::connectedScreenRemoved().
  virtual bool hasConnectedScreen() const = 0;
  virtual void showConnectedScreen(std::function<void()> disconnectBlock) = 0;

  // The code-entry overlay: shown over the whole view with its field focused; its field
  // emptied; dropped (the next use makes a fresh one).
  virtual void showCodeEntry() = 0;
  virtual void clearCodeEntryField() = 0;
  virtual void dropCodeEntry() = 0;
};

}  // namespace pivra::home
