#pragma once
// The session channel: the one TCP connection to the receiver's PORT_RTSP that carries the
// QRTSP/2.0 requests and replies.
//
// Every chunk read is one message, sorted in this order: one containing "Connection:ACTIVE"
// is a heartbeat reply (to the heartbeat handler), one beginning with "MODERATOR_CONTROL"
// and containing "sender" is the receiver's own message ("kRTSPConnectState" with the bytes),
// anything else goes to the reply block of the latest request (the reconnect one while
// reconnecting). Replies are not matched to requests by number.
//
// Heartbeat: ACTIVE at once, then every 5 s on "_activityQueue". Three in a row without a
// reply are a loss: "kRTSPReconnect", the socket is closed, and the heartbeat ticks reconnect
// (the loading overlay saying whom it reconnects to) while the session status is not 0: an attempt only while
// the socket is disconnected, six at most; the failure of the sixth gives up (the connect
// block gets false, then "kRTSPConnectState" 2, then "refreshDeviceList"). After a reconnect
// the session is brought back by its status: 1 OPTIONS; 2 and 4 OPTIONS, ANNOUNCE, SETUP,
// PLAY, then "kRTSPConnectState" 0; 3 "kRTSPConnectState" 0, then OPTIONS. The reconnect
// routing stays until the replayed OPTIONS (or PLAY) has its own reply, so a reply never runs
// the block of a request sent before the loss. An attempt belongs to the session it began in:
// once stop() or a new session came in between it is dropped, and a connection it still makes
// is closed, as is a reconnection that comes back after the session status went to 0.
//
// Socket callbacks, reply blocks and the notifications other than "kRTSPReconnect" run on the
// channel's serial delegate queue, so the chunks of a connection are handled once and in order.
// Logged reply texts never carry a password line's value.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Socket/RTSPSocketServeManager/SessionChannel.h"
#include "Socket/SocketServeBase.h"
#include "Socket/SocketServeProtocol.h"
#include "protocol/NetServiceInfo.h"
#include "stream/TarvexSocket.h"

