#pragma once
// What the four side channels (RTCP, media, control, live) share: one manager shape driven by
// a table of per-channel settings. Each channel connects, greets (all but media), reads,
// writes and reconnects on a timer of its own whose ticks look at the session state; the
// table says how each one differs.
//
// Beyond the table every channel keeps three rules:
// - stop() keeps the channel from reconnecting until the next startConnectWithHostPortSuccess,
//   so a timer left over from one receiver never connects to it once the next one is chosen;
//   a start towards a new host or port restarts a socket that is still busy elsewhere.
// - On a greeted channel nothing but the greeting reaches the wire until the greeting went out
//   on that connection: other writes made while connecting or before the greeting are held and
//   follow it in order.
// - A receiver that reads nothing cannot make a channel hold its writes without bound (all but
//   media, whose writes are the cast's own and time out): past kSocketBacklogBytes in the
//   socket's queue, writes wait here, where an echo or a state packet replaces the one of its
//   kind not yet sent and a pointer move replaces a move at the queue's tail only (a press or
//   a release behind a move keeps it: PointerInputQueue.h), and past kMaxWaitingBytes the
//   oldest droppable writes (echoes, moves) go, then the oldest of the rest. Drops are logged
//   once per burst.
// - TCP keeps no write of the receiver's apart: a read may end inside a frame. On a channel
//   with frames the bytes of a frame a read leaves incomplete wait for the next read of the
//   same connection, so every frame is handled whole and in order whatever the read sizes;
//   they are forgotten when the connection ends or a new one starts.
//
// Socket callbacks run on the channel's serial delegate queue (the main queue for media), the
// timer ticks on the timer's own serial queue and every attempt on the main queue. Shared
// fields are single whole accesses (atomics or a short lock); no lock is held across a block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Socket/SocketServeBase.h"
#include "Socket/SocketServeProtocol.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "protocol/NetServiceInfo.h"
#include "stream/TarvexSocket.h"

namespace pivra {

inline constexpr const char* kRTCPInformation = "kRTCPInformation";
inline constexpr const char* kTCPDeConnected = "TCPDeConnected";
// Posted by the session channel when three heartbeats went unanswered; side channels close.
inline constexpr const char* kSideChannelSessionLost = "kRTSPReconnect";

enum class SideChannelKind { Rtcp, Media, Control, Live };

struct SideChannelPolicy {
  SideChannelKind kind = SideChannelKind::Rtcp;
  std::string delegateQueueLabel;
  bool delegateOnMainQueue = false;
  // Unset: the socket's default (YES).
  std::optional<bool> autoDisconnectOnClosedReadStream;
  // RTCP: a connect while connecting or connected starts over; the others ignore it.
  bool restartWhenBusy = false;
  // The 4-byte SSRC goes first on every connection.
  bool greeted = true;
  // Seconds; negative for none.
  double writeTimeout = -1;
  // Connect callback: queue the read before the connect block runs (else after).
  bool readBeforeConnectBlock = true;
  // Media: one read per connection, discarded, none queued after it.
  bool readOnce = false;
  // Frame size of the channel's messages (0: none): reads are joined into frames.
  size_t frameSize = 0;
  // Writes beyond the socket's backlog wait in the manager, bounded (see the header's rules).
  bool boundedWrites = true;
  // Live: an ended connection or a failed attempt is not retried (only a connect call that
  // cannot start is).
  bool reconnectAfterDisconnect = true;

  // Reconnect timer.
  std::string timerLabel;
  dispatch::Duration firstTick{};
  dispatch::Duration interval{};
  std::function<bool(const NetServiceInfo&)> mayReconnect;

  // Log lines (a value follows the first three).
  std::string logConnecting;
  std::string logConnectError;
  std::string logDisconnected;
  std::string logConnected;
  std::string logReconnect;
};

// The settings of each channel.
const SideChannelPolicy& sideChannelPolicy(SideChannelKind kind);

// The greeting: the SSRC read as a 32-bit integer (clamped), most significant byte first.
SocketData sideChannelGreeting(const NetServiceInfo& info);

// Joins the reads of one connection into fixed-size frames: a frame a read leaves incomplete
// is kept and finished by the next read. Not thread-safe: one reader at a time.
class SideChannelFrameJoiner {
 public:
  explicit SideChannelFrameJoiner(size_t frameSize) : frameSize_(frameSize) {}
  // Visits, in order, every frame that `read` completes (in place where it lies whole in the
  // read, so a read of megabytes is not copied frame by frame); keeps the rest.
  void join(const uint8_t* read, size_t size, const std::function<void(const uint8_t* frame, size_t size)>& visit);
  // Forgets an incomplete frame (a connection ended or a new one began).
  void reset() { partial_.clear(); }
  // Bytes of an incomplete frame held.
  size_t held() const { return partial_.size(); }

