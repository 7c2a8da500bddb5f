#pragma once
// A scripted receiver for protocol tests: it listens on one loopback address on the session,
// RTCP, control and media/live ports, answers session requests per script, records every byte
// the application sends on every channel, and drops or resets channels on command.
//
// Threads: one listener thread per port and one thread per accepted connection (it reads,
// runs the channel's handler and does that connection's writes, in order). Every accessor is
// thread-safe; the wait helpers wait in real time with a time-out and never assert.
//
// Writes: every message is one write() of its own, and the next write of the same connection
// waits `writeGap` after it, so a reader that keeps up reads one message per read. Answers can
// also glue two messages into one write or cut one into pieces (SessionScript.h), as TCP does
// to a real receiver's. Delayed answers wait on top of that.
//
// See README.md beside this file for the reply texts and how later channels plug in.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "support/receiver/SessionScript.h"

namespace pivra::test::receiver {

enum class Channel { Session = 0, Rtcp = 1, Control = 2, Media = 3 };  // Media: media and live (PORT_TCP)
inline constexpr std::array<Channel, 4> kAllChannels{Channel::Session, Channel::Rtcp, Channel::Control, Channel::Media};
const char* channelName(Channel c);

using SteadyTime = std::chrono::steady_clock::time_point;

// One read from the application.
struct Chunk {
  int connection = 0;              // 1, 2, ... per channel, in accept order
  SteadyTime at;                   // real time of the read
  dispatch::TimePoint clockTime{};  // dispatch clock at the read (virtual under a ManualClock)
  Bytes bytes;
};

struct ConnectionEvent {
  enum Kind { Accepted, ClosedByApp, ClosedByReceiver, ResetByReceiver };
  Kind kind;
  int connection;
  SteadyTime at;
  dispatch::TimePoint clockTime{};
};

class ReceiverPeer;

// What a channel handler sees of one connection. Only valid inside the handler call.
class ConnectionContext {
 public:
  virtual ~ConnectionContext() = default;
  virtual Channel channel() const = 0;
  virtual int id() const = 0;
  // Every byte read on this connection so far (the current chunk included).
  virtual const Bytes& received() const = 0;
  // Queues one write (after `delay`, behind earlier writes and their gap).
  virtual void send(Bytes bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  void send(std::string_view text, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    send(Bytes(text.begin(), text.end()), delay);
  }
  // Queues one write that waits `gap` after the write before it, in place of the write gap.
  virtual void sendAfterGap(Bytes bytes, std::chrono::milliseconds gap) = 0;
  // Queues one write whose bytes `make` gives when it goes out.
  virtual void sendMade(std::function<Bytes()> make, std::chrono::milliseconds delay) = 0;
  // Queues a close (FIN) or a reset (RST) behind the queued writes.
  virtual void close(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  virtual void reset(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  virtual ReceiverPeer& peer() = 0;
};

// The receiver's side of one channel. Called on the connection's own thread, so calls for one
// connection come one at a time and in order. The default records only (the peer records
// every chunk itself before the handler runs).
//
// Extension points for later channels: an RTCP handler (14-byte state packets after the
// 4-byte greeting, with echo of packets whose byte 4 is 1), a control handler (8-byte
// pointer messages out, 8-byte input messages in) and a media handler (16-byte framed
// packets in; framed H.264 out on the live channel) each implement this interface and are
// installed with ReceiverPeer::setChannelHandler().
class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  virtual void onConnect(ConnectionContext&) {}
  virtual void onData(ConnectionContext&, const Bytes& chunk) {}
  virtual void onClose(ConnectionContext&) {}
};

struct ReceiverOptions {
  std::string address;  // empty: allocateLoopbackAddress()
  // The system's fixed ports; 0 takes an ephemeral port (read it back with port()).
  uint16_t sessionPort = 3056;
  uint16_t rtcpPort = 38769;
  uint16_t controlPort = 38767;
  uint16_t mediaPort = 8899;
  // Whether each channel listens from the start (Session, Rtcp, Control, Media).
  std::array<bool, 4> listen{true, true, true, true};
  std::chrono::milliseconds writeGap{25};
  // Whether the bytes of each channel are kept (chunks(), bytes(), received()); a long run
  // turns it off for the media stream and reads it in its handler instead.
  std::array<bool, 4> keep{true, true, true, true};
};

class ReceiverPeer {
 public:
  explicit ReceiverPeer(ReceiverOptions options = {});
  ~ReceiverPeer();  // closes every connection and listener, joins every thread
  ReceiverPeer(const ReceiverPeer&) = delete;
  ReceiverPeer& operator=(const ReceiverPeer&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port(Channel c) const;

  // ---- the session script (see SessionScript.h) --------------------------------------------
  // The next request of `method` takes this answer (answers queue up per method).
  void answerNext(const std::string& method, Answer answer);
  // The answer for `method` once its queue is empty (default: Answer::success()).
  void answerAlways(const std::string& method, Answer answer);
  // Back to success for every method, queues emptied.
  void resetAnswers();
  ReceiverState state() const;
  void setState(ReceiverState s);
  void updateState(const std::function<void(ReceiverState&)>& change);

  // ---- pushing (one write on the newest open connection of the channel) --------------------
  bool push(Channel c, Bytes bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  bool push(Channel c, std::string_view text, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The receiver's MODERATOR_CONTROL message (an invitation, or a withdrawal with status 1).
  bool pushModeratorControl(int64_t controltype, int64_t controlstatus = 0);

  // ---- channel control ---------------------------------------------------------------------
  // Closes (FIN) / resets (SO_LINGER 0) every open connection of the channel now, ahead of
  // any queued write.
  void drop(Channel c);
  void reset(Channel c);
  // Closes the listener: later connects to the port are refused. startListening() binds the
  // same port again.
  void stopListening(Channel c);
  void startListening(Channel c);
  bool isListening(Channel c) const;

  void setChannelHandler(Channel c, std::shared_ptr<ChannelHandler> handler);

  // ---- what the application sent -------------------------------------------------------------
  std::vector<Chunk> chunks(Channel c) const;
  // Every byte of the channel in order; connection 0: of all connections, else of that one.
  Bytes bytes(Channel c, int connection = 0) const;
  std::vector<ConnectionEvent> events(Channel c) const;
  int connectionCount(Channel c) const;      // accepted so far
  int openConnectionCount(Channel c) const;  // not yet closed by either side
  int newestConnection(Channel c) const;     // 0 when none was accepted

  // Session requests in arrival order (all connections), or of one method / one connection.
  std::vector<SessionRequest> requests() const;
  std::vector<SessionRequest> requests(std::string_view method) const;
  std::vector<SessionRequest> requestsOn(int connection) const;
  // The methods of the requests on one session connection, in order.
  std::vector<std::string> methodsOn(int connection) const;

  // ---- waiting (real time) ---------------------------------------------------------------
  // Rechecks `pred` after every change the peer records; true when it held before `timeout`.
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  bool waitForRequests(std::string_view method, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  bool waitForBytes(Channel c, size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  bool waitForConnections(Channel c, int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  // Until connection `connection` of the channel is closed (by either side).
  bool waitForClosed(Channel c, int connection, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;

 private:
  class Connection;
  class SessionHandler;
  struct Listener;
  friend class SessionHandler;
  friend class Connection;

  void listenLoop(Channel c);
  void openListener(Channel c);
  void closeListener(Channel c);
  std::shared_ptr<Connection> newestOpen(Channel c) const;
  std::shared_ptr<ChannelHandler> handlerFor(Channel c) const;

  // Recording, called by connection threads.
  void recordChunk(Channel c, int connection, const Bytes& bytes);
  // `open`, when given, is cleared under the same lock (a connection's close).
  void recordEvent(Channel c, ConnectionEvent::Kind kind, int connection, std::atomic<bool>* open = nullptr);
  void recordRequest(SessionRequest r);
  void changed() const;
  // The answer for one request (queued, else standing, else success).
  Answer takeAnswer(const std::string& method);

  const std::string address_;
  const std::chrono::milliseconds writeGap_;
  const std::array<bool, 4> keep_;
  std::array<uint16_t, 4> ports_{};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable uint64_t generation_ = 0;
  std::array<std::vector<Chunk>, 4> chunks_;
  std::array<std::vector<ConnectionEvent>, 4> events_;
  std::array<int, 4> accepted_{};
  std::vector<SessionRequest> requests_;
  std::array<std::vector<std::shared_ptr<Connection>>, 4> connections_;
  std::array<std::shared_ptr<ChannelHandler>, 4> handlers_;
  std::map<std::string, std::vector<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  ReceiverState state_;

  std::array<std::unique_ptr<Listener>, 4> listeners_;
  mutable std::mutex listenerMutex_;
};

}  // namespace pivra::test::receiver
