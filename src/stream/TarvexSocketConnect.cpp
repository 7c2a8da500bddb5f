// The socket: connecting (lookup, one descriptor per address family, the alternate family
// after a delay, the connect time-out) up to the sources of a connected descriptor.
#include "stream/TarvexSocketInternal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pivra::stream {

using namespace socket_state;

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
    // From here on preConnect refuses another connect, and closeWithError reports the end to the
    // delegate.
    flags_ |= kStarted;

    const int index = stateIndex_;
    std::weak_ptr<TarvexSocket> weak = self;
    // The lookup blocks, so it runs off the socket queue and holds the socket weakly: a socket
    // released meanwhile need not wait for the resolver. The index ties the result to this
    // attempt.
    dispatch::globalQueue()->async([weak, host, port, index] {
      SocketError lookupError;
      auto addresses = lookupHostPortError(host, port, &lookupError);
      auto s = weak.lock();
      if (!s) return;
      if (addresses.empty()) {
        s->socketQueue_->async([s, index, lookupError] { s->lookupDidFail(index, lookupError); });
        return;
      }
      // Only the first address of each family is tried. From A (IPv6), B (IPv4), C (IPv4) the
      // attempt takes B and A; C is never used.
      std::optional<Data> a4, a6;
      for (auto& a : addresses) {
        if (!a4 && isIPv4Address(a)) a4 = a;
        if (!a6 && isIPv6Address(a)) a6 = a;
      }
      s->socketQueue_->async([s, index, a4 = std::move(a4), a6 = std::move(a6)]() mutable {
        s->lookupDidSucceed(index, std::move(a4), std::move(a6));
      });
    });

    // The time-out covers the lookup as well as the handshake. The lookup's result is posted to
    // this same queue, so it cannot run before the timer is set.
    startConnectTimeout(timeout);
    return true;
  });
  if (!ok && error && err) *error = *err;
  return ok;
}

// The checks come before any change, so a refused call leaves a running connection and its queues
// as they were.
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
  // Whatever is still queued from before must not go to the new peer.
  readQueue_.clear();
  dropQueuedWrites();
  return true;
}

void TarvexSocket::startConnectTimeout(double timeout) {
  // Only a negative value means no limit; 0 still sets a timer.
  if (timeout < 0) return;
  connectTimer_ = startOneShot(shared_from_this(), socketQueue_, seconds(timeout),
                               [](TarvexSocket& s) { s.doConnectTimeout(); });
}

void TarvexSocket::endConnectTimeout() {
  if (connectTimer_) {
    connectTimer_->cancel();
    connectTimer_.reset();
  }
  // Ends the attempt, not only its timer. Lookups, alternate connects and outcomes carry the index
  // they started with: one that holds 4 when stateIndex_ is 5 returns without touching anything.
  ++stateIndex_;
}

void TarvexSocket::doConnectTimeout() {
  // closeWithError calls this again; the second advance does no harm, as indexes are only compared
  // for equality.
  endConnectTimeout();
  closeWithError(SocketError::own(SocketErrorCode::ConnectTimeout, kConnectTimeoutText));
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
  // The settings may have changed during the lookup. If both families are off by now, both
  // addresses are gone and this check closes the socket. With both on, at least one address is
  // left, as an empty lookup went to lookupDidFail.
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
  // The error is written only on failure, so a second family that succeeds does not wipe out the
  // first one's.
  if (fd < 0) error = SocketError::posix(errno, "Error in socket() function");
  return fd;
}

