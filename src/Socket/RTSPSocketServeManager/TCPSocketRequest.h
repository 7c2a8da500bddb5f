#pragma once
// The session requests: one builder per request text, and the dispatcher through which every
// component talks to the receiver on the session channel.
//
// Builders return the request as UTF-8 bytes. They read a few fields from the session state
// (openPath, the moderator-control numbers, the cast size, ssrc and connectedIP for OPTIONS);
// the last argument names that state and is the shared record unless a test passes its own.
// Every text placed into a request has its control characters removed, so no value can start
// a line of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Socket/RTSPSocketServeManager/SessionChannel.h"
#include "protocol/NetServiceInfo.h"

namespace pivra {

// The first argument of the dispatcher.
enum SessionRequestType : int64_t {
  SessionRequestConnect = 0,
  SessionRequestOptions = 1,
  SessionRequestAnnounce = 2,
  SessionRequestDescribe = 3,
  SessionRequestSetup = 4,
  SessionRequestPlay = 5,
  SessionRequestActive = 7,
  SessionRequestTeardown = 8,
  SessionRequestBye = 9,
  SessionRequestFileAnnounce = 10,
  SessionRequestFileSetup = 11,
  SessionRequestFilePlay = 12,
  SessionRequestModeratorControl = 15,
  SessionRequestModeratorControlAnswer = 16,
};

// The one argument of the caller's block.
enum SessionResultCode : int64_t {
  SessionResultSuccess = 0,
  SessionResultConnectFailed = 1,  // request type 0 only
  SessionResultFailed = 2,
  SessionResultBusy = 7,           // OPTIONS: "501"
  SessionResultCodeWrong = 8,      // OPTIONS: "406 Code"
};
using SessionResultBlock = std::function<void(int64_t)>;

// "controltype=" of this sender's request (sender=0), kept in NetServiceInfo::controltype.
enum ModeratorControlType : int64_t {
  ModeratorControlTypeNone = 0,
  ModeratorControlTypeCast = 1,
  ModeratorControlTypeReverse = 2,
  ModeratorControlTypeFilePush = 5,
};

// The receiver's answer (severControltype) and this sender's answer (sendControltype).
enum ModeratorControlAnswer : int64_t {
  ModeratorControlAnswerNone = 0,
  ModeratorControlAnswerGranted = 1,    // ours: agreed
  ModeratorControlAnswerWait = 2,       // ours: the user is being asked
  ModeratorControlAnswerSwitchedOff = 3,
  ModeratorControlAnswerNoRemoteControl = 4,  // reverse casting without input sent back
  ModeratorControlAnswerTimedOut = 5,
  ModeratorControlAnswerRefused = 6,
};

// "controlstatus=" of both kinds, kept in NetServiceInfo::controlstatus.
enum ModeratorControlStatus : int64_t {
  ModeratorControlStatusRequest = 0,
  ModeratorControlStatusWithdrawn = 1,
};

class TCPSocketRequest {
 public:
  using Text = std::optional<std::string>;

  // ---- dispatcher ----------------------------------------------------------------------
  // Builds request `type` with the next request number, hands it to the session channel and
  // parses the reply into `info`, then calls `block` with a SessionResultCode. Returns at once.
  // A reply that does not come within the channel's time-out gives SessionResultFailed and
  // stores nothing (ACTIVE and the moderator answer, type 16, wait for no reply).
  // Types without a request (6, 13, 14, anything above 16 or negative) send nothing and log.
  static void requestSocketTypeInfoStatusType(int64_t type, NetServiceInfo& info, SessionResultBlock block);

  // The session channel requests go to; the channel manager plugs itself in at start-up.
  static void setSessionChannel(std::shared_ptr<SessionChannel> channel);
  static std::shared_ptr<SessionChannel> sessionChannel();

  // ---- this computer's name ------------------------------------------------------------
  // Where the name comes from when the user default "deviceName" is absent (default: the
  // host's pretty name). Null restores the default.
  static void setComputerNameProvider(std::function<std::string()> provider);
  // The name OPTIONS carries: "deviceName" when present (also when empty), else the
  // provider's; control characters removed; at most 20 UTF-16 units, never half a pair.
  static std::string computerName();
  // A name as OPTIONS carries it: control characters removed, at most 20 UTF-16 units.
  static std::string nameAsSent(std::string_view name);

  // ---- builders ------------------------------------------------------------------------
  static SessionData requestOptionWithServiceIPScreenCodeCseq(const Text& serviceIP, const Text& screenCode, int64_t cseq,
                                                              const NetServiceInfo& info = NetServiceInfo::sharedManager());
  static SessionData getModeratorControlSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                 const NetServiceInfo& info = NetServiceInfo::sharedManager());
  static SessionData getSendModeratorControlSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                     const NetServiceInfo& info = NetServiceInfo::sharedManager());
  static std::string getAnnounceInfo(const NetServiceInfo& info = NetServiceInfo::sharedManager());
  static SessionData doAnnounceWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                     const NetServiceInfo& info = NetServiceInfo::sharedManager());
  static SessionData doDescribeWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData doSetupWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData doPlayWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData doActiveWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData doTeardownWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData doByeWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData serverInfoWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData doFileSetupWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq);
  static SessionData openFileWithServiceIPSsrcCseq(const Text& serviceIP, const Text& ssrc, int64_t cseq,
                                                   const NetServiceInfo& info = NetServiceInfo::sharedManager());
};

}  // namespace pivra
