#include "stream/TarvexSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "stream/Writability.h"

namespace pivra::stream {

namespace {

// State bits (flags_).
constexpr uint32_t kStarted = 1u << 0;
constexpr uint32_t kConnected = 1u << 1;
constexpr uint32_t kReadsPaused = 1u << 2;
constexpr uint32_t kWritesPaused = 1u << 3;
constexpr uint32_t kCanAcceptBytes = 1u << 4;
constexpr uint32_t kReadSourceSuspended = 1u << 5;
constexpr uint32_t kWriteSourceSuspended = 1u << 6;
constexpr uint32_t kEndOfStreamRead = 1u << 7;
constexpr uint32_t kReadStreamClosed = 1u << 8;
constexpr uint32_t kDeallocating = 1u << 9;

// Configuration bits (config_); all clear by default.
constexpr uint16_t kIPv4Disabled = 1u << 0;
constexpr uint16_t kIPv6Disabled = 1u << 1;
constexpr uint16_t kPreferIPv6 = 1u << 2;
constexpr uint16_t kAllowHalfDuplex = 1u << 3;

// While the last level posted is 5 and nothing is queued, the level is measured this often.
constexpr auto kLevelWatchInterval = std::chrono::milliseconds(100);

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

SocketError badConfig(const char* text) { return SocketError::own(SocketErrorCode::BadConfig, text); }
SocketError otherError(const char* text) { return SocketError::own(SocketErrorCode::Other, text); }

Data loopback4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* p = reinterpret_cast<const uint8_t*>(&a);
  return Data(p, p + sizeof(a));
}

Data loopback6(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  const auto* p = reinterpret_cast<const uint8_t*>(&a);
  return Data(p, p + sizeof(a));
}

sa_family_t familyOf(const Data& address) {
  if (address.size() < sizeof(sa_family_t)) return AF_UNSPEC;
  sa_family_t f;
  std::memcpy(&f, address.data(), sizeof(f));
  return f;
}

}  // namespace

bool isWritableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  return (p.revents & POLLOUT) != 0;
}

struct TarvexSocket::ReadPacket {
  Data buffer;
  uint64_t bytesDone = 0;
  double timeout = -1;
  int64_t tag = 0;
};

struct TarvexSocket::WritePacket {
  DataPtr buffer;
  uint64_t bytesDone = 0;
  int64_t tag = 0;
  double timeout = -1;
};

// ---- queue helpers -----------------------------------------------------------------------

