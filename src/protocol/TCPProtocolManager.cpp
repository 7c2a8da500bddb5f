#include "protocol/TCPProtocolManager.h"

#include <any>
#include <string>
#include <string_view>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/defaults/defaults.h"
#include "platform/defaults/setting_keys.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "protocol/TCPProtocolManagerReversePort.h"

namespace pivra {

namespace {

constexpr const char* kRTCPInformationName = "kRTCPInformation";
constexpr const char* kRTSPConnectStateName = "kRTSPConnectState";
constexpr size_t kStatePacketSize = 14;
constexpr size_t kControlEventSize = 8;

using text::contains;
using text::secondPiece;

const char* soundTarget(bool onReceiver) { return onReceiver ? "大屏" : "电脑"; }

// The SSRC text's number modulo 2^32 (a negative one in two's complement): the four bytes a
// receiver writes for its own SSRC, where the greeting's 32-bit reading clamps from 2^31 on.
uint32_t ssrcModulo32(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  uint32_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(s[i] - '0');
  return negative ? 0u - v : v;
}

template <class T>
void run(const std::function<T>& block) {
  if (block) block();
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------------

TCPProtocolManager& TCPProtocolManager::sharedManager() {
  static std::shared_ptr<TCPProtocolManager>* instance = [] {
    auto links = realSessionLinks();
    auto m = create(NetServiceInfo::sharedManager(), links);
    installReverseSessionPort(m);
    return new std::shared_ptr<TCPProtocolManager>(std::move(m));
  }();
  return **instance;
}

std::shared_ptr<TCPProtocolManager> TCPProtocolManager::create(NetServiceInfo& info, SessionLinks links,
                                                               notify::NotificationCenter& center) {
  auto m = std::make_shared<TCPProtocolManager>(Token{}, info, std::move(links), center);
  m->observe();
  if (m->links_.session) {
    std::weak_ptr<TCPProtocolManager> weak = m;
    m->links_.session->setLoadingCancelledBlock([weak] {
      if (auto self = weak.lock()) self->cancelReconnection();
    });
  }
  return m;
}

TCPProtocolManager::TCPProtocolManager(Token, NetServiceInfo& info, SessionLinks links,
                                       notify::NotificationCenter& center)
    : info_(info), links_(std::move(links)), center_(center) {}

TCPProtocolManager::~TCPProtocolManager() = default;

void TCPProtocolManager::observe() {
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  rtcpToken_ = center_.addObserver(kRTCPInformationName, [weak](const notify::Notification& n) {
    if (auto self = weak.lock()) self->rtcpNotification(n);
  });
  stateToken_ = center_.addObserver(kRTSPConnectStateName, [weak](const notify::Notification& n) {
    if (auto self = weak.lock()) self->rtspConnectState(n);
  });
}

TCPProtocolManager::Bytes TCPProtocolManager::sideChannelGreeting(const NetServiceInfo& info) {
  const auto v = static_cast<uint32_t>(info.ssrcIntValue());
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

void TCPProtocolManager::request(int64_t type, ResultBlock completion) {
  TCPSocketRequest::requestSocketTypeInfoStatusType(type, info_, std::move(completion));
}

// ---- registrations ----------------------------------------------------------------------------

void TCPProtocolManager::severChangeDisConnectRTSP(Block b) { set(&Blocks::RTSP_disConnect_Block, std::move(b)); }
void TCPProtocolManager::severChangeBeginCast(Block b) { set(&Blocks::RTSP_beginCast_Block, std::move(b)); }
void TCPProtocolManager::onGetBeginCast(BoolBlock b) { set(&Blocks::RTSP_readyToCast_Block, std::move(b)); }
void TCPProtocolManager::severChangePauseCast(Block b) { set(&Blocks::RTSP_pauseCast_Block, std::move(b)); }
void TCPProtocolManager::severChangeResumeCast(Block b) { set(&Blocks::RTSP_resumeCast_Block, std::move(b)); }
void TCPProtocolManager::severChangeCastLine(CastLinesBlock b) { set(&Blocks::RTSP_castLines_Block, std::move(b)); }
void TCPProtocolManager::severChangeBeginReverse(Block b) { set(&Blocks::RTSP_toReverse_Block, std::move(b)); }
void TCPProtocolManager::onGetBeginReverse(DataBlock b) { set(&Blocks::RTSP_onGetReverseData_Block, std::move(b)); }
void TCPProtocolManager::severChangeEndAction(Block b) { set(&Blocks::RTSP_endAction_Block, std::move(b)); }
void TCPProtocolManager::onGetModeratorControl(Block b) { set(&Blocks::RTSP_moderatorControl_Block, std::move(b)); }
void TCPProtocolManager::severChangeFullScreenType(BoolBlock b) { set(&Blocks::RTCP_fullScreen_Block, std::move(b)); }
void TCPProtocolManager::severChangeVoiceType(BoolBlock b) { set(&Blocks::RTCP_voice_Block, std::move(b)); }
void TCPProtocolManager::severChangeControl(DataBlock b) { set(&Blocks::Control_Block, std::move(b)); }
void TCPProtocolManager::severChangeModeratorControlReady(Block b) {
  std::lock_guard<std::mutex> lock(blocksMutex_);
  blocks_.ModeratorControlReady_BLock = std::move(b);
  blocks_.ModeratorControlFailed_Block = nullptr;
}
void TCPProtocolManager::severChangeModeratorControlFailed(Block b) {
  set(&Blocks::ModeratorControlFailed_Block, std::move(b));
}
void TCPProtocolManager::onGetReverseSetupFailed(Block b) { set(&Blocks::RTSP_reverseFailed_Block, std::move(b)); }

void TCPProtocolManager::runReady() { run(get(&Blocks::ModeratorControlReady_BLock)); }

// ---- connect ----------------------------------------------------------------------------------

void TCPProtocolManager::connectRTSPWithIpBlock(const std::string& ip, ResultBlock block) {
  // A grant belongs to the session (and the receiver) that gave it, and so does an FTP login.
  resetModeratorControl();
  info_.resetFtpEndpoint();
  // The settings panel's aspect-ratio box as it shows it ("1", the box's first value, when it
  // has never been built): the first state packet of the session already carries it.
  const auto keep = defaults::Defaults::standard().stringForKey(defaults::kKeepAspectRatioKey);
  info_.setIs_openAspectRatio(!keep || *keep == "1");
  info_.setServiceIP(ip);
  set(&Blocks::RTSP_connect_Block, std::move(block));

  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  request(SessionRequestConnect, [weak, ip](int64_t r) {
    auto self = weak.lock();
    if (!self) return;
    if (r == SessionResultSuccess) {
      self->optionOnGetRespons_.store(true);
      self->request(SessionRequestOptions, [weak, ip](int64_t r) {
        auto self = weak.lock();
        if (!self) return;
        // Further chunks reaching the OPTIONS reply block change nothing.
        if (!self->optionOnGetRespons_.exchange(false)) return;
        if (r == SessionResultSuccess) {
          auto& group = defaults::Defaults::group();
          group.setString(kReplaykit2RtpmURL, ip);
          group.synchronize();
          if (self->links_.session) self->links_.session->starSendActive();
          self->info_.appendConnectedIP(ip);
          self->connectRTCP();
          self->connectActive();
        } else if (self->links_.session) {
          // Refused, busy, code wanted or no answer: this connection is done with. The user's
          // next try (a code, another receiver) connects afresh.
          self->links_.session->stop();
        }
        if (auto b = self->get(&Blocks::RTSP_connect_Block)) b(r);
      });
      return;
    }
    self->info_.setCode(std::nullopt);
    if (auto b = self->get(&Blocks::RTSP_connect_Block)) b(r);
  });
}

void TCPProtocolManager::connectRTCP() {
  info_.setRtspStatusType(SessionStatusConnected);
  if (!links_.rtcp) return;
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  links_.rtcp->startConnectWithHostPortSuccess(info_.serviceIP().value_or(""), info_.PORT_RTCP(), [weak](bool ok) {
    auto self = weak.lock();
    if (!self || !ok) return;
    self->links_.rtcp->sendMessageToServicePort(sideChannelGreeting(self->info_), self->info_.PORT_RTCP());
  });
}

void TCPProtocolManager::connectActive() {
  if (!links_.session) return;
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  links_.session->activeInfo([weak](const LinkBytes& data) {
    if (auto self = weak.lock()) self->handleHeartbeatReply(data);
  });
}

// ---- permission step --------------------------------------------------------------------------

void TCPProtocolManager::resetModeratorControl() {
  grantedKind_.store(ModeratorControlTypeNone);
  info_.resetMODERATOR_CONTROL();
}

void TCPProtocolManager::grant(int64_t kind) {
  info_.setSeverControltype(ModeratorControlAnswerGranted);
  grantedKind_.store(kind);
}

bool TCPProtocolManager::permissionStep(int64_t kind, ResultBlock completion) {
  const bool alreadyGranted =
      info_.severControltype() == ModeratorControlAnswerGranted && grantedKind_.load() == kind;
  if (!info_.MODERATOR_CONTROL_able() || alreadyGranted) {
    grant(kind);
    return true;
  }
  grantedKind_.store(ModeratorControlTypeNone);
  info_.setControlstatus(ModeratorControlStatusRequest);
  info_.setControltype(kind);
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  request(SessionRequestModeratorControl, [weak, kind, completion](int64_t r) {
    auto self = weak.lock();
    if (!self) return;
    if (r == SessionResultSuccess) {
      // The dispatcher stored the answer; a grant counts for this kind only.
      const int64_t answer = self->info_.severControltype();
      const bool granted = answer == ModeratorControlAnswerGranted || answer == ModeratorControlAnswerNoRemoteControl;
      self->grantedKind_.store(granted ? kind : ModeratorControlTypeNone);
    }
    if (completion) completion(r);
    if (r != SessionResultSuccess) run(self->get(&Blocks::ModeratorControlFailed_Block));
  });
  return false;
}

void TCPProtocolManager::sendBeginCast() { beginCast(); }

void TCPProtocolManager::beginCast() {
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  const bool now = permissionStep(ModeratorControlTypeCast, [weak](int64_t r) {
    auto self = weak.lock();
    if (self && r == SessionResultSuccess) self->runReady();
  });
  if (now) runReady();
}

// ---- cast set-up ------------------------------------------------------------------------------

uint64_t TCPProtocolManager::endsSoFar() {
  std::lock_guard lock(endMutex_);
  return ends_;
}

bool TCPProtocolManager::whileSessionLasts(uint64_t ends, const std::function<void()>& f) {
  std::lock_guard lock(endMutex_);
  if (ends_ != ends) return false;
  f();
  return true;
}

bool TCPProtocolManager::castUnderWay() {
  std::lock_guard lock(endMutex_);
  // A set-up that PLAY completed is told by the status; one cut short by an end, by the count.
  if (setUpUnderWay_ && setUpEnds_ == ends_) return true;
  const int64_t status = info_.rtspStatusType();
  return status == SessionStatusCasting || status == SessionStatusPaused;
}

void TCPProtocolManager::setUpBegins() {
  std::lock_guard lock(endMutex_);
  setUpUnderWay_ = true;
  setUpEnds_ = ends_;
}

void TCPProtocolManager::setUpFailed() {
  std::lock_guard lock(endMutex_);
  setUpUnderWay_ = false;
}

void TCPProtocolManager::beginCastReady() {
  setUpBegins();
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  const uint64_t ends = endsSoFar();
  // An end (the user gave the set-up up, the cast or session ended) cuts the chain short: no
  // further request goes out, and its failure is no one's to report.
  auto lasts = [ends](const std::shared_ptr<TCPProtocolManager>& self) {
    if (self->endsSoFar() == ends) return true;
    LOG_INFO("--- the set-up was ended: its next step is not taken ---");
    return false;
  };
  auto failed = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->setUpFailed();
    if (auto b = self->get(&Blocks::RTSP_readyToCast_Block)) b(false);
  };
  request(SessionRequestAnnounce, [weak, failed, lasts, ends](int64_t r) {
    auto self = weak.lock();
    if (!self || !lasts(self)) return;
    if (r != SessionResultSuccess) return failed();
    self->request(SessionRequestSetup, [weak, failed, lasts, ends](int64_t r) {
      auto self = weak.lock();
      if (!self || !lasts(self)) return;
      if (r != SessionResultSuccess) return failed();
      self->request(SessionRequestPlay, [weak, failed, lasts, ends](int64_t r) {
        auto self = weak.lock();
        if (!self || !lasts(self)) return;
        if (r != SessionResultSuccess) return failed();
        const bool started = self->whileSessionLasts(ends, [&] {
          self->info_.setRtspStatusType(SessionStatusCasting);
          self->connectRecordSockect();
          self->connectControlSocket();
        });
        if (!started) {
          LOG_INFO("--- the session ended while the cast was set up: nothing is started ---");
          return;
        }
        self->sendVoiceType(self->info_.is_openVoice());
      });
    });
  });
}

void TCPProtocolManager::connectRecordSockect() {
  if (!links_.media) return;
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  links_.media->startConnectWithHostPortSuccess(info_.serviceIP().value_or(""), info_.PORT_TCP(), [weak](bool ok) {
    if (!ok) return;
    dispatch::mainQueue()->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto b = self->get(&Blocks::RTSP_readyToCast_Block)) b(true);
    });
  });
}

