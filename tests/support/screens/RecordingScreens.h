#pragma once
// Recording stand-ins for the connected screen and the home window: they register their blocks
// on the session manager the way those screens do, act on them as those screens do (hiding the
// loading overlay, reading the moderator's answer, going on to the cast set-up, pushing the
// casting screen, answering invitations) and record each visible effect as a line, so a test
// can check what a user would have seen. Handlers hold the screen weakly; the view work runs on
// the main queue, as in the screens.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/NetServiceInfo.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::test::screens {

// Thread-safe list of effect lines ("hideLoading", "push", "toast:3", ...).
class EffectLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  size_t count(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

enum class InvitationOutcome { Agree, Refuse, Timeout };

class RecordingConnectedScreen : public std::enable_shared_from_this<RecordingConnectedScreen> {
 public:
  static constexpr int64_t kCastTypeDesktop = 0;
  static constexpr int64_t kCastTypeExtendedScreen = 1;
  static constexpr int64_t kCastTypeAppWindow = 2;

  static std::shared_ptr<RecordingConnectedScreen> create(TCPProtocolManager& manager, ScreenSize mainScreen = {1920, 1080});

  // The registrations of the screen's view load, in its order.
  void viewDidLoad();

  // A cast button: shows the loading overlay, registers the cast ready handler, asks.
  void startProjectionScreen(int64_t castType);
  // The reverse-casting button.
  void clickReverse();
  // The file-push button: its continuation records "filePushContinue".
  void clickFilePush();
  // The user's answer in the invitation overlay.
  void answerInvitation(InvitationOutcome outcome);
  // Cancel of the approval-wait overlay.
  void cancelApprovalWait();
  void clickDisconnect();
  // The casting screen's stop block.
  void handleCastScreenStopped();

  bool onPush() const;
  int64_t castType() const;
  bool invitationShown() const;
  EffectLog& effects() { return effects_; }

 private:
  enum class Ready { Cast, Reverse, FilePush };
  RecordingConnectedScreen(TCPProtocolManager& manager, ScreenSize mainScreen);
  void registerReady(Ready kind);
  void onReady(Ready kind);
  void push();
  void disconnectLayout();
  void handleVirtualDisplayReady();

  TCPProtocolManager& manager_;
  NetServiceInfo& info_;
  const ScreenSize mainScreen_;
  EffectLog effects_;
  mutable std::mutex m_;
  bool onPush_ = false;
  bool reverseWindowOpen_ = false;
  bool invitationShown_ = false;
  int64_t castType_ = kCastTypeDesktop;
};

class RecordingHomeScreen : public std::enable_shared_from_this<RecordingHomeScreen> {
 public:
  static std::shared_ptr<RecordingHomeScreen> create(TCPProtocolManager& manager);

  // Stores "castInviteMode" as "1" when unset, as the home window does at start.
  void viewDidLoad();
  // Shows the loading overlay and connects; the result is recorded as "result:N" (on the main
  // queue), 0 also as "showConnectedScreen".
  void connectSocketIpInput(const std::string& ip);
  // A click on the loading overlay.
  void cancelLoading();
  // The settings panel's aspect-ratio switch.
  void clickAspectRatioBtn(bool keep);

  std::vector<int64_t> results() const;
  EffectLog& effects() { return effects_; }

 private:
  explicit RecordingHomeScreen(TCPProtocolManager& manager) : manager_(manager) {}
  TCPProtocolManager& manager_;
  EffectLog effects_;
  mutable std::mutex m_;
  std::vector<int64_t> results_;
};

}  // namespace pivra::test::screens