template <class F>
void TarvexSocket::runAsync(F&& f) {
  if (socketQueue_->isCurrent()) {
    f();
    return;
  }
  socketQueue_->async([self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
}

template <class F>
auto TarvexSocket::runSync(F&& f) {
  using R = decltype(f());
  if (socketQueue_->isCurrent()) return f();
  if constexpr (std::is_void_v<R>) {
    socketQueue_->sync([&] { f(); });
  } else {
    std::optional<R> result;
    socketQueue_->sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// Posts f(delegate) onto the delegate queue when there is a delegate and a queue; the delegate
// is held strongly until the call has run.
template <class F>
void TarvexSocket::deliver(F&& f) {
  if (!delegateQueue_) return;
  auto d = delegate_.lock();
  if (!d) return;
  delegateQueue_->async([d = std::move(d), f = std::forward<F>(f)]() mutable { f(*d); });
}

// ---- creation ----------------------------------------------------------------------------

TarvexSocketPtr TarvexSocket::initWithDelegateDelegateQueueSocketQueue(std::weak_ptr<TarvexSocketDelegate> delegate,
                                                                       dispatch::QueuePtr delegateQueue,
                                                                       dispatch::QueuePtr socketQueue) {
  return std::make_shared<TarvexSocket>(Token{}, std::move(delegate), std::move(delegateQueue), std::move(socketQueue));
}

TarvexSocketPtr TarvexSocket::initWithDelegateDelegateQueue(std::weak_ptr<TarvexSocketDelegate> delegate,
                                                            dispatch::QueuePtr delegateQueue) {
  return initWithDelegateDelegateQueueSocketQueue(std::move(delegate), std::move(delegateQueue), nullptr);
}

namespace {
// A concurrent delegate queue would let one connection's callbacks overtake each other.
dispatch::QueuePtr serialDelegateQueue(dispatch::QueuePtr q) {
  if (!q || q->isSerial()) return q;
  return dispatch::createSerialQueue("TarvexSocket.delegate");
}
}  // namespace

TarvexSocket::TarvexSocket(Token, std::weak_ptr<TarvexSocketDelegate> delegate, dispatch::QueuePtr delegateQueue,
                           dispatch::QueuePtr socketQueue)
    : delegate_(std::move(delegate)),
      delegateQueue_(serialDelegateQueue(std::move(delegateQueue))),
      socketQueue_(socketQueue ? std::move(socketQueue) : dispatch::createSerialQueue("TarvexSocket")),
      probe_(kernelSendBufferProbe()) {}

TarvexSocket::~TarvexSocket() {
  auto close = [this] {
    flags_ |= kDeallocating;
    closeWithError(std::nullopt);
  };
  if (socketQueue_->isCurrent()) {
    close();
  } else {
    socketQueue_->sync(close);
  }
}

// ---- configuration -----------------------------------------------------------------------

void TarvexSocket::setAutoDisconnectOnClosedReadStream(bool flag) {
  runAsync([this, flag] {
    if (flag) config_ &= ~kAllowHalfDuplex;
    else config_ |= kAllowHalfDuplex;
  });
}
bool TarvexSocket::autoDisconnectOnClosedReadStream() {
  return runSync([this] { return (config_ & kAllowHalfDuplex) == 0; });
}
void TarvexSocket::setIPv4Enabled(bool flag) {
  runAsync([this, flag] {
    if (flag) config_ &= ~kIPv4Disabled;
    else config_ |= kIPv4Disabled;
  });
}
bool TarvexSocket::isIPv4Enabled() {
  return runSync([this] { return (config_ & kIPv4Disabled) == 0; });
}
void TarvexSocket::setIPv6Enabled(bool flag) {
  runAsync([this, flag] {
    if (flag) config_ &= ~kIPv6Disabled;
    else config_ |= kIPv6Disabled;
  });
}
bool TarvexSocket::isIPv6Enabled() {
  return runSync([this] { return (config_ & kIPv6Disabled) == 0; });
}
void TarvexSocket::setIPv4PreferredOverIPv6(bool flag) {
  runAsync([this, flag] {
    if (flag) config_ &= ~kPreferIPv6;
    else config_ |= kPreferIPv6;
  });
}
bool TarvexSocket::isIPv4PreferredOverIPv6() {
  return runSync([this] { return (config_ & kPreferIPv6) == 0; });
}
void TarvexSocket::setAlternateAddressDelay(double s) {
  runAsync([this, s] { alternateAddressDelay_ = s; });
}
double TarvexSocket::alternateAddressDelay() {
  return runSync([this] { return alternateAddressDelay_; });
}
void TarvexSocket::setSendBufferProbe(std::shared_ptr<SendBufferProbe> probe) {
  runAsync([this, probe = std::move(probe)]() mutable { probe_ = probe ? std::move(probe) : kernelSendBufferProbe(); });
}

// ---- connecting --------------------------------------------------------------------------

bool TarvexSocket::connectToHostOnPortWithTimeoutError(const std::string& host, uint16_t port, double timeout,
                                                       SocketError* error) {
  std::optional<SocketError> err;
  auto self = shared_from_this();
  const bool ok = runSync([&]() -> bool {
    if (host.empty()) {
      err = SocketError::own(SocketErrorCode::BadParam,
                             "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string.");
      return false;
    }
    SocketError pre;
    if (!preConnect(&pre)) {
      err = pre;
      return false;
    }
    flags_ |= kStarted;

    const int index = stateIndex_;
    std::weak_ptr<TarvexSocket> weak = self;
    dispatch::globalQueue()->async([weak, host, port, index] {
      SocketError lookupError;
      auto addresses = lookupHostPortError(host, port, &lookupError);
      auto s = weak.lock();
      if (!s) return;
      if (addresses.empty()) {
        s->socketQueue_->async([s, index, lookupError] { s->lookupDidFail(index, lookupError); });
        return;
      }
      std::optional<Data> a4, a6;
      for (auto& a : addresses) {
        if (!a4 && isIPv4Address(a)) a4 = a;
        if (!a6 && isIPv6Address(a)) a6 = a;
      }
      s->socketQueue_->async([s, index, a4 = std::move(a4), a6 = std::move(a6)]() mutable {
        s->lookupDidSucceed(index, std::move(a4), std::move(a6));
      });
    });

    startConnectTimeout(timeout);
    return true;
  });
  if (!ok && error && err) *error = *err;
  return ok;
}

bool TarvexSocket::preConnect(SocketError* error) {
  if (!delegate_.lock()) {
    *error = badConfig("Attempting to connect without a delegate. Set a delegate first.");
    return false;
  }
  if (!delegateQueue_) {
    *error = badConfig("Attempting to connect without a delegate queue. Set a delegate queue first.");
    return false;
  }
  if (flags_ & kStarted) {
    *error = badConfig("Attempting to connect while connected or accepting connections. Disconnect first.");
    return false;
  }
  if ((config_ & kIPv4Disabled) && (config_ & kIPv6Disabled)) {
    *error = badConfig("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    return false;
  }
  readQueue_.clear();
  writeQueue_.clear();
  return true;
}

void TarvexSocket::startConnectTimeout(double timeout) {
  if (timeout < 0) return;
  std::weak_ptr<TarvexSocket> weak = shared_from_this();
  connectTimer_ = dispatch::createTimer(socketQueue_);
  connectTimer_->setEventHandler([weak] {
    if (auto s = weak.lock()) s->doConnectTimeout();
  });
  connectTimer_->setTimer(seconds(timeout), dispatch::Duration::zero());
  connectTimer_->resume();
}

void TarvexSocket::endConnectTimeout() {
  if (connectTimer_) {
    connectTimer_->cancel();
    connectTimer_.reset();
  }
  ++stateIndex_;
}

void TarvexSocket::doConnectTimeout() {
  endConnectTimeout();
  closeWithError(SocketError::own(SocketErrorCode::ConnectTimeout, kConnectTimeoutText));
}

std::vector<Data> TarvexSocket::lookupHostPortError(const std::string& host, uint16_t port, SocketError* error) {
  std::vector<Data> result;
  if (host == "localhost" || host == "loopback") {
    result.push_back(loopback4(port));
    result.push_back(loopback6(port));
    return result;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    if (error) *error = SocketError::netdb(gai);
    return result;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* p = reinterpret_cast<const uint8_t*>(ai->ai_addr);
      result.emplace_back(p, p + sizeof(sockaddr_in));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 a6;
      std::memcpy(&a6, ai->ai_addr, sizeof(a6));
      if (a6.sin6_port == 0) a6.sin6_port = htons(port);
      const auto* p = reinterpret_cast<const uint8_t*>(&a6);
      result.emplace_back(p, p + sizeof(a6));
    }
  }
  ::freeaddrinfo(res);
  if (result.empty() && error) *error = SocketError::netdb(EAI_FAIL);
  return result;
}

void TarvexSocket::lookupDidFail(int index, const SocketError& error) {
  if (index != stateIndex_) return;  // the attempt ended meanwhile
  endConnectTimeout();
  closeWithError(error);
}

void TarvexSocket::lookupDidSucceed(int index, std::optional<Data> address4, std::optional<Data> address6) {
  if (index != stateIndex_) return;
  if (config_ & kIPv4Disabled) address4.reset();
  if (config_ & kIPv6Disabled) address6.reset();
  if ((config_ & kIPv4Disabled) && !address6) {
    closeWithError(otherError("IPv4 has been disabled and DNS lookup found no IPv6 address."));
    return;
  }
  if ((config_ & kIPv6Disabled) && !address4) {
    closeWithError(otherError("IPv6 has been disabled and DNS lookup found no IPv4 address."));
    return;
  }
  if (auto err = connectWithAddresses(address4, address6)) closeWithError(*err);
}

int TarvexSocket::createSocket(int family, std::optional<SocketError>& error) {
  // Non-blocking from the start: the connect itself never holds a thread. Writes pass
  // MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) error = SocketError::posix(errno, "Error in socket() function");
  return fd;
}

std::optional<SocketError> TarvexSocket::connectWithAddresses(const std::optional<Data>& address4,
                                                              const std::optional<Data>& address6) {
  std::optional<SocketError> err;
  if (address4) socket4FD_ = createSocket(AF_INET, err);
  if (address6) socket6FD_ = createSocket(AF_INET6, err);
  if (socket4FD_ < 0 && socket6FD_ < 0) return err;

  const bool useIPv6 = ((config_ & kPreferIPv6) && socket6FD_ >= 0) || socket4FD_ < 0;
  const int primaryFd = useIPv6 ? socket6FD_ : socket4FD_;
  const Data& primary = useIPv6 ? *address6 : *address4;
  const bool haveAlternate = useIPv6 ? socket4FD_ >= 0 : socket6FD_ >= 0;

  connectSocket(primaryFd, primary, stateIndex_);

  if (haveAlternate) {
    const int index = stateIndex_;
    Data alternate = useIPv6 ? *address4 : *address6;
    std::weak_ptr<TarvexSocket> weak = shared_from_this();
    socketQueue_->asyncAfter(seconds(alternateAddressDelay_), [weak, index, useIPv6, alternate] {
      auto s = weak.lock();
      if (!s || index != s->stateIndex_) return;
      const int fd = useIPv6 ? s->socket4FD_ : s->socket6FD_;
      if (fd >= 0) s->connectSocket(fd, alternate, index);
    });
  }
  return std::nullopt;
}

void TarvexSocket::connectSocket(int fd, const Data& address, int index) {
  auto self = shared_from_this();
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size()));
  if (r == 0 || errno != EINPROGRESS) {
    const int err = r == 0 ? 0 : errno;
    socketQueue_->async([self, fd, index, err] { self->connectOutcome(fd, index, err); });
    return;
  }
  // Wait for the handshake on the socket queue; the connect timer bounds the wait.
  auto source = dispatch::createIoSource(fd, dispatch::IoDirection::Write, socketQueue_);
  std::weak_ptr<TarvexSocket> weak = self;
  source->setEventHandler([weak, fd, index] {
    if (auto s = weak.lock()) s->connectWritable(fd, index);
  });
  (fd == socket4FD_ ? connectSource4_ : connectSource6_) = source;
  source->resume();
}

void TarvexSocket::connectWritable(int fd, int index) {
  if (index != stateIndex_ || (fd != socket4FD_ && fd != socket6FD_)) return;
  auto& source = fd == socket4FD_ ? connectSource4_ : connectSource6_;
  if (!source) return;
  source->cancel();
  source.reset();
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  connectOutcome(fd, index, err);
}

void TarvexSocket::connectOutcome(int fd, int index, int err) {
  // A stale outcome must not touch the descriptor: its number may belong to a newer attempt.
  if (index != stateIndex_) return;
  if (err != 0) {
    closeSocket(fd);
    if (socket4FD_ < 0 && socket6FD_ < 0) closeWithError(SocketError::posix(err, "Error in connect() function"));
    // Otherwise the other family decides.
    return;
  }
  closeUnusedSocket(fd);
  didConnect(index);
}

void TarvexSocket::closeSocket(int fd) {
  if (fd < 0) return;
  dispatch::IoSourcePtr* source = nullptr;
  if (fd == socket4FD_) {
    source = &connectSource4_;
    socket4FD_ = -1;
  } else if (fd == socket6FD_) {
    source = &connectSource6_;
    socket6FD_ = -1;
  } else {
    return;
  }
  if (*source) {
    // The source must be gone before the number can be reused.
    (*source)->setCancelHandler([fd] { ::close(fd); });
    (*source)->cancel();
    source->reset();
  } else {
    ::close(fd);
  }
}

void TarvexSocket::closeUnusedSocket(int usedFd) {
  if (usedFd == socket4FD_) closeSocket(socket6FD_);
  else if (usedFd == socket6FD_) closeSocket(socket4FD_);
}

int TarvexSocket::connectedFd() const { return socket4FD_ >= 0 ? socket4FD_ : socket6FD_; }

std::string TarvexSocket::peerHost(int fd) const {
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(&ss);
  return hostFromAddress(Data(p, p + len));
}

uint16_t TarvexSocket::peerPort(int fd) const {
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(&ss);
  return portFromAddress(Data(p, p + len));
}

void TarvexSocket::didConnect(int index) {
  if (index != stateIndex_) return;
  flags_ |= kConnected;
  endConnectTimeout();

  const int fd = connectedFd();
  const std::string host = peerHost(fd);
  const uint16_t port = peerPort(fd);
  if (!host.empty()) {
    deliver([self = shared_from_this(), host, port](TarvexSocketDelegate& d) {
      d.socketDidConnectToHostPort(self, host, port);
    });
  }

  if (::fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
    closeWithError(otherError("Error enabling non-blocking IO on socket (fcntl)"));
    return;
  }
  if (!setupSources()) return;
  maybeDequeueRead();
  maybeDequeueWrite();
  updateLevelWatch();
}

bool TarvexSocket::setupSources() {
  const int fd = connectedFd();
  std::weak_ptr<TarvexSocket> weak = shared_from_this();
  readSource_ = dispatch::createIoSource(fd, dispatch::IoDirection::Read, socketQueue_);
  writeSource_ = dispatch::createIoSource(fd, dispatch::IoDirection::Write, socketQueue_);

  readSource_->setEventHandler([weak, fd] {
    auto s = weak.lock();
    if (!s) return;
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0 || available < 0) available = 0;
    s->socketFDBytesAvailable_ = static_cast<uint64_t>(available);
    if (available > 0) s->doReadData();
    else s->doReadEOF();
  });
  writeSource_->setEventHandler([weak] {
    auto s = weak.lock();
    if (!s) return;
    s->flags_ |= kCanAcceptBytes;
    s->doWriteData();
  });

  // Whichever source is cancelled last closes the descriptor.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  auto cancelled = [remaining, fd] {
    if (remaining->fetch_sub(1) == 1) ::close(fd);
  };
  readSource_->setCancelHandler(cancelled);
  writeSource_->setCancelHandler(cancelled);

  socketFDBytesAvailable_ = 0;
  flags_ &= ~kReadSourceSuspended;
  readSource_->resume();
  flags_ |= kCanAcceptBytes | kWriteSourceSuspended;  // the first write goes straight to the descriptor
  return true;
}