void TCPProtocolManager::connectControlSocket() {
  if (!links_.control) return;
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  links_.control->startConnectWithHostPortSuccess(
      info_.serviceIP().value_or(""), info_.PORT_CONTROL(), [weak](bool ok) {
        auto self = weak.lock();
        if (!self || !ok) return;
        self->links_.control->sendMessageToServicePortSuccess(
            sideChannelGreeting(self->info_), self->info_.PORT_CONTROL(), [weak](const LinkBytes& chunk) {
              auto self = weak.lock();
              if (!self || chunk.size() != kControlEventSize) return;
              if (auto b = self->get(&Blocks::Control_Block)) b(chunk);
            });
      });
}

void TCPProtocolManager::connectLiveSocket() {
  if (!links_.live) return;
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  links_.live->startConnectWithHostPortSuccess(info_.serviceIP().value_or(""), info_.PORT_TCP(), [weak](bool ok) {
    auto self = weak.lock();
    if (!self || !ok) return;
    self->links_.live->sendMessageToServicePortSuccess(
        sideChannelGreeting(self->info_), self->info_.PORT_TCP(), [weak](const LinkBytes& chunk) {
          auto self = weak.lock();
          if (!self) return;
          if (auto b = self->get(&Blocks::RTSP_onGetReverseData_Block)) b(chunk);
        });
  });
}