std::optional<SocketError> TarvexSocket::connectWithAddresses(const std::optional<Data>& address4,
                                                              const std::optional<Data>& address6) {
  std::optional<SocketError> err;
  if (address4) socket4FD_ = createSocket(AF_INET, err);
  if (address6) socket6FD_ = createSocket(AF_INET6, err);
  // One descriptor is enough to go on; an error is returned only when no family has one.
  if (socket4FD_ < 0 && socket6FD_ < 0) return err;

  // An open descriptor outweighs the preference: with IPv6 preferred but no IPv6 descriptor, IPv4
  // goes first. As a descriptor exists only where there was an address, the dereferences below are
  // valid.
  const bool useIPv6 = ((config_ & kPreferIPv6) && socket6FD_ >= 0) || socket4FD_ < 0;
  const int primaryFd = useIPv6 ? socket6FD_ : socket4FD_;
  const Data& primary = useIPv6 ? *address6 : *address4;
  const bool haveAlternate = useIPv6 ? socket4FD_ >= 0 : socket6FD_ >= 0;

  connectSocket(primaryFd, primary, stateIndex_);

  if (haveAlternate) {
    const int index = stateIndex_;
    Data alternate = useIPv6 ? *address4 : *address6;
    std::weak_ptr<TarvexSocket> weak = shared_from_this();
    // Past the delay both connects may run side by side, and the first to succeed wins. If the
    // first family has won by then, didConnect has advanced the index and this does nothing.
    socketQueue_->asyncAfter(seconds(alternateAddressDelay_), [weak, index, useIPv6, alternate] {
      auto s = weak.lock();
      if (!s || index != s->stateIndex_) return;
      // The descriptor is read again from its member, which is -1 if it was closed during the
      // delay.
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
    // An outcome known at once is posted, not handled here, so that connectWithAddresses finishes
    // scheduling the alternate before the outcome can close or advance anything.
    socketQueue_->async([self, fd, index, err] { self->connectOutcome(fd, index, err); });
    return;
  }
  // Wait for the handshake on the socket queue; the connect timer bounds the wait.
  auto source = dispatch::createIoSource(fd, dispatch::IoDirection::Write, socketQueue_);
  // The socket owns the source, so a strong reference in the handler would keep both alive.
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
  // A connected descriptor stays writable, so the source would go on firing if it were not
  // cancelled.
  source->cancel();
  source.reset();
  int err = 0;
  socklen_t len = sizeof(err);
  // Writability only says that the handshake is over; SO_ERROR says how, with 0 for success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  connectOutcome(fd, index, err);
}

void TarvexSocket::connectOutcome(int fd, int index, int err) {
  // A stale outcome must not touch the descriptor: its number may belong to a newer attempt.
  if (index != stateIndex_) return;
  if (err != 0) {
    // If IPv4 is refused after 0.1 s and IPv6 is due at 0.3 s, socket6FD_ is still open and the
    // attempt goes on. Only the failure that leaves no descriptor ends it, and its error is the
    // one reported.
    closeSocket(fd);
    if (socket4FD_ < 0 && socket6FD_ < 0) closeWithError(SocketError::posix(err, "Error in connect() function"));
    // Otherwise the other family decides.
    return;
  }
  // The loser has to go first: connectedFd prefers IPv4, so after an IPv6 win it would otherwise
  // pick the wrong descriptor.
  closeUnusedSocket(fd);
  didConnect(index);
}

// Closes a descriptor only while a member still holds it, and sets that member to -1, so a second
// call with the same number cannot close it again.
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
  // This fails while the connect is still under way, so the host stays empty until there is a
  // peer.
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
  // Also makes the other family's pending connect stale.
  endConnectTimeout();

  const int fd = connectedFd();
  const std::string host = peerHost(fd);
  const uint16_t port = peerPort(fd);
  if (!host.empty()) {
    // Posted before the sources exist, so on the serial delegate queue it comes ahead of this
    // connection's reads and its disconnect.
    deliver([self = shared_from_this(), host, port](TarvexSocketDelegate& d) {
      d.socketDidConnectToHostPort(self, host, port);
    });
  }

  if (::fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
    closeWithError(otherError("Error enabling non-blocking IO on socket (fcntl)"));
    return;
  }
  if (!setupSources()) return;
  bytesWritten_ = 0;
  // The sizer and the settled level start afresh with each connection, and are in place before
  // maybeDequeueWrite can send the first data.
  if (sizing_) {
    sizer_.emplace(*sizing_);
    setSendBufferSize(fd, sizer_->initialSize());
  }
  if (settling_) settled_.emplace(*settling_);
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
    // A readable descriptor with no bytes waiting means that the peer ended its stream; a failed
    // query counts as 0 and takes the same path to doReadEOF.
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
    // fetch_sub returns the value before the subtraction: the first handler sees 2 and leaves the
    // descriptor open, the second sees 1 and closes it.
    if (remaining->fetch_sub(1) == 1) ::close(fd);
  };
  readSource_->setCancelHandler(cancelled);
  writeSource_->setCancelHandler(cancelled);

  socketFDBytesAvailable_ = 0;
  flags_ &= ~kReadSourceSuspended;
  readSource_->resume();
  // The write source is left unresumed, because an empty send buffer is writable all the time and
  // would fire it without anything to send.
  flags_ |= kCanAcceptBytes | kWriteSourceSuspended;  // the first write goes straight to the descriptor
  return true;
}

}  // namespace pivra::stream