// ---- closing -----------------------------------------------------------------------------

void TarvexSocket::disconnect() {
  runSync([this] {
    if (flags_ & kStarted) closeWithError(std::nullopt);
  });
}

void TarvexSocket::closeWithError(std::optional<SocketError> error) {
  endConnectTimeout();
  endCurrentRead();
  endCurrentWrite();
  readQueue_.clear();
  writeQueue_.clear();
  if (levelTimer_) {
    levelTimer_->cancel();
    levelTimer_.reset();
  }

  if (!readSource_ && !writeSource_) {
    closeSocket(socket4FD_);
    closeSocket(socket6FD_);
  } else {
    // The cancel handlers close the descriptor once both sources are done with it.
    if (readSource_) readSource_->cancel();
    if (writeSource_) writeSource_->cancel();
    readSource_.reset();
    writeSource_.reset();
    // A connect that won left no connect source; the losing family was closed already.
    socket4FD_ = -1;
    socket6FD_ = -1;
  }

  const bool wasStarted = flags_ & kStarted;
  const bool deallocating = flags_ & kDeallocating;
  socketFDBytesAvailable_ = 0;
  flags_ = 0;

  if (wasStarted) {
    TarvexSocketPtr self = deallocating ? nullptr : weak_from_this().lock();
    deliver([self, error](TarvexSocketDelegate& d) { d.socketDidDisconnectWithError(self, error ? &*error : nullptr); });
  }
}