// ---- reverse casting --------------------------------------------------------------------------

void TCPProtocolManager::sendBeginReverse(BoolBlock block) {
  set(&Blocks::RTSP_ReverseData_Block, std::move(block));
  beginReverse();
}

void TCPProtocolManager::beginReverse() {
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  const bool now = permissionStep(ModeratorControlTypeReverse, [weak](int64_t r) {
    auto self = weak.lock();
    if (!self || r != SessionResultSuccess) return;
    const int64_t answer = self->info_.severControltype();
    if (answer == ModeratorControlAnswerGranted || answer == ModeratorControlAnswerNoRemoteControl) {
      dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->beginReverseReady();
      });
    }
    self->runReady();
  });
  if (now) {
    beginReverseReady();
    runReady();
  }
}

void TCPProtocolManager::beginReverseReady() {
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  const uint64_t ends = endsSoFar();
  // A refusal after an end (the window closed, the session went) concerns nobody any more.
  auto failed = [weak, ends] {
    auto self = weak.lock();
    if (!self || self->endsSoFar() != ends) return;
    LOG_INFO("--- reverse casting could not be set up ---");
    run(self->get(&Blocks::RTSP_reverseFailed_Block));
  };
  request(SessionRequestDescribe, [weak, ends, failed](int64_t r) {
    auto self = weak.lock();
    if (!self) return;
    if (r != SessionResultSuccess) return failed();
    self->request(SessionRequestSetup, [weak, ends, failed](int64_t r) {
      auto self = weak.lock();
      if (!self) return;
      if (r != SessionResultSuccess) return failed();
      self->request(SessionRequestPlay, [weak, ends, failed](int64_t r) {
        auto self = weak.lock();
        if (!self) return;
        if (r != SessionResultSuccess) return failed();
        if (!self->whileSessionLasts(ends, [&] { self->info_.setRtspStatusType(SessionStatusReverse); })) {
          LOG_INFO("--- the session ended while reverse casting was set up: nothing is started ---");
          return;
        }
        dispatch::mainQueue()->async([weak, ends] {
          auto self = weak.lock();
          if (!self) return;
          self->whileSessionLasts(ends, [&] {
            self->connectControlSocket();
            self->connectLiveSocket();
          });
        });
      });
    });
  });
}

