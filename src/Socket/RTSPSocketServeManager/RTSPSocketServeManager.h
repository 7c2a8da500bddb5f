#pragma once
// The session channel: the one TCP connection to the receiver's PORT_RTSP that carries the
// QRTSP/2.0 requests and replies.
//
// The bytes of a connection are cut into whole messages (SessionMessageReader: a message runs
// from its start line to the next, or to a pause of kReadPause after a line end), and each is
// routed on its own, in order, by SessionReplyRouter: one containing "Connection:ACTIVE" is a
// heartbeat reply (to the heartbeat handler), one beginning with "MODERATOR_CONTROL" and
// containing "sender" is the receiver's own message ("kRTSPConnectState" with the bytes),
// anything else is a reply to the current request (the latest sent during the reconnection
// while reconnecting); its "Cseq" only tells a reply to an earlier request still waiting, or a
// late one to a request since replaced. A message too large for the reader is lost: the request
// it answered fails at once.
//
// Every request whose reply is due has kReplyTimeout to get it; else its time-out block runs
// (the caller's failure) and no reply reaches it afterwards. stop() and a new session forget
// every pending request without calling it.
//
// Heartbeat: ACTIVE at once, then every 5 s on "_activityQueue". Three in a row without a reply
// are a loss: "kRTSPReconnect", the socket is closed, and the heartbeat ticks reconnect (the
// loading overlay saying whom it reconnects to) while the session status is not 0: an attempt
// only while the socket is disconnected, six at most; the failure of the sixth gives up (the
// connect block gets false, then "kRTSPConnectState" 2, then "refreshDeviceList"). After a
// reconnect the session is brought back by its status: 1 OPTIONS; 2 and 4 OPTIONS, ANNOUNCE,
// SETUP, PLAY, then "kRTSPConnectState" 0; 3 "kRTSPConnectState" 0, then OPTIONS. An attempt
// has succeeded only when that replay has its last reply: a replayed request left unanswered
// (its time-out closes the connection) or a connection that ends before the replay is done is
// a failed attempt. The reconnect routing, the overlay and the attempt count stay until then.
// The first connect of a session leaves the home window's overlay to the OPTIONS reply. An attempt belongs to
// the session it began in: once stop() or a new session came in between it is dropped, and a
// connection it still makes is closed, as is a reconnection that comes back after the session
// status went to 0.
//
// Socket callbacks, reply blocks, time-outs and the notifications other than "kRTSPReconnect"
// run on the channel's serial delegate queue, so the messages of a connection are handled once
// and in order. Logged reply texts never carry a password line's value.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Socket/RTSPSocketServeManager/SessionChannel.h"
#include "Socket/RTSPSocketServeManager/SessionMessageReader.h"
#include "Socket/RTSPSocketServeManager/SessionReplyRouter.h"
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
  // How long a request waits for its reply: the heartbeat's loss window.
  static constexpr dispatch::Duration kReplyTimeout = SessionReplyRouter::kReplyTimeout;
  // How long the stream must pause after a line end for a held message to be whole. A reply
  // written at once arrives within it; it is real time (the network's pace), whatever clock
  // the session's timers run on.
  static constexpr dispatch::Duration kReadPause = std::chrono::milliseconds(50);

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
  // A request with the number its text carries and no time-out (see sendRequestToService).
  void sendMessageToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) override;
  // The request becomes the latest (the latest of the reconnection while reconnecting), its
  // time-out starts, then the bytes are written. The port is not used.
  void sendRequestToService(const SessionData& data, int64_t port, int64_t cseq, SessionReplyBlock success,
                            SessionTimeoutBlock timedOut) override;
  // Writes a heartbeat; no reply block changes.
  void sendActiveToServicePortSuccess(const SessionData& data, int64_t port, SessionReplyBlock success) override;
  void writeToTCPWithData(const SocketData& data) override;
  bool isDisConnect() override;
  void disconnect() override;
  // Cancels the heartbeat, forgets the reconnect state and the pending requests, and closes
  // the socket.
  void stop() override;

  // ---- the channel's own operations ------------------------------------------------------
  // Logs, closes a connected or connecting socket first, then connects with a 5 s time-out.
  void connectWithHostPort(const std::string& host, int32_t port);
  // Starts the heartbeat unless it runs already.
  void starSendActive();
  // The heartbeat reply handler (every message containing "Connection:ACTIVE").
  void activeInfo(SessionReplyBlock block);
  // One heartbeat tick.
  void sendActive();
  // One reconnect attempt (on the main queue).
  void fcConnectTimerStart();
  // The replay of a cast after a reconnect (the flag is always false).
  void screenReconnect(bool flag);
  // The stream paused (kReadPause without a read): a message held up to a line end is handled.
  // The channel's own timer calls it; tests and the fuzz harness may too.
  void readPaused();

  // What runs when the user cancels the reconnect overlay: the session manager installs its
  // disconnect there. Until then the channel stops itself.
  void setLoadingCancelledBlock(std::function<void()> block);

  // ---- state (for the session manager and tests) -----------------------------------------
  std::string ip() const;
  int64_t port() const { return port_.load(); }
  int64_t activityCount() const { return activityCount_.load(); }
  // Requests still waiting for a reply, or the latest one (which may get another).
  size_t pendingRequestCount() const;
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
  // `attemptNumber`: which attempt of the reconnection it is (0: none).
  void connectWithHostPort(const std::string& host, int32_t port, uint64_t session, int32_t attemptNumber);
  void fcConnectTimerStart(uint64_t session, int32_t attemptNumber);
  // What the reconnect overlay says: whom it reconnects to (the receiver's name, else address).
  std::string reconnectingText() const;
  // The reconnect attempts are over when the connection of the sixth has ended (or it failed).
  void giveUpIfDone(int32_t attemptNumber);
  // OPTIONS after a reconnect: its reply is stored and ends the reconnection, nothing else.
  void replayOptions();
  // The replay on `connection` brought the session back: the reconnection is over.
  void replayDone(uint64_t connection);
  // Whether the replay begun on `connection` goes on (its connection is still the one up).
  bool replayLasts(uint64_t connection) const;
  void request(int64_t type, std::function<void(int64_t)> block);

  // What a request handed to the channel runs.
  struct Handlers {
    SessionReplyBlock block;
    SessionTimeoutBlock timedOut;  // null: no reply is due
    SessionReplyRouter::Routing routing = SessionReplyRouter::Routing::Session;
    std::optional<int64_t> cseq;
    uint64_t connection = 0;  // the connection it was written on
  };
  SessionReplyRouter::Routing routing() const;
  // One whole message read (or what the reader kept of one too large for it).
  void handleMessage(const SessionMessageReader::Message& message);
  void handleMessages(const std::vector<SessionMessageReader::Message>& messages);
  // Requests past their deadline fail.
  void deadlinePassed();
  void requestFailed(SessionReplyRouter::RequestId id, const Handlers& h);
  // Under mutex_: the deadline timer follows the router's next deadline; handlers of requests
  // that can get nothing more go.
  void routerChanged();
  void forgetRequests();

  SessionConnectBlock portSuccessBlock() const;

  NetServiceInfo& info_;
  const dispatch::QueuePtr delegateQueue_;

  mutable std::mutex mutex_;  // guards the texts, blocks and routing below, one access at a time
  std::string ip_;
  SessionReplyRouter router_;
  std::map<SessionReplyRouter::RequestId, Handlers> handlers_;
  dispatch::TimerPtr deadlineTimer_;  // the router's next deadline, on the dispatch clock
  SessionConnectBlock portSuccessBlock_;
  SessionReplyBlock infoDataBlock_;
  std::function<void()> loadingCancelledBlock_;
  dispatch::QueuePtr screenReconnectQueue_;

  std::atomic<int64_t> port_{0};
  std::atomic<int64_t> activityCount_{0};
  std::atomic<bool> is_reConnecting_{false};
  // Moves on at every new session and at stop: an attempt queued before either is dropped.
  std::atomic<uint64_t> session_{0};
  // Moves on at every connect: a replay belongs to the connection it began on.
  std::atomic<uint64_t> connection_{0};
  SessionMessageReader reader_;       // on the delegate queue only
  dispatch::TimerPtr readPauseTimer_;  // on the steady clock and the delegate queue

  // One per connect started, in order. The socket ends each connection with one callback, so
  // each end takes the oldest record and is judged by what held when its connect began (and
  // reports to that session's block), not by what holds when the callback comes.
  struct Attempt {
    SessionConnectBlock block;  // the connect block of its session
    uint64_t session = 0;
    bool reconnect = false;  // an attempt of a reconnection
    bool connected = false;
    bool replaced = false;  // closed to make way for a new connect: its end reports nothing
    int32_t number = 0;     // its number among the reconnection's attempts (0: none)
  };
  std::deque<Attempt> attempts_;  // under mutex_
};

// The name this channel's manager has elsewhere in the system.
using SocketServeManager = RTSPSocketServeManager;

}  // namespace pivra