bool TarvexSocket::isDisconnected() {
  return runSync([this] { return (flags_ & kStarted) == 0; });
}

bool TarvexSocket::isConnected() {
  return runSync([this] { return (flags_ & kConnected) != 0; });
}

bool TarvexSocket::hasPendingWrites() {
  return runSync([this] { return (flags_ & kStarted) != 0 && (currentWrite_ != nullptr || !writeQueue_.empty()); });
}

std::string TarvexSocket::connectedHost() {
  return runSync([this] { return peerHost(connectedFd()); });
}

uint16_t TarvexSocket::connectedPort() {
  return runSync([this] { return peerPort(connectedFd()); });
}

// ---- sources -----------------------------------------------------------------------------

void TarvexSocket::suspendReadSource() {
  if (readSource_ && !(flags_ & kReadSourceSuspended)) {
    readSource_->suspend();
    flags_ |= kReadSourceSuspended;
  }
}
void TarvexSocket::resumeReadSource() {
  if (readSource_ && (flags_ & kReadSourceSuspended)) {
    readSource_->resume();
    flags_ &= ~kReadSourceSuspended;
  }
}
void TarvexSocket::suspendWriteSource() {
  if (writeSource_ && !(flags_ & kWriteSourceSuspended)) {
    writeSource_->suspend();
    flags_ |= kWriteSourceSuspended;
  }
}
void TarvexSocket::resumeWriteSource() {
  if (writeSource_ && (flags_ & kWriteSourceSuspended)) {
    writeSource_->resume();
    flags_ &= ~kWriteSourceSuspended;
  }
}