// ---- end and disconnect -----------------------------------------------------------------------

void TCPProtocolManager::sendEndAction() { endAction(); }

void TCPProtocolManager::endAction() {
  bool sessionOpen = false;
  {
    // The end of a cast counts as an end too: a set-up it cut short starts nothing.
    std::lock_guard lock(endMutex_);
    ++ends_;
    sessionOpen = info_.rtspStatusType() != SessionStatusNone;
    if (sessionOpen) info_.setRtspStatusType(SessionStatusConnected);
  }
  resetModeratorControl();
  if (sessionOpen) {
    request(SessionRequestBye, [](int64_t) {});
  } else {
    // The session channel is stopped already: nothing to tell the receiver.
    LOG_INFO("--- end of cast without a session: no BYE ---");
  }
  if (links_.media) links_.media->stop();
  if (links_.control) links_.control->stop();
  if (links_.live) links_.live->stop();
}

void TCPProtocolManager::sendDisConnectRTSP() { disConnectRTSP(); }

void TCPProtocolManager::disConnectRTSP() {
  {
    std::lock_guard lock(endMutex_);
    ++ends_;
    info_.setRtspStatusType(SessionStatusNone);
  }
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  request(SessionRequestTeardown, [weak](int64_t) {
    auto self = weak.lock();
    if (!self) return;
    run(self->get(&Blocks::RTSP_endAction_Block));
  });
  if (links_.session) links_.session->stop();
  // Nothing of the session outlives it: a media or control connection left up would make the
  // next cast's start find it connected, so that cast would never connect, greet or be ready.
  if (links_.media) links_.media->stop();
  if (links_.control) links_.control->stop();
  if (links_.live) links_.live->stop();
}

