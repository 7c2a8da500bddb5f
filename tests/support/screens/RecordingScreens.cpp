/*
 * Turns session-manager callbacks and simulated clicks into lines of an EffectLog. A request first
 * puts its ready handler on the manager through registerReady(), then sends; when the manager
 * calls back, onReady() reads the answer held in info_ and picks the next step. Callbacks capture
 * the screen weakly, and those that change view flags hop to the main queue through onMain(). m_
 * guards the flags, the cast type and the results, while the log has its own lock, so m_ is
 * released before an effect is added or the manager is called.
 */
#include "support/screens/RecordingScreens.h"

#include <algorithm>

#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"

namespace pivra::test::screens {

void EffectLog::add(std::string line) {
  std::lock_guard g(m_);
  lines_.push_back(std::move(line));
}
std::vector<std::string> EffectLog::lines() const {
  std::lock_guard g(m_);
  return lines_;
}
// Takes no lock itself: count() locks m_, and a std::mutex must not be locked twice by one thread.
bool EffectLog::contains(const std::string& line) const { return count(line) > 0; }
// Compares whole lines, so a recorded "push:0" is not counted when asked for "push".
size_t EffectLog::count(const std::string& line) const {
  std::lock_guard g(m_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}
void EffectLog::clear() {
  std::lock_guard g(m_);
  lines_.clear();
}

namespace {
// The weak pointer is locked when the block runs, not when it is queued, so a screen destroyed in
// between turns the block into a no-op; once locked, the screen stays alive until fn returns.
template <class Self, class Fn>
void onMain(const std::weak_ptr<Self>& weak, Fn fn) {
  dispatch::mainQueue()->async([weak, fn] {
    if (auto self = weak.lock()) fn(*self);
  });
}
}  // namespace

// ---- connected screen -----------------------------------------------------------------------

RecordingConnectedScreen::RecordingConnectedScreen(TCPProtocolManager& manager, ScreenSize mainScreen)
    : manager_(manager), info_(manager.netServiceInfo()), mainScreen_(mainScreen) {}

std::shared_ptr<RecordingConnectedScreen> RecordingConnectedScreen::create(TCPProtocolManager& manager,
                                                                           ScreenSize mainScreen) {
  // std::make_shared cannot reach the private constructor. Shared ownership is required: without
  // it weak_from_this() gives an empty pointer and the handlers would do nothing.
  return std::shared_ptr<RecordingConnectedScreen>(new RecordingConnectedScreen(manager, mainScreen));
}

void RecordingConnectedScreen::viewDidLoad() {
  std::weak_ptr<RecordingConnectedScreen> weak = weak_from_this();
  manager_.severChangeBeginReverse([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->effects_.add("toReverse");
    // Runs on the thread the manager calls from. The answer is preset to 1 so that
    // onReady(Ready::Reverse) opens the window, unless another value is stored before it runs.
    self->info_.setSeverControltype(1);
    self->registerReady(Ready::Reverse);
  });
  manager_.severChangeDisConnectRTSP([weak] {
    onMain(weak, [](RecordingConnectedScreen& s) {
      bool wasOpen;
      {
        std::lock_guard g(s.m_);
        // Read and cleared under one lock, so a close is recorded once for each opened window; a
        // second disconnect adds just "homeToFront" and "disconnectLayout".
        wasOpen = s.reverseWindowOpen_;
        s.reverseWindowOpen_ = false;
      }
      if (wasOpen) s.effects_.add("closeReverseWindow");
      s.effects_.add("homeToFront");
      s.disconnectLayout();
    });
  });
  manager_.severChangeBeginCast([weak] {
    onMain(weak, [](RecordingConnectedScreen& s) {
      s.effects_.add("receiverStartsCast");
      s.startProjectionScreen(kCastTypeDesktop);
    });
  });
  manager_.onGetBeginCast([weak](bool ok) {
    onMain(weak, [ok](RecordingConnectedScreen& s) {
      s.effects_.add(ok ? "readyToCast:YES" : "readyToCast:NO");
      // onPush_ stays set until handleCastScreenStopped(), so a repeated callback adds its
      // readyToCast line but no second push.
      if (!s.onPush()) s.push();
    });
  });
  manager_.onGetModeratorControl([weak] {
    auto self = weak.lock();
    if (!self) return;
    const auto mode = defaults::Defaults::standard().stringForKey("castInviteMode");
    // Mode "1", which the home screen stores when the key is unset, accepts without showing an
    // invitation. Another value, or no value, leads to the branches below.
    if (mode && *mode == "1") {
      self->effects_.add("invitationAccepted");
      self->info_.setSeverControltype(1);
      self->manager_.sendAgreeModeratorControl();
      onMain(weak, [](RecordingConnectedScreen& s) { s.startProjectionScreen(kCastTypeDesktop); });
    } else if (self->info_.sendControlstatus() == 1) {
      onMain(weak, [](RecordingConnectedScreen& s) {
        {
          std::lock_guard g(s.m_);
          s.invitationShown_ = false;
        }
        s.effects_.add("invitationHidden");
      });
    } else {
      self->manager_.sendNeedModeratorControl();
      onMain(weak, [](RecordingConnectedScreen& s) {
        {
          std::lock_guard g(s.m_);
          s.invitationShown_ = true;
        }
        s.effects_.add("invitationShown");
      });
    }
  });
}

void RecordingConnectedScreen::registerReady(Ready kind) {
  std::weak_ptr<RecordingConnectedScreen> weak = weak_from_this();
  // kind is fixed at registration, so the handler judges the answer by the request it was
  // registered for.
  manager_.severChangeModeratorControlReady([weak, kind] {
    onMain(weak, [kind](RecordingConnectedScreen& s) { s.onReady(kind); });
  });
}

void RecordingConnectedScreen::onReady(Ready kind) {
  effects_.add("hideLoading");
  // Read when this runs on the main queue, not when the callback fired, so a value stored in
  // between is the one that counts.
  const int64_t answer = info_.severControltype();
  switch (kind) {
    case Ready::Cast:
      // Answer 1 with cast type 1 records "hideLoading", "createVirtualDisplay" and
      // "beginCastReady"; answer 5 gives "toast:5", and an unlisted 0 gives "castEnded:0".
      if (answer == 1) {
        if (castType() == kCastTypeExtendedScreen) {
          effects_.add("createVirtualDisplay");
          handleVirtualDisplayReady();
        } else {
          effects_.add("beginCastReady");
          manager_.beginCastReady();
        }
      } else if (answer == 2) {
        effects_.add("approvalWait");
      } else if (answer == 3 || answer == 5 || answer == 6) {
        effects_.add("toast:" + std::to_string(answer));
      } else {
        effects_.add("castEnded:" + std::to_string(answer));
      }
      break;
    case Ready::Reverse:
      if (answer == 1 || answer == 4) {
        {
          std::lock_guard g(m_);
          reverseWindowOpen_ = true;
        }
        effects_.add("openReverseWindow");
      }
      break;
    case Ready::FilePush:
      effects_.add("filePushReady:" + std::to_string(answer));
      break;
  }
}

void RecordingConnectedScreen::handleVirtualDisplayReady() {
  // Replaces the size that startProjectionScreen() stored: with a 2560x1440 main screen, an
  // extended cast still goes on with 1920x1080.
  info_.setCastWidth(1920);
  info_.setCastHeight(1080);
  effects_.add("beginCastReady");
  manager_.beginCastReady();
}

void RecordingConnectedScreen::startProjectionScreen(int64_t castType) {
  {
    std::lock_guard g(m_);
    // Stored before the request goes out, because onReady() branches on it and push() writes it
    // into its line, as in "push:1".
    castType_ = castType;
  }
  // Registered before sendBeginCast(), so a reply that comes at once finds this handler.
  registerReady(Ready::Cast);
  effects_.add("showLoading");
  info_.setCastWidth(mainScreen_.width);
  info_.setCastHeight(mainScreen_.height);
  manager_.sendBeginCast();
}

void RecordingConnectedScreen::clickReverse() {
  registerReady(Ready::Reverse);
  effects_.add("showLoading");
  // The result passed here is dropped; the log gets the outcome from onReady(Ready::Reverse).
  manager_.sendBeginReverse([](bool) {});
}

void RecordingConnectedScreen::clickFilePush() {
  registerReady(Ready::FilePush);
  effects_.add("showLoading");
  std::weak_ptr<RecordingConnectedScreen> weak = weak_from_this();
  manager_.requestSocketTypeModeratorControlFilePush([weak] {
    if (auto self = weak.lock()) self->effects_.add("filePushContinue");
  });
}

void RecordingConnectedScreen::answerInvitation(InvitationOutcome outcome) {
  {
    std::lock_guard g(m_);
    // Cleared for each outcome before anything is sent, and without an "invitationHidden" line,
    // which comes from the manager's callback alone.
    invitationShown_ = false;
  }
  switch (outcome) {
    case InvitationOutcome::Agree:
      // Stored before the sends, since onReady(Ready::Cast) goes on to the cast only if it finds
      // 1.
      info_.setSeverControltype(1);
      manager_.sendAgreeModeratorControl();
      startProjectionScreen(kCastTypeDesktop);
      break;
    case InvitationOutcome::Timeout:
      manager_.sendTimeoutModeratorControl();
      info_.resetMODERATOR_CONTROL();
      break;
    case InvitationOutcome::Refuse:
      manager_.sendRefuseModeratorControl();
      info_.resetMODERATOR_CONTROL();
      break;
  }
}

void RecordingConnectedScreen::cancelApprovalWait() { manager_.sendCancelModeratorControl(); }

void RecordingConnectedScreen::clickDisconnect() {
  manager_.sendDisConnectRTSP();
  disconnectLayout();
}

void RecordingConnectedScreen::push() {
  {
    std::lock_guard g(m_);
    // Test and set share one lock, so of two racing calls just one records a push.
    if (onPush_) return;
    onPush_ = true;
  }
  // Stays outside the locked block because castType() locks m_ again.
  effects_.add("push:" + std::to_string(castType()));
}

void RecordingConnectedScreen::handleCastScreenStopped() {
  std::lock_guard g(m_);
  onPush_ = false;
}

void RecordingConnectedScreen::disconnectLayout() {
  info_.removeAllConnectedIP();
  effects_.add("disconnectLayout");
}

bool RecordingConnectedScreen::onPush() const {
  std::lock_guard g(m_);
  return onPush_;
}
int64_t RecordingConnectedScreen::castType() const {
  std::lock_guard g(m_);
  return castType_;
}
bool RecordingConnectedScreen::invitationShown() const {
  std::lock_guard g(m_);
  return invitationShown_;
}

// ---- home window ----------------------------------------------------------------------------

std::shared_ptr<RecordingHomeScreen> RecordingHomeScreen::create(TCPProtocolManager& manager) {
  return std::shared_ptr<RecordingHomeScreen>(new RecordingHomeScreen(manager));
}

void RecordingHomeScreen::viewDidLoad() {
  auto& d = defaults::Defaults::standard();
  // Fills in a missing key only, so a mode the test stored beforehand survives.
  if (!d.hasKey("castInviteMode")) d.setString("castInviteMode", "1");
}

void RecordingHomeScreen::connectSocketIpInput(const std::string& ip) {
  effects_.add("showLoading");
  std::weak_ptr<RecordingHomeScreen> weak = weak_from_this();
  manager_.connectRTSPWithIpBlock(ip, [weak](int64_t r) {
    onMain(weak, [r](RecordingHomeScreen& s) {
      {
        std::lock_guard g(s.m_);
        // Stored before the effect line, so a test that waits for "result:N" then finds the value
        // in results().
        s.results_.push_back(r);
      }
      s.effects_.add("result:" + std::to_string(r));
      if (r == 0) s.effects_.add("showConnectedScreen");
    });
  });
}

void RecordingHomeScreen::cancelLoading() { manager_.sendDisConnectRTSP(); }

void RecordingHomeScreen::clickAspectRatioBtn(bool keep) { manager_.sendAspectRatio(keep); }

std::vector<int64_t> RecordingHomeScreen::results() const {
  std::lock_guard g(m_);
  return results_;
}

}  // namespace pivra::test::screens
