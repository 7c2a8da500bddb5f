#pragma once
// The asynchronous TCP client socket under every channel to the receiver.
//
// All state lives on a private serial queue. Connecting, reading and writing are queued and
// every outcome reaches the delegate as a call posted onto the delegate queue; the socket never
// waits for its delegate. Operations that return a value run synchronously on the socket queue
// (inline when already there), so they must not be called from a queue the socket queue waits
// on; calling them from a delegate callback is safe.
//
// The delegate queue given is used as is when it is serial (the main queue included); a
// concurrent queue is replaced by a serial queue of the socket's own, so that one connection's
// callbacks always arrive one at a time and in order.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "stream/SendBufferLevel.h"
#include "stream/SendBufferSizing.h"
#include "stream/SettledSendBufferLevel.h"
#include "stream/SocketError.h"

namespace pivra::stream {

using Data = std::vector<uint8_t>;
using DataPtr = std::shared_ptr<const Data>;

class TarvexSocket;
using TarvexSocketPtr = std::shared_ptr<TarvexSocket>;

// Every method is optional (the defaults do nothing). Each call runs on the delegate queue and
// holds the delegate strongly while it runs.
class TarvexSocketDelegate {
 public:
  virtual ~TarvexSocketDelegate() = default;

  virtual void socketDidConnectToHostPort(const TarvexSocketPtr& sock, const std::string& host, uint16_t port) {}
  // `sock` is null when the socket is being destroyed; `err` is null for a requested close and
  // valid for the call only.
  virtual void socketDidDisconnectWithError(const TarvexSocketPtr& sock, const SocketError* err) {}
  virtual void socketDidReadDataWithTag(const TarvexSocketPtr& sock, const Data& data, int64_t tag) {}
  virtual void socketDidWriteDataWithTag(const TarvexSocketPtr& sock, int64_t tag) {}
  virtual void socketDidWritePartialDataOfLengthTag(const TarvexSocketPtr& sock, uint64_t partialLength, int64_t tag) {}
  // Seconds to add to the time-out of the current read (write); 0 or less lets it expire.
  // Asked only when the matching answers...Timeouts() is true; otherwise the answer is 0 at once.
  virtual double socketShouldTimeoutReadWithTagElapsedBytesDone(const TarvexSocketPtr& sock, int64_t tag,
                                                                double elapsed, uint64_t bytesDone) { return 0; }
  virtual double socketShouldTimeoutWriteWithTagElapsedBytesDone(const TarvexSocketPtr& sock, int64_t tag,
                                                                 double elapsed, uint64_t bytesDone) { return 0; }
  virtual bool answersReadTimeouts() const { return false; }
  virtual bool answersWriteTimeouts() const { return false; }
  // The peer ended its stream while half-duplex is allowed; the socket stays writable.
  virtual void socketDidCloseReadStream(const TarvexSocketPtr& sock) {}
};

class TarvexSocket : public std::enable_shared_from_this<TarvexSocket> {
  struct Token {};

 public:
  // While the last level posted is 5 and nothing is left to write, the level is measured this
  // often (otherwise only before writes). The capture waits for the level to come down, so a
  // long interval would leave a slow link idle.
  static constexpr dispatch::Duration kLevelWatchInterval = std::chrono::milliseconds(20);

  // The socket queue, when null, is a new serial queue labelled "TarvexSocket".
  static TarvexSocketPtr initWithDelegateDelegateQueueSocketQueue(std::weak_ptr<TarvexSocketDelegate> delegate,
                                                                  dispatch::QueuePtr delegateQueue,
                                                                  dispatch::QueuePtr socketQueue);
  static TarvexSocketPtr initWithDelegateDelegateQueue(std::weak_ptr<TarvexSocketDelegate> delegate,
                                                       dispatch::QueuePtr delegateQueue);

  TarvexSocket(Token, std::weak_ptr<TarvexSocketDelegate> delegate, dispatch::QueuePtr delegateQueue,
               dispatch::QueuePtr socketQueue);
  // Closes the socket (a started socket reports the disconnect with a null socket).
  ~TarvexSocket();
  TarvexSocket(const TarvexSocket&) = delete;
  TarvexSocket& operator=(const TarvexSocket&) = delete;