// ---- moderator control ------------------------------------------------------------------------

void TCPProtocolManager::sendCancelModeratorControl() {
  info_.setControlstatus(ModeratorControlStatusWithdrawn);
  // Whatever the reply to a withdrawal says, it grants nothing.
  grantedKind_.store(ModeratorControlTypeNone);
  request(SessionRequestModeratorControl, [](int64_t) {});
}

void TCPProtocolManager::sendNeedModeratorControl() {
  info_.setSendControltype(ModeratorControlAnswerWait);
  request(SessionRequestModeratorControlAnswer, nullptr);
}

// An agreed invitation grants the cast it invites to (also when something forgot the grant
// the invitation gave while the user was deciding).
void TCPProtocolManager::sendAgreeModeratorControl() {
  info_.setSendControltype(ModeratorControlAnswerGranted);
  request(SessionRequestModeratorControlAnswer, nullptr);
  grant(ModeratorControlTypeCast);
}

// A declined invitation leaves no grant behind (the invitation granted the cast): the next
// cast asks the moderator again. The answer is built before the fields are reset.
void TCPProtocolManager::sendRefuseModeratorControl() {
  info_.setSendControltype(ModeratorControlAnswerRefused);
  request(SessionRequestModeratorControlAnswer, nullptr);
  resetModeratorControl();
}

void TCPProtocolManager::sendTimeoutModeratorControl() {
  info_.setSendControltype(ModeratorControlAnswerTimedOut);
  request(SessionRequestModeratorControlAnswer, nullptr);
  resetModeratorControl();
}

void TCPProtocolManager::requestSocketTypeModeratorControlFilePush(Block block) {
  if (!block) LOG_WARN("--- file push asked without a continuation ---");
  std::weak_ptr<TCPProtocolManager> weak = weak_from_this();
  const bool now = permissionStep(ModeratorControlTypeFilePush, [weak, block](int64_t r) {
    auto self = weak.lock();
    if (!self || r != SessionResultSuccess) return;
    const int64_t answer = self->info_.severControltype();
    if (answer == ModeratorControlAnswerGranted || answer == ModeratorControlAnswerNoRemoteControl) run(block);
    self->runReady();
  });
  if (now) {
    runReady();
    run(block);
  }
}