 private:
  const size_t frameSize_;
  SocketData partial_;
};

class SideChannelServeManager : public SocketServeBase,
                                public SocketServeProtocol,
                                public stream::TarvexSocketDelegate,
                                public std::enable_shared_from_this<SideChannelServeManager> {
 public:
  static constexpr double kConnectTimeout = 5.0;
  // Bytes in the socket's own queue beyond which writes wait in the manager.
  static constexpr uint64_t kSocketBacklogBytes = 64 * 1024;
  // Bytes of the writes waiting in the manager (also before the greeting) at most.
  static constexpr size_t kMaxWaitingBytes = 64 * 1024;

  ~SideChannelServeManager() override;

  const SideChannelPolicy& policy() const { return policy_; }
  NetServiceInfo& netServiceInfo() const { return info_; }

  // ---- SocketServeProtocol -----------------------------------------------------------------
  // Keeps block, host and port, ends any reconnect timer and any stop, and connects. A socket
  // still busy with another host or port is closed first.
  void startConnectWithHostPortSuccess(const std::string& host, int64_t port, SocketConnectBlock success) override;
  void writeToTCPWithData(const SocketData& data) override;
  bool isDisConnect() override;
  void disconnect() override;
  // Cancels the reconnect timer and closes the socket; no reconnection until the next start.
  void stop() override;

  // ---- the channel's own operations ------------------------------------------------------
  void connectWithHostPort(const std::string& host, int64_t port);
  // Starts the reconnect timer unless one exists (or the channel is stopped).
  void reConnect();
  // One reconnect attempt, on the main queue.
  void fcConnectTimerStart();

  std::string ip() const;
  int64_t port() const { return port_.load(); }
  SocketConnectBlock portSuccessBlock() const;
  void setPortSuccessBlock(SocketConnectBlock block);
  bool isStopped() const { return stopped_.load(); }
  // Writes waiting in the manager now (beyond the socket's backlog, or before the greeting).
  size_t waitingWrites() const;

  // ---- TarvexSocketDelegate --------------------------------------------------------------
  void socketDidConnectToHostPort(const stream::TarvexSocketPtr& sock, const std::string& host, uint16_t port) override;
  void socketDidReadDataWithTag(const stream::TarvexSocketPtr& sock, const stream::Data& data, int64_t tag) override;
  void socketDidWriteDataWithTag(const stream::TarvexSocketPtr& sock, int64_t tag) override;
  void socketDidDisconnectWithError(const stream::TarvexSocketPtr& sock, const stream::SocketError* err) override;

 protected:
  SideChannelServeManager(const SideChannelPolicy& policy, NetServiceInfo& info);
  // Makes the socket and observes the session loss; called once right after construction.
  void setUp();

  enum class WriteKind {
    Ordinary,  // kept, in order
    Greeting,  // the first write of a connection
    Echo,      // an answer the receiver asked for: worth sending once; droppable
    State,     // a whole state packet: the newest stands for those before it
    Move,      // a pointer move: the newest stands for a move at the queue's tail; droppable
  };
  // Writes with the channel's write time-out, through the greeting gate and the bound.
  void write(const SocketData& data, WriteKind kind);

  // Hooks, all on the delegate queue except willAttemptReconnect (main queue).
  virtual void willRunConnectBlock() {}
  virtual void didConnect() {}
  // Every read but the discarded one of media, as it came.
  virtual void didReadChunk(const SocketData& chunk) {}
  // From didReadChunk, on a channel with frames: visits each frame the read completes on this
  // connection, in order; an incomplete one waits for the next read.
  void forEachFrame(const SocketData& chunk, const std::function<void(const uint8_t* frame, size_t size)>& visit);
  virtual void didGoDown() {}
  virtual void willAttemptReconnect() {}

 private:
  enum class Link { Idle, Connecting, AwaitingGreeting, Open };

  struct Waiting {
    SocketData data;
    WriteKind kind;
  };
  void queueRead();
  // With mutex_ held: waits `data`, replacing or dropping as the rules say.
  void waitLocked(const SocketData& data, WriteKind kind);
  // With mutex_ held, on an open link: hands waiting writes to the socket while it has room.
  void flushLocked();
  void writeToSocket(const SocketData& data);
  void connectLocked(const std::string& host, int64_t port, bool restartElsewhere);
  void onTick(uint64_t generation);

  const SideChannelPolicy& policy_;
  NetServiceInfo& info_;
  dispatch::QueuePtr delegateQueue_;
  notify::ObserverToken sessionLostToken_;

  mutable std::mutex mutex_;  // ip, block, target and the gate below; one access at a time
  std::string ip_;
  SocketConnectBlock portSuccessBlock_;
  std::string targetHost_;  // of the attempt or connection in flight
  int64_t targetPort_ = 0;
  Link link_ = Link::Idle;
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
  log::Throttle dropLog_;
  uint64_t dropped_ = 0;  // since the last drop logged

  std::mutex connectMutex_;  // one connect call at a time
  std::atomic<int64_t> port_{0};
  std::atomic<bool> stopped_{false};
  // Moves on at every start and stop: a tick or attempt from before is dropped.
  std::atomic<uint64_t> generation_{0};
  // Attempts started whose disconnect has not been delivered; above one in a callback means
  // the callback belongs to a connection already replaced.
  std::atomic<int> pendingEnds_{0};
  // The current connection's incomplete frame; only on the delegate queue, where a
  // connection's reads come after its connect and before its disconnect.
  SideChannelFrameJoiner frames_;
};

// A channel whose greeting call hands over the handler of its reads (control, live).
class ReadHandlerSideChannelServeManager : public SideChannelServeManager {
 public:
  // The greeting: the block becomes the read handler, then the data is written.
  void sendMessageToServicePortSuccess(const SocketData& data, int64_t port, SocketDataBlock success) override;

  SocketDataBlock successBlock() const;
  void setSuccessBlock(SocketDataBlock block);

 protected:
  using SideChannelServeManager::SideChannelServeManager;

 private:
  mutable std::mutex blockMutex_;
  SocketDataBlock successBlock_;
};

}  // namespace pivra