  // ---- configuration (setters asynchronous, getters synchronous) ----------------------------
  // YES (the default): the socket closes when the peer ends its stream. NO allows half-duplex.
  void setAutoDisconnectOnClosedReadStream(bool flag);
  bool autoDisconnectOnClosedReadStream();
  void setIPv4Enabled(bool flag);
  bool isIPv4Enabled();
  void setIPv6Enabled(bool flag);
  bool isIPv6Enabled();
  void setIPv4PreferredOverIPv6(bool flag);
  bool isIPv4PreferredOverIPv6();
  // Seconds before the second address family is tried (0.3 by default).
  void setAlternateAddressDelay(double seconds);
  double alternateAddressDelay();
  // Where the send-buffer readings come from (the kernel by default). For tests.
  void setSendBufferProbe(std::shared_ptr<SendBufferProbe> probe);
  // Sizes the send buffer of each connection from the rate its data leaves at (SO_SNDBUF, see
  // SendBufferSizing.h), from the next connection on; none (the default) leaves the size to
  // the kernel.
  void setSendBufferSizing(std::optional<SendBufferSizing> sizing);
  // Takes the levels posted of each connection over a window and holds them (see
  // SettledSendBufferLevel.h), from the next connection on; none (the default) posts the level
  // of each reading.
  void setSendBufferLevelSettling(std::optional<SendBufferLevelSettling> settling);

  // ---- connection --------------------------------------------------------------------------
  // An empty host stands for a null one. timeout: seconds, negative for none. True: the attempt
  // started and its outcome arrives as socketDidConnectToHostPort or socketDidDisconnectWithError.
  // False: a check failed, *error says which (when given) and no callback follows.
  bool connectToHostOnPortWithTimeoutError(const std::string& host, uint16_t port, double timeout,
                                           SocketError* error = nullptr);
  // Closes a started socket with no error; nothing on an idle socket. Closed on return.
  void disconnect();
  // True when not started (a connecting socket is not disconnected).
  bool isDisconnected();
  bool isConnected();
  // True while a write is queued or partly sent (synchronous, so a write queued before the
  // call counts). Lets a caller that is about to exit wait until its last request is out.
  bool hasPendingWrites();
  // Bytes of the writes queued (and the current one's rest) not yet handed to the kernel. Read
  // from any thread without waiting for the socket queue; a write just made counts at once.
  uint64_t queuedWriteBytes() const { return queuedWriteBytes_.load(); }
  // Peer of the IPv4 descriptor, else of the IPv6 one; empty and 0 when there is none.
  std::string connectedHost();
  uint16_t connectedPort();

  // ---- reading and writing -----------------------------------------------------------------
  // Queues a read of whatever data is available (timeout seconds, negative for none).
  void readDataWithTimeoutTag(double timeout, int64_t tag);
  // Queues a write of the whole data, held without copying. Empty data is ignored; `info` is
  // not used (callers name the calling operation with it). Dropped when the socket is not started.
  void writeDataWithTimeoutTagInfo(DataPtr data, double timeout, int64_t tag, std::string_view info = {});
  void writeDataWithTimeoutTagInfo(Data data, double timeout, int64_t tag, std::string_view info = {});

  // ---- address helpers ---------------------------------------------------------------------
  // Address records are the bytes of a sockaddr_in or sockaddr_in6. "localhost" and "loopback"
  // give 127.0.0.1 then ::1 without the resolver. On failure the result is empty and *error set.
  static std::vector<Data> lookupHostPortError(const std::string& host, uint16_t port, SocketError* error);
  static std::string hostFromAddress(const Data& address);  // numeric text, empty when unreadable
  static uint16_t portFromAddress(const Data& address);     // host order, 0 when unreadable
  static bool isIPv4Address(const Data& address);
  static bool isIPv6Address(const Data& address);