// ---- reading -----------------------------------------------------------------------------

void TarvexSocket::readDataWithTimeoutTag(double timeout, int64_t tag) {
  auto packet = std::make_shared<ReadPacket>();
  packet->timeout = timeout;
  packet->tag = tag;
  runAsync([this, packet] {
    if (!(flags_ & kStarted)) return;
    readQueue_.push_back(packet);
    maybeDequeueRead();
  });
}

void TarvexSocket::maybeDequeueRead() {
  if (currentRead_ || !(flags_ & kConnected) || readQueue_.empty()) return;
  currentRead_ = readQueue_.front();
  readQueue_.pop_front();
  setupReadTimer(currentRead_->timeout);
  doReadData();
}

void TarvexSocket::doReadData() {
  if (!currentRead_ || (flags_ & kReadsPaused)) {
    // Nobody asked for the data: stop the source from firing for it.
    if (socketFDBytesAvailable_ > 0) suspendReadSource();
    return;
  }
  if (socketFDBytesAvailable_ == 0) {
    resumeReadSource();
    return;
  }

  bool done = false, waiting = false, eof = false;
  std::optional<SocketError> error;
  if (!(flags_ & kEndOfStreamRead)) {
    auto& p = *currentRead_;
    const size_t want = static_cast<size_t>(socketFDBytesAvailable_);
    p.buffer.resize(static_cast<size_t>(p.bytesDone) + want);
    const ssize_t r = ::read(connectedFd(), p.buffer.data() + p.bytesDone, want);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) waiting = true;
      else error = SocketError::posix(errno, "Error in read() function");
      socketFDBytesAvailable_ = 0;
    } else if (r == 0) {
      eof = true;
      socketFDBytesAvailable_ = 0;
    } else {
      const auto got = static_cast<uint64_t>(r);
      socketFDBytesAvailable_ = got < want ? 0 : socketFDBytesAvailable_ - got;
      if (socketFDBytesAvailable_ == 0) waiting = true;
      p.bytesDone += got;
      done = true;
    }
    p.buffer.resize(static_cast<size_t>(p.bytesDone));
  }

  if (done) {
    completeCurrentRead();
    if (!error && !eof) maybeDequeueRead();
  }
  if (error) closeWithError(error);
  else if (eof) doReadEOF();
  else if (waiting) resumeReadSource();
}