namespace pivra {

inline constexpr const char* kRTSPReconnect = "kRTSPReconnect";
inline constexpr const char* kRTSPConnectState = "kRTSPConnectState";
inline constexpr const char* kRefreshDeviceList = "refreshDeviceList";

class RTSPSocketServeManager final : public SocketServeBase,
                                     public SocketServeProtocol,
                                     public SessionChannel,
                                     public stream::TarvexSocketDelegate,
                                     public std::enable_shared_from_this<RTSPSocketServeManager> {
 public:
  // Heartbeat interval, connect time-out, attempts per loss.
  static constexpr dispatch::Duration kActiveInterval = std::chrono::seconds(5);
  static constexpr double kConnectTimeout = 5.0;
  static constexpr int32_t kMaxReconnectAttempts = 6;

  // The one manager of the process, made on the first call (thread-safe) and never
  // destroyed; it is the channel the request dispatcher sends on from then on. Start-up calls
  // it once before the first request.
  static const std::shared_ptr<RTSPSocketServeManager>& sharedInstance();
  // A manager of its own on `info` (tests); installAsSessionChannel() makes the dispatcher
  // use it.
  static std::shared_ptr<RTSPSocketServeManager> create(NetServiceInfo& info);
  void installAsSessionChannel();

  ~RTSPSocketServeManager() override;

  // ---- SocketServeProtocol and SessionChannel ----------------------------------------------
  // Keeps the block as the connect block, the host as `ip` and serviceIP, and connects to
  // PORT_RTSP (the port argument is not used). Starts a new session: the reconnect state and
  // the heartbeat count start from zero.
  void startConnectWithHostPortSuccess(const std::string& host, int64_t port, SessionConnectBlock success) override;
  // The block becomes the current reply block (the reconnect one while reconnecting); then
  // the bytes are written. The port is not used.
  void sendMessageToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) override;
  // Writes a heartbeat; no reply block changes.
  void sendActiveToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) override;
  void writeToTCPWithData(const SocketData& data) override;
  bool isDisConnect() override;
  void disconnect() override;
  // Cancels the heartbeat, forgets the reconnect state and closes the socket.
  void stop() override;

  // ---- the channel's own operations ------------------------------------------------------
  // Logs, closes a connected or connecting socket first, then connects with a 5 s time-out.
  void connectWithHostPort(const std::string& host, int32_t port);
  // Starts the heartbeat unless it runs already.
  void starSendActive();
  // The heartbeat reply handler (every chunk containing "Connection:ACTIVE").
  void activeInfo(SessionReplyBlock block);
  // One heartbeat tick.
  void sendActive();
  // One reconnect attempt (on the main queue).
  void fcConnectTimerStart();
  // The replay of a cast after a reconnect (the flag is always false).
  void screenReconnect(bool flag);

  // What runs when the user cancels the reconnect overlay: the session manager installs its
  // disconnect there. Until then the channel stops itself.
  void setLoadingCancelledBlock(std::function<void()> block);

  // ---- state (for the session manager and tests) -----------------------------------------
  std::string ip() const;
  int64_t port() const { return port_.load(); }
  int64_t activityCount() const { return activityCount_.load(); }
  bool is_reConnecting() const { return is_reConnecting_.load(); }
  NetServiceInfo& netServiceInfo() const { return info_; }
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }

  // ---- TarvexSocketDelegate --------------------------------------------------------------
  void socketDidConnectToHostPort(const stream::TarvexSocketPtr& sock, const std::string& host, uint16_t port) override;
  void socketDidReadDataWithTag(const stream::TarvexSocketPtr& sock, const stream::Data& data, int64_t tag) override;
  void socketDidWriteDataWithTag(const stream::TarvexSocketPtr& sock, int64_t tag) override;
  void socketDidDisconnectWithError(const stream::TarvexSocketPtr& sock, const stream::SocketError* err) override;

 private:
  struct Token {};

 public:
  RTSPSocketServeManager(Token, NetServiceInfo& info);

 private:
  void write(const SessionData& data);
  void queueRead();
  // The connect and the attempt on behalf of `session` (what session_ was when it began).
  void connectWithHostPort(const std::string& host, int32_t port, uint64_t session);
  void fcConnectTimerStart(uint64_t session);
  // What the reconnect overlay says: whom it reconnects to (the receiver's name, else address).
  std::string reconnectingText() const;
  // The reconnect attempts are over when the sixth has failed.
  void giveUpIfDone();
  // OPTIONS after a reconnect: its reply is stored and ends the reconnection, nothing else.
  void replayOptions();
  void request(int64_t type, std::function<void(int64_t)> block);

  SessionConnectBlock portSuccessBlock() const;

  NetServiceInfo& info_;
  const dispatch::QueuePtr delegateQueue_;

  mutable std::mutex mutex_;  // guards the texts, blocks and queue below, one access at a time
  std::string ip_;
  SessionReplyBlock successBlock_;
  SessionReplyBlock reconnectSuccessBlock_;
  SessionConnectBlock portSuccessBlock_;
  SessionReplyBlock infoDataBlock_;
  std::function<void()> loadingCancelledBlock_;
  dispatch::QueuePtr screenReconnectQueue_;

  std::atomic<int64_t> port_{0};
  std::atomic<int64_t> activityCount_{0};
  std::atomic<bool> is_reConnecting_{false};
  // Moves on at every new session and at stop: an attempt queued before either is dropped.
  std::atomic<uint64_t> session_{0};

  // One per connect started, in order. The socket ends each connection with one callback, so
  // each end takes the oldest record and is judged by what held when its connect began (and
  // reports to that session's block), not by what holds when the callback comes.
  struct Attempt {
    SessionConnectBlock block;  // the connect block of its session
    uint64_t session = 0;
    bool reconnect = false;  // an attempt of a reconnection
    bool connected = false;
    bool replaced = false;  // closed to make way for a new connect: its end reports nothing
  };
  std::deque<Attempt> attempts_;  // under mutex_
};

// The name this channel's manager has elsewhere in the system.
using SocketServeManager = RTSPSocketServeManager;

}  // namespace pivra