void TCPProtocolManager::pushedModeratorControl(const Bytes& data) {
  const std::string text(data.begin(), data.end());
  const bool withdrawn = contains(text, "controlstatus:1");
  info_.setSendControlstatus(withdrawn ? 1 : 0);
  // An invitation counts as permission to cast; its withdrawal takes every grant back.
  if (withdrawn) {
    resetModeratorControl();
  } else {
    grant(ModeratorControlTypeCast);
  }
  if (auto held = pushedLog_.pass()) LOG_INFO("RTSP消息->{}->结束{}", log::redact(text), log::heldBack(*held));
  run(get(&Blocks::RTSP_moderatorControl_Block));
}

void TCPProtocolManager::rtspConnectState(const notify::Notification& note) {
  if (const auto* data = std::any_cast<std::vector<uint8_t>>(&note.object)) {
    pushedModeratorControl(*data);
    return;
  }
  int64_t number = -1;
  if (const auto* n = std::any_cast<int64_t>(&note.object)) number = *n;
  else if (const auto* i = std::any_cast<int>(&note.object)) number = *i;
  if (number != 2) return;
  // The session channel gave up reconnecting.
  endLostSession();
}

void TCPProtocolManager::cancelReconnection() {
  LOG_INFO("--- the user gave the reconnection up ---");
  endLostSession();
}

void TCPProtocolManager::endLostSession() {
  // The screens of the session (a cast's, the connected one) end as at the receiver's end: no
  // screen is left showing a session that is gone.
  run(get(&Blocks::RTSP_endAction_Block));
  disConnectRTSP();
  run(get(&Blocks::RTSP_disConnect_Block));
}

// ---- receiver events --------------------------------------------------------------------------