void TarvexSocket::doReadEOF() {
  flags_ |= kEndOfStreamRead;
  if (flags_ & kReadStreamClosed) {
    suspendReadSource();
    return;
  }
  if (config_ & kAllowHalfDuplex) {
    if (isWritableNow(connectedFd())) {
      flags_ |= kReadStreamClosed;
      deliver([self = shared_from_this()](TarvexSocketDelegate& d) { d.socketDidCloseReadStream(self); });
      suspendReadSource();
      return;
    }
  }
  closeWithError(SocketError::own(SocketErrorCode::Closed, kClosedText));
}

void TarvexSocket::completeCurrentRead() {
  auto packet = currentRead_;
  auto data = std::make_shared<Data>(std::move(packet->buffer));
  deliver([self = shared_from_this(), data, tag = packet->tag](TarvexSocketDelegate& d) {
    d.socketDidReadDataWithTag(self, *data, tag);
  });
  endCurrentRead();
}

void TarvexSocket::endCurrentRead() {
  if (readTimer_) {
    readTimer_->cancel();
    readTimer_.reset();
  }
  currentRead_.reset();
}

void TarvexSocket::setupReadTimer(double timeout) {
  if (timeout < 0) return;
  std::weak_ptr<TarvexSocket> weak = shared_from_this();
  readTimer_ = dispatch::createTimer(socketQueue_);
  readTimer_->setEventHandler([weak] {
    if (auto s = weak.lock()) s->doReadTimeout();
  });
  readTimer_->setTimer(seconds(timeout), dispatch::Duration::zero());
  readTimer_->resume();
}

void TarvexSocket::doReadTimeout() {
  if (!currentRead_) return;
  flags_ |= kReadsPaused;
  auto d = delegate_.lock();
  if (delegateQueue_ && d && d->answersReadTimeouts()) {
    auto packet = currentRead_;
    std::weak_ptr<TarvexSocket> weak = shared_from_this();
    std::weak_ptr<ReadPacket> weakPacket = packet;
    deliver([self = shared_from_this(), weak, weakPacket, tag = packet->tag, elapsed = packet->timeout,
             done = packet->bytesDone](TarvexSocketDelegate& dl) {
      const double extension = dl.socketShouldTimeoutReadWithTagElapsedBytesDone(self, tag, elapsed, done);
      self->socketQueue_->async([weak, weakPacket, extension] {
        auto s = weak.lock();
        auto p = weakPacket.lock();
        if (s && p) s->doReadTimeoutWithExtension(p, extension);
      });
    });
  } else {
    doReadTimeoutWithExtension(currentRead_, 0);
  }
}