 private:
  struct ReadPacket;
  struct WritePacket;
  using ReadPacketPtr = std::shared_ptr<ReadPacket>;
  using WritePacketPtr = std::shared_ptr<WritePacket>;

  template <class F>
  void runAsync(F&& f);
  template <class F>
  auto runSync(F&& f);
  template <class F>
  void deliver(F&& f);

  bool preConnect(SocketError* error);
  void startConnectTimeout(double timeout);
  void endConnectTimeout();
  void doConnectTimeout();
  void lookupDidFail(int stateIndex, const SocketError& error);
  void lookupDidSucceed(int stateIndex, std::optional<Data> address4, std::optional<Data> address6);
  std::optional<SocketError> connectWithAddresses(const std::optional<Data>& address4,
                                                  const std::optional<Data>& address6);
  int createSocket(int family, std::optional<SocketError>& error);
  void connectSocket(int fd, const Data& address, int stateIndex);
  void connectWritable(int fd, int stateIndex);
  void connectOutcome(int fd, int stateIndex, int err);
  void closeSocket(int fd);
  void closeUnusedSocket(int usedFd);
  void didConnect(int stateIndex);
  bool setupSources();
  void closeWithError(std::optional<SocketError> error);
  int connectedFd() const;
  std::string peerHost(int fd) const;
  uint16_t peerPort(int fd) const;

  void suspendReadSource();
  void resumeReadSource();
  void suspendWriteSource();
  void resumeWriteSource();

  void maybeDequeueRead();
  void doReadData();
  void doReadEOF();
  void completeCurrentRead();
  void endCurrentRead();
  void setupReadTimer(double timeout);
  void doReadTimeout();
  void doReadTimeoutWithExtension(const ReadPacketPtr& packet, double extension);

  void maybeDequeueWrite();
  // Empties the write queue (the current write is ended apart).
  void dropQueuedWrites();
  void doWriteData();
  void completeCurrentWrite();
  void endCurrentWrite();
  void setupWriteTimer(double timeout);
  void doWriteTimeout();
  void doWriteTimeoutWithExtension(const WritePacketPtr& packet, double extension);

  void measureSendBufferLevel(int fd);
  void setSendBufferSize(int fd, int32_t size);
  void updateLevelWatch();
  void levelWatchTick();

  // Immutable after construction.
  const std::weak_ptr<TarvexSocketDelegate> delegate_;
  const dispatch::QueuePtr delegateQueue_;
  const dispatch::QueuePtr socketQueue_;

  // Everything below is touched on socketQueue_ only.
  uint32_t flags_ = 0;
  uint16_t config_ = 0;
  int socket4FD_ = -1;
  int socket6FD_ = -1;
  int stateIndex_ = 0;
  dispatch::TimerPtr connectTimer_;
  dispatch::IoSourcePtr connectSource4_;  // writability of a connect under way
  dispatch::IoSourcePtr connectSource6_;
  dispatch::IoSourcePtr readSource_;
  dispatch::IoSourcePtr writeSource_;
  dispatch::TimerPtr readTimer_;
  dispatch::TimerPtr writeTimer_;
  dispatch::TimerPtr levelTimer_;
  std::deque<ReadPacketPtr> readQueue_;
  std::deque<WritePacketPtr> writeQueue_;
  ReadPacketPtr currentRead_;
  WritePacketPtr currentWrite_;
  uint64_t socketFDBytesAvailable_ = 0;
  double alternateAddressDelay_ = 0.3;
  int lastPer_ = 0;  // send-buffer level last posted, 0 before the first
  std::shared_ptr<SendBufferProbe> probe_;
  std::optional<SendBufferSizing> sizing_;
  std::optional<SendBufferSizer> sizer_;  // of the current connection
  std::optional<SendBufferLevelSettling> settling_;
  std::optional<SettledSendBufferLevel> settled_;  // of the current connection
  uint64_t bytesWritten_ = 0;             // to the current connection's descriptor

  std::atomic<uint64_t> queuedWriteBytes_{0};
};

}  // namespace pivra::stream