void TCPProtocolManager::rtcpNotification(const notify::Notification& note) {
  const auto* p = std::any_cast<std::vector<uint8_t>>(&note.object);
  if (!p || p->size() < kStatePacketSize) return;
  const Bytes& data = *p;

  if (data[4] == 1) {
    Bytes echo = data;
    echo[4] = 0;
    if (links_.rtcp) links_.rtcp->sendControllInformationWithData(echo);
  }
  // The receiver's echo of a packet this sender sent answers it; it tells nothing of the
  // receiver's state, which may since have moved on (a late echo of "status 1" after PLAY).
  if (data[4] == 0 && links_.rtcp && links_.rtcp->takeEchoOfSentPacket(data)) {
    LOG_INFO("--- RTCP echo of our state packet (status {}) ---", data[5]);
    return;
  }

  const uint32_t packetBytes =
      (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  const int32_t packetSsrc = static_cast<int32_t>(packetBytes);
  // Another session's state is not this one's: it starts, ends and switches nothing. This
  // session's SSRC may come as the greeting carries it or as its own 32 bits.
  const auto ours = info_.ssrc();
  if (packetSsrc != info_.ssrcIntValue() && !(ours && packetBytes == ssrcModulo32(*ours))) {
    LOG_WARN("--- RTCP state packet for SSRC {} in session {}: ignored ---", packetSsrc, info_.ssrcIntValue());
    return;
  }

  // With the session closed the receiver's state starts nothing: its packet is only echoed.
  const int64_t current = info_.rtspStatusType();
  if (current == SessionStatusNone) return;

  const bool fullScreen = data[6] == 1;
  if (fullScreen != info_.is_fullScreen()) {
    info_.setIs_fullScreen(fullScreen);
    if (auto b = get(&Blocks::RTCP_fullScreen_Block)) b(fullScreen);
  }
  const bool voice = data[8] == 1;
  if (voice != info_.is_openVoice()) {
    info_.setIs_openVoice(voice);
    LOG_INFO("切换声卡为{} tcppro", soundTarget(voice));
    if (auto b = get(&Blocks::RTCP_voice_Block)) b(voice);
  }

  const int64_t s = data[5];
  if (s == current || s > SessionStatusPaused) return;
  switch (s) {
    case SessionStatusNone:
      run(get(&Blocks::RTSP_endAction_Block));
      disConnectRTSP();
      run(get(&Blocks::RTSP_disConnect_Block));
      break;
    case SessionStatusConnected:
      endAction();
      run(get(&Blocks::RTSP_endAction_Block));
      break;
    case SessionStatusCasting:
      if (current == SessionStatusPaused) {
        if (auto b = get(&Blocks::RTSP_resumeCast_Block)) {
          b();
          info_.setRtspStatusType(SessionStatusCasting);
        }
      } else {
        // From reverse casting: the receiver shows its own picture no more but wants this
        // computer's, so the reverse cast ends first (its screen closes on the end handler,
        // sending nothing more) and the start's grant outlives that end.
        if (current == SessionStatusReverse) {
          endAction();
          run(get(&Blocks::RTSP_endAction_Block));
        }
        grant(ModeratorControlTypeCast);
        run(get(&Blocks::RTSP_beginCast_Block));
      }
      break;
    case SessionStatusReverse:
      grant(ModeratorControlTypeReverse);
      run(get(&Blocks::RTSP_toReverse_Block));
      beginReverse();
      break;
    case SessionStatusPaused:
      // Only a running cast can be paused.
      if (current != SessionStatusCasting) break;
      if (auto b = get(&Blocks::RTSP_pauseCast_Block)) {
        b();
        info_.setRtspStatusType(SessionStatusPaused);
      }
      break;
    default:
      break;
  }
}

void TCPProtocolManager::handleHeartbeatReply(const Bytes& data) {
  // Every CR LF goes, also a pair that a removal brings together ("\r\r\n\n"), in one pass: a
  // reply is the receiver's to size, and the channel's other replies wait behind this one.
  std::string text;
  text.reserve(data.size());
  for (const uint8_t c : data) {
    if (c == '\n' && !text.empty() && text.back() == '\r') {
      text.pop_back();
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  const auto afterTv = secondPiece(text, "tvcount:");
  if (!afterTv) return;
  const size_t show = afterTv->find("ShowCount:");
  if (show == std::string_view::npos) return;
  const int64_t n = text::integerValue(afterTv->substr(0, show));

  if (auto b = get(&Blocks::RTCP_fullScreen_Block)) b(n < 2);
  LOG_INFO("showCount:{}", n);
  const int64_t old = info_.castLines();
  if (n == old) return;
  info_.setCastLines(n);
  if (auto b = get(&Blocks::RTSP_castLines_Block)) b(n, old);
}

// ---- state senders ----------------------------------------------------------------------------

void TCPProtocolManager::sendPauseCast() {
  info_.setRtspStatusType(SessionStatusPaused);
  if (links_.rtcp) links_.rtcp->sendControllInformation();
}

void TCPProtocolManager::sendResumeCast() {
  info_.setRtspStatusType(SessionStatusCasting);
  if (links_.rtcp) links_.rtcp->sendControllInformation();
}

void TCPProtocolManager::sendFullScreenType(bool fullScreen) {
  info_.setIs_fullScreen(fullScreen);
  if (links_.rtcp) links_.rtcp->sendControllInformation();
}

void TCPProtocolManager::sendVoiceType(bool onReceiver) {
  info_.setIs_openVoice(onReceiver);
  LOG_INFO("切换声卡为{} sendVoice", soundTarget(onReceiver));
  if (links_.rtcp) links_.rtcp->sendControllInformation();
}

void TCPProtocolManager::sendAspectRatio(bool keep) {
  info_.setIs_openAspectRatio(keep);
  if (links_.rtcp) links_.rtcp->sendControllInformation();
}

void TCPProtocolManager::sendControlMessage(const Bytes& message) {
  if (info_.severControltype() == ModeratorControlAnswerNoRemoteControl) return;
  if (links_.control) links_.control->sendMessageToServicePort(message, info_.PORT_CONTROL());
}

void TCPProtocolManager::sendControlMoveMessage(const Bytes& message) {
  if (info_.severControltype() == ModeratorControlAnswerNoRemoteControl) return;
  if (links_.control) links_.control->sendMoveToServicePort(message, info_.PORT_CONTROL());
}

}  // namespace pivra