void TarvexSocket::doReadTimeoutWithExtension(const ReadPacketPtr& packet, double extension) {
  // The answer belongs to the packet it was asked about.
  if (!currentRead_ || currentRead_ != packet) return;
  if (extension > 0) {
    currentRead_->timeout += extension;
    if (readTimer_) readTimer_->cancel();
    readTimer_.reset();
    setupReadTimer(extension);
    flags_ &= ~kReadsPaused;
    doReadData();
  } else {
    closeWithError(SocketError::own(SocketErrorCode::ReadTimeout, kReadTimeoutText));
  }
}

// ---- writing -----------------------------------------------------------------------------

void TarvexSocket::writeDataWithTimeoutTagInfo(Data data, double timeout, int64_t tag, std::string_view info) {
  if (data.empty()) return;
  writeDataWithTimeoutTagInfo(std::make_shared<const Data>(std::move(data)), timeout, tag, info);
}

void TarvexSocket::writeDataWithTimeoutTagInfo(DataPtr data, double timeout, int64_t tag, std::string_view) {
  if (!data || data->empty()) return;
  auto packet = std::make_shared<WritePacket>();
  packet->buffer = std::move(data);
  packet->timeout = timeout;
  packet->tag = tag;
  runAsync([this, packet] {
    if (!(flags_ & kStarted)) return;
    writeQueue_.push_back(packet);
    maybeDequeueWrite();
  });
}

void TarvexSocket::maybeDequeueWrite() {
  if (!currentWrite_ && (flags_ & kConnected) && !writeQueue_.empty()) {
    currentWrite_ = writeQueue_.front();
    writeQueue_.pop_front();
    setupWriteTimer(currentWrite_->timeout);
    doWriteData();
  }
  updateLevelWatch();
}

void TarvexSocket::doWriteData() {
  if (!currentWrite_ || (flags_ & kWritesPaused)) {
    if (flags_ & kCanAcceptBytes) suspendWriteSource();
    return;
  }
  if (!(flags_ & kCanAcceptBytes)) {
    resumeWriteSource();
    return;
  }

  const int fd = connectedFd();
  measureSendBufferLevel(fd);

  auto& p = *currentWrite_;
  const Data& bytes = *p.buffer;
  const size_t remaining = bytes.size() - static_cast<size_t>(p.bytesDone);
  bool waiting = false;
  std::optional<SocketError> error;
  size_t written = 0;
  const ssize_t r = ::send(fd, bytes.data() + p.bytesDone, remaining, MSG_NOSIGNAL);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      waiting = true;
      flags_ &= ~kCanAcceptBytes;
      resumeWriteSource();
    } else {
      error = SocketError::posix(errno, "Error in write() function");
    }
  } else {
    written = static_cast<size_t>(r);
  }

  p.bytesDone += written;
  if (p.bytesDone == bytes.size()) {
    completeCurrentWrite();
    socketQueue_->async([self = shared_from_this()] { self->maybeDequeueWrite(); });
  } else if (!error) {
    if (!waiting) {
      flags_ &= ~kCanAcceptBytes;
      resumeWriteSource();
    }
    if (written > 0) {
      deliver([self = shared_from_this(), written, tag = p.tag](TarvexSocketDelegate& d) {
        d.socketDidWritePartialDataOfLengthTag(self, written, tag);
      });
    }
  }
  if (error) closeWithError(error);
}

void TarvexSocket::completeCurrentWrite() {
  deliver([self = shared_from_this(), tag = currentWrite_->tag](TarvexSocketDelegate& d) {
    d.socketDidWriteDataWithTag(self, tag);
  });
  endCurrentWrite();
}

void TarvexSocket::endCurrentWrite() {
  if (writeTimer_) {
    writeTimer_->cancel();
    writeTimer_.reset();
  }
  currentWrite_.reset();
}

void TarvexSocket::setupWriteTimer(double timeout) {
  if (timeout < 0) return;
  std::weak_ptr<TarvexSocket> weak = shared_from_this();
  writeTimer_ = dispatch::createTimer(socketQueue_);
  writeTimer_->setEventHandler([weak] {
    if (auto s = weak.lock()) s->doWriteTimeout();
  });
  writeTimer_->setTimer(seconds(timeout), dispatch::Duration::zero());
  writeTimer_->resume();
}

