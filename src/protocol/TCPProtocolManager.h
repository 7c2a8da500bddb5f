#pragma once
// The sender's session state machine: the one object through which the screens open a session
// with a receiver, ask for casting, reverse casting or a file push, end a cast and close the
// session. It keeps no session data of its own (everything lives in NetServiceInfo); results and
// receiver events reach the screens through blocks they register here, each registration
// replacing the previous one.
//
// Queues: the public operations are called on the main queue; request completions, the
// receiver's pushed MODERATOR_CONTROL messages, heartbeat replies and the give-up run on the
// session channel's delegate queue; state packets from the receiver on the main queue. Blocks
// run on those queues; registrants move to the main queue themselves where they touch views.
// No lock is held while a block runs.
//
// Moderator control: a granted permission counts only for the kind it was granted for (cast,
// reverse casting, file push); a new session, the end of a cast, a withdrawal and a refused or
// timed-out invitation forget it. The manager grants by itself (no request needed, the
// receiver's start, an invitation); screens never write the moderator fields to grant.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"
#include "protocol/SessionLinks.h"

namespace pivra {

inline constexpr const char* kReplaykit2RtpmURL = "replaykit2RtpmURL";

class TCPProtocolManager : public std::enable_shared_from_this<TCPProtocolManager> {
  struct Token {};

 public:
  using Bytes = std::vector<uint8_t>;
  using Block = std::function<void()>;
  using ResultBlock = std::function<void(int64_t)>;
  using BoolBlock = std::function<void(bool)>;
  using DataBlock = std::function<void(const Bytes&)>;
  using CastLinesBlock = std::function<void(int64_t count, int64_t previous)>;

  // The one manager of the process, on the shared session state and the process's channel
  // managers; made on the first call (thread-safe), never destroyed. It also plugs itself in as
  // the reverse screen's session port.
  static TCPProtocolManager& sharedManager();
  // A manager of its own (tests): its own state, links and notification centre. Every manager
  // plugs itself in as its session channel's reconnect-overlay cancel.
  static std::shared_ptr<TCPProtocolManager> create(NetServiceInfo& info, SessionLinks links,
                                                    notify::NotificationCenter& center =
                                                        notify::NotificationCenter::defaultCenter());
  TCPProtocolManager(Token, NetServiceInfo& info, SessionLinks links, notify::NotificationCenter& center);
  ~TCPProtocolManager();

  NetServiceInfo& netServiceInfo() const { return info_; }

  // ---- session operations ------------------------------------------------------------------
  // Forgets every moderator grant, takes the stored "keepAspectRatio" into the session state
  // (absent: keep), stores the address, connects the session channel and sends OPTIONS; `block`
  // gets the SessionResultCode (and 1 again when the channel later gives up). An OPTIONS that
  // fails (refused, busy, code wanted, unanswered) closes the session channel first.
  void connectRTSPWithIpBlock(const std::string& ip, ResultBlock block);
  // The permission step for a cast; ModeratorControlReady_BLock runs when it is done.
  void sendBeginCast();
  // ANNOUNCE, SETUP, PLAY; then status 2, media and control channels, the sound setting.
  void beginCastReady();
  // A cast's set-up is under way (ANNOUNCE to PLAY, no end of the cast or the session since)
  // or a cast runs or is paused: a start the receiver asks for now is one it has already.
  bool castUnderWay();
  // Keeps the block (never run), then the permission step for reverse casting and its set-up.
  void sendBeginReverse(BoolBlock block);
  // Ends the cast, keeps the session.
  void sendEndAction();
  // Closes the session.
  void sendDisConnectRTSP();
  // The user cancelled the reconnect overlay: the lost session ends as when the channel gives
  // up (the cast's end block, TEARDOWN, the disconnect block), but the connect block hears
  // nothing (the user chose it).
  void cancelReconnection();

  // ---- moderator control -------------------------------------------------------------------
  void sendCancelModeratorControl();
  void sendNeedModeratorControl();
  void sendAgreeModeratorControl();
  void sendRefuseModeratorControl();
  void sendTimeoutModeratorControl();
  // The permission step for a file push; `block` runs when it is granted.
  void requestSocketTypeModeratorControlFilePush(Block block);

  // ---- state senders -----------------------------------------------------------------------
  void sendPauseCast();
  void sendResumeCast();
  void sendFullScreenType(bool fullScreen);
  void sendVoiceType(bool onReceiver);
  void sendAspectRatio(bool keep);
  // Reverse input on the control channel, dropped while reverse casting has no remote control.
  void sendControlMessage(const Bytes& message);
  // A pointer move: as sendControlMessage, and a newer move replaces it while it waits unsent
  // with no press or release behind it.
  void sendControlMoveMessage(const Bytes& message);

