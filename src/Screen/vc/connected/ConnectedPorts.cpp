/*
 * Connects the connected screen's controller to the real session manager and virtual-display
 * bridge through two thin adapters. Calls go straight through on the caller's thread, and
 * callbacks are moved on without being wrapped, so when and where they run is decided by the
 * target. The adapters own nothing: they keep references, and the controller shares the adapters
 * through the interface pointers returned by the two make functions.
 */
#include "Screen/vc/connected/ConnectedPorts.h"

#include "display/virDisplay.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra {

namespace {

class ManagerPort final : public ConnectedSessionPort {
 public:
  explicit ManagerPort(TCPProtocolManager& m) : m_(m) {}
  void severChangeBeginReverse(Block b) override { m_.severChangeBeginReverse(std::move(b)); }
  void severChangeDisConnectRTSP(Block b) override { m_.severChangeDisConnectRTSP(std::move(b)); }
  void severChangeBeginCast(Block b) override { m_.severChangeBeginCast(std::move(b)); }
  void onGetBeginCast(BoolBlock b) override { m_.onGetBeginCast(std::move(b)); }
  void onGetModeratorControl(Block b) override { m_.onGetModeratorControl(std::move(b)); }
  void severChangeModeratorControlReady(Block b) override { m_.severChangeModeratorControlReady(std::move(b)); }
  void severChangeModeratorControlFailed(Block b) override { m_.severChangeModeratorControlFailed(std::move(b)); }
  void onGetReverseSetupFailed(Block b) override { m_.onGetReverseSetupFailed(std::move(b)); }
  void sendBeginCast() override { m_.sendBeginCast(); }
  void beginCastReady() override { m_.beginCastReady(); }
  void sendBeginReverse(BoolBlock b) override { m_.sendBeginReverse(std::move(b)); }
  void sendEndAction() override { m_.sendEndAction(); }
  void sendCancelModeratorControl() override { m_.sendCancelModeratorControl(); }
  void sendAgreeModeratorControl() override { m_.sendAgreeModeratorControl(); }
  void sendNeedModeratorControl() override { m_.sendNeedModeratorControl(); }
  void sendRefuseModeratorControl() override { m_.sendRefuseModeratorControl(); }
  void sendTimeoutModeratorControl() override { m_.sendTimeoutModeratorControl(); }
  void sendDisConnectRTSP() override { m_.sendDisConnectRTSP(); }
  bool castUnderWay() override { return m_.castUnderWay(); }

 private:
  // Not owned: a manager passed in must outlive this port and everyone who shares it.
  TCPProtocolManager& m_;
};

class VirDisplayPort final : public ConnectedVirtualDisplay {
 public:
  // Making the port already fetches the shared bridge. The controller therefore makes it only once
  // an extended-screen cast has been granted, and keeps it for later attempts.
  VirDisplayPort() : bridge_(display::virDisplay::sharedInstance()) {}
  void createXXWithSize(double width, double height, ScreenListBlock ready, std::function<void()> failed,
                        bool noticeTellsNews) override {
    // True means the screen's own notice tells the user, so the news is marked as told by the
    // caller; false leaves it to the engine.
    bridge_.createXXWithSize(width, height, std::move(ready), std::move(failed),
                             noticeTellsNews ? display::virDisplay::News::toldByCaller
                                             : display::virDisplay::News::toldByEngine);
  }
  bool extendedScreenIsMonitorOnly() override { return display::virDisplay::extendedScreenIsMonitorOnly(); }
  void deleteDisplayWithBlock(ScreenListBlock block) override { bridge_.deleteDisplayWithBlock(std::move(block)); }

 private:
  display::virDisplay& bridge_;
};

}  // namespace

// Each call gives a new port over the same bridge, so deleting displays through one also removes
// those made through another.
std::shared_ptr<ConnectedVirtualDisplay> makeConnectedVirtualDisplay() { return std::make_shared<VirDisplayPort>(); }

std::shared_ptr<ConnectedSessionPort> makeConnectedSessionPort(TCPProtocolManager* manager) {
  // The shared manager is fetched only for a null pointer; with a manager given, the process's own
  // is not touched.
  return std::make_shared<ManagerPort>(manager ? *manager : TCPProtocolManager::sharedManager());
}

}  // namespace pivra