void TarvexSocket::doWriteTimeout() {
  if (!currentWrite_) return;
  flags_ |= kWritesPaused;
  auto d = delegate_.lock();
  if (delegateQueue_ && d && d->answersWriteTimeouts()) {
    auto packet = currentWrite_;
    std::weak_ptr<TarvexSocket> weak = shared_from_this();
    std::weak_ptr<WritePacket> weakPacket = packet;
    deliver([self = shared_from_this(), weak, weakPacket, tag = packet->tag, elapsed = packet->timeout,
             done = packet->bytesDone](TarvexSocketDelegate& dl) {
      const double extension = dl.socketShouldTimeoutWriteWithTagElapsedBytesDone(self, tag, elapsed, done);
      self->socketQueue_->async([weak, weakPacket, extension] {
        auto s = weak.lock();
        auto p = weakPacket.lock();
        if (s && p) s->doWriteTimeoutWithExtension(p, extension);
      });
    });
  } else {
    doWriteTimeoutWithExtension(currentWrite_, 0);
  }
}

void TarvexSocket::doWriteTimeoutWithExtension(const WritePacketPtr& packet, double extension) {
  if (!currentWrite_ || currentWrite_ != packet) return;
  if (extension > 0) {
    currentWrite_->timeout += extension;
    if (writeTimer_) writeTimer_->cancel();
    writeTimer_.reset();
    setupWriteTimer(extension);
    flags_ &= ~kWritesPaused;
    doWriteData();
  } else {
    closeWithError(SocketError::own(SocketErrorCode::WriteTimeout, kWriteTimeoutText));
  }
}

// ---- send-buffer level -------------------------------------------------------------------

void TarvexSocket::measureSendBufferLevel(int fd) {
  const SendBufferReading r = probe_->read(fd);
  const int level = sendBufferLevel(r.held, r.size);
  if (level != lastPer_) {
    // Synchronous: the observers run here, before the write goes out.
    notify::NotificationCenter::defaultCenter().post(sendBufferLevelName(level));
    LOG_INFO("____________current__{}, total__{}, per__{:.2f}", r.held, r.size, sendBufferRatio(r.held, r.size));
  }
  lastPer_ = level;
}

// Levels are otherwise measured only before a write, so a 5 with nothing left to write would
// keep capture paused for good.
void TarvexSocket::updateLevelWatch() {
  const bool wanted = (flags_ & kConnected) && lastPer_ == 5 && !currentWrite_ && writeQueue_.empty();
  if (wanted && !levelTimer_) {
    std::weak_ptr<TarvexSocket> weak = shared_from_this();
    levelTimer_ = dispatch::createTimer(socketQueue_);
    levelTimer_->setEventHandler([weak] {
      if (auto s = weak.lock()) s->levelWatchTick();
    });
    levelTimer_->setTimer(kLevelWatchInterval, kLevelWatchInterval);
    levelTimer_->resume();
  } else if (!wanted && levelTimer_) {
    levelTimer_->cancel();
    levelTimer_.reset();
  }
}

void TarvexSocket::levelWatchTick() {
  if ((flags_ & kConnected) && !currentWrite_ && writeQueue_.empty()) measureSendBufferLevel(connectedFd());
  updateLevelWatch();
}

// ---- address helpers ---------------------------------------------------------------------

bool TarvexSocket::isIPv4Address(const Data& address) {
  return address.size() >= sizeof(sockaddr_in) && familyOf(address) == AF_INET;
}

bool TarvexSocket::isIPv6Address(const Data& address) {
  return address.size() >= sizeof(sockaddr_in6) && familyOf(address) == AF_INET6;
}

std::string TarvexSocket::hostFromAddress(const Data& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isIPv4Address(address)) {
    sockaddr_in a;
    std::memcpy(&a, address.data(), sizeof(a));
    if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text))) return text;
  } else if (isIPv6Address(address)) {
    sockaddr_in6 a;
    std::memcpy(&a, address.data(), sizeof(a));
    if (::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text))) return text;
  }
  return {};
}

uint16_t TarvexSocket::portFromAddress(const Data& address) {
  if (isIPv4Address(address)) {
    sockaddr_in a;
    std::memcpy(&a, address.data(), sizeof(a));
    return ntohs(a.sin_port);
  }
  if (isIPv6Address(address)) {
    sockaddr_in6 a;
    std::memcpy(&a, address.data(), sizeof(a));
    return ntohs(a.sin6_port);
  }
  return 0;
}

}  // namespace pivra::stream