  // ---- registrations -----------------------------------------------------------------------
  void severChangeDisConnectRTSP(Block block);
  void severChangeBeginCast(Block block);
  void onGetBeginCast(BoolBlock block);
  void severChangePauseCast(Block block);
  void severChangeResumeCast(Block block);
  void severChangeCastLine(CastLinesBlock block);
  void severChangeBeginReverse(Block block);
  void onGetBeginReverse(DataBlock block);
  void severChangeEndAction(Block block);
  void onGetModeratorControl(Block block);
  void severChangeFullScreenType(BoolBlock block);
  void severChangeVoiceType(BoolBlock block);
  void severChangeControl(DataBlock block);
  // Replaces the ready block and clears the failed block: a failure handler belongs to the
  // request it was registered with, so register it after this.
  void severChangeModeratorControlReady(Block block);
  // Runs (on the session channel's delegate queue) when a reply to a permission request gives
  // no success result, so a screen waiting under an overlay learns that no answer will come.
  void severChangeModeratorControlFailed(Block block);
  // Runs (on the session channel's delegate queue) when DESCRIBE, SETUP or PLAY of reverse
  // casting is refused, unless an end of the session or the cast came since it began: the
  // reverse window opened on the grant and would otherwise stay black.
  void onGetReverseSetupFailed(Block block);

  // ---- handlers (the notifications and the heartbeat drive them; public for tests) ---------
  void rtspConnectState(const notify::Notification& note);
  // A state packet: echoed when it asks for it; acted on only when it carries this session's SSRC
  // (clamped to 32 bits, as the greeting sends it, or modulo 2^32, as a receiver may write it).
  void rtcpNotification(const notify::Notification& note);
  void handleHeartbeatReply(const Bytes& data);

  // The kind (ModeratorControlType) the current grant was given for; 0 for none.
  int64_t grantedControlKind() const { return grantedKind_.load(); }
  bool optionOnGetRespons() const { return optionOnGetRespons_.load(); }

  // The 4-byte greeting of the RTCP, control and live channels: the SSRC, most significant first.
  static Bytes sideChannelGreeting(const NetServiceInfo& info);

 private:
  // The block properties, each copied out under the lock before it runs.
  struct Blocks {
    ResultBlock RTSP_connect_Block;
    Block RTSP_disConnect_Block;
    Block RTSP_beginCast_Block;
    BoolBlock RTSP_readyToCast_Block;
    Block RTSP_pauseCast_Block;
    Block RTSP_resumeCast_Block;
    CastLinesBlock RTSP_castLines_Block;
    Block RTSP_toReverse_Block;
    DataBlock RTSP_onGetReverseData_Block;
    BoolBlock RTSP_ReverseData_Block;
    Block RTSP_endAction_Block;
    Block RTSP_moderatorControl_Block;
    BoolBlock RTCP_fullScreen_Block;
    BoolBlock RTCP_voice_Block;
    DataBlock Control_Block;
    Block ModeratorControlReady_BLock;
    Block ModeratorControlFailed_Block;
    Block RTSP_reverseFailed_Block;
  };
  template <class T>
  T get(T Blocks::*field) const {
    std::lock_guard<std::mutex> lock(blocksMutex_);
    return blocks_.*field;
  }
  template <class T>
  void set(T Blocks::*field, T value) {
    std::lock_guard<std::mutex> lock(blocksMutex_);
    blocks_.*field = std::move(value);
  }
  void runReady();

  void observe();
  void request(int64_t type, ResultBlock completion);
  void connectRTCP();
  void connectActive();
  void connectRecordSockect();
  void connectControlSocket();
  void connectLiveSocket();
  void beginCast();
  void beginReverse();
  void beginReverseReady();
  void endAction();
  void disConnectRTSP();
  // The session is gone (given up or cancelled while reconnecting): its screens end with it.
  void endLostSession();
  void pushedModeratorControl(const Bytes& data);
  // The permission step for `kind`; true when it counted as granted at once (no request).
  // `completion` runs after a request, with its result.
  bool permissionStep(int64_t kind, ResultBlock completion);
  // Forgets every grant (moderator fields and the granted kind).
  void resetModeratorControl();
  void grant(int64_t kind);

  NetServiceInfo& info_;
  SessionLinks links_;
  notify::NotificationCenter& center_;
  notify::ObserverToken rtcpToken_;
  notify::ObserverToken stateToken_;

  mutable std::mutex blocksMutex_;
  Blocks blocks_;

  // Counts the ends of sessions and of casts. A set-up whose PLAY reply is handled after such an
  // end (the receiver's status 0 racing with it on another queue, or the user giving the cast up)
  // must not bring the status or the side channels back: it starts them only while no end came
  // since it began, under endMutex_, so an end either comes first or stops what it started.
  std::mutex endMutex_;
  uint64_t ends_ = 0;
  // A cast's set-up began when the ends counted setUpEnds_ and has not failed (under endMutex_).
  bool setUpUnderWay_ = false;
  uint64_t setUpEnds_ = 0;
  void setUpBegins();
  void setUpFailed();
  uint64_t endsSoFar();
  // Runs `f` under endMutex_ if no end came since `ends`; false when one did.
  bool whileSessionLasts(uint64_t ends, const std::function<void()>& f);

  // The receiver's pushed messages: a flood of them is a few lines.
  log::Throttle pushedLog_{std::chrono::seconds(10), {}, 4};
  std::atomic<bool> optionOnGetRespons_{false};
  std::atomic<int64_t> grantedKind_{0};
};

}  // namespace pivra
