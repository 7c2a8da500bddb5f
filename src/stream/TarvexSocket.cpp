// The socket: creation, configuration, closing, state queries and the descriptor sources.
#include "stream/TarvexSocketInternal.h"

namespace pivra::stream {

using namespace socket_state;

// ---- creation ----------------------------------------------------------------------------

TarvexSocketPtr TarvexSocket::initWithDelegateDelegateQueueSocketQueue(std::weak_ptr<TarvexSocketDelegate> delegate,
                                                                       dispatch::QueuePtr delegateQueue,
                                                                       dispatch::QueuePtr socketQueue) {
  // The private Token steers callers to these factories: shared_from_this and weak_from_this work
  // only on a socket that a shared_ptr owns.
  return std::make_shared<TarvexSocket>(Token{}, std::move(delegate), std::move(delegateQueue), std::move(socketQueue));
}

TarvexSocketPtr TarvexSocket::initWithDelegateDelegateQueue(std::weak_ptr<TarvexSocketDelegate> delegate,
                                                            dispatch::QueuePtr delegateQueue) {
  return initWithDelegateDelegateQueueSocketQueue(std::move(delegate), std::move(delegateQueue), nullptr);
}

namespace {
// A concurrent delegate queue would let one connection's callbacks overtake each other.
dispatch::QueuePtr serialDelegateQueue(dispatch::QueuePtr q) {
  // A null queue is passed on unchanged, so that preConnect can refuse the connect with an error.
  if (!q || q->isSerial()) return q;
  return dispatch::createSerialQueue("TarvexSocket.delegate");
}
}  // namespace

// A socket queue passed in is used as it is, so it has to be serial: the state has no lock of its
// own.
TarvexSocket::TarvexSocket(Token, std::weak_ptr<TarvexSocketDelegate> delegate, dispatch::QueuePtr delegateQueue,
                           dispatch::QueuePtr socketQueue)
    : delegate_(std::move(delegate)),
      delegateQueue_(serialDelegateQueue(std::move(delegateQueue))),
      socketQueue_(socketQueue ? std::move(socketQueue) : dispatch::createSerialQueue("TarvexSocket")),
      probe_(kernelSendBufferProbe()) {}

// The last reference may be dropped on any thread. On the socket queue itself a sync would wait
// for itself, so the close runs inline there.
TarvexSocket::~TarvexSocket() {
  auto close = [this] {
    // Makes closeWithError hand the delegate a null socket, since no new reference can be taken to
    // an object being destroyed.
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

namespace {
// Each option is a bit of config_ that is set while the option is off.
void setOption(uint16_t& config, uint16_t offBit, bool on) {
  if (on) config &= ~offBit;
  else config |= offBit;
}
}  // namespace

void TarvexSocket::setAutoDisconnectOnClosedReadStream(bool flag) {
  runAsync([this, flag] { setOption(config_, kAllowHalfDuplex, flag); });
}
bool TarvexSocket::autoDisconnectOnClosedReadStream() {
  return runSync([this] { return (config_ & kAllowHalfDuplex) == 0; });
}
void TarvexSocket::setIPv4Enabled(bool flag) {
  runAsync([this, flag] { setOption(config_, kIPv4Disabled, flag); });
}
bool TarvexSocket::isIPv4Enabled() {
  return runSync([this] { return (config_ & kIPv4Disabled) == 0; });
}
void TarvexSocket::setIPv6Enabled(bool flag) {
  runAsync([this, flag] { setOption(config_, kIPv6Disabled, flag); });
}
bool TarvexSocket::isIPv6Enabled() {
  return runSync([this] { return (config_ & kIPv6Disabled) == 0; });
}
// True clears kPreferIPv6, so the zero config_ of a new socket already means that IPv4 goes first.
void TarvexSocket::setIPv4PreferredOverIPv6(bool flag) {
  runAsync([this, flag] { setOption(config_, kPreferIPv6, flag); });
}
bool TarvexSocket::isIPv4PreferredOverIPv6() {
  return runSync([this] { return (config_ & kPreferIPv6) == 0; });
}
// The delay is read when the lookup has succeeded: a change still reaches an attempt that is
// resolving, but not one whose alternate family is already scheduled.
void TarvexSocket::setAlternateAddressDelay(double s) {
  runAsync([this, s] { alternateAddressDelay_ = s; });
}
double TarvexSocket::alternateAddressDelay() {
  return runSync([this] { return alternateAddressDelay_; });
}
void TarvexSocket::setSendBufferProbe(std::shared_ptr<SendBufferProbe> probe) {
  // A null probe brings back the kernel's, so probe_ is never null.
  runAsync([this, probe = std::move(probe)]() mutable { probe_ = probe ? std::move(probe) : kernelSendBufferProbe(); });
}
void TarvexSocket::setSendBufferSizing(std::optional<SendBufferSizing> sizing) {
  runAsync([this, sizing] { sizing_ = sizing; });
}
void TarvexSocket::setSendBufferLevelSettling(std::optional<SendBufferLevelSettling> settling) {
  runAsync([this, settling] { settling_ = settling; });
}

// ---- closing -----------------------------------------------------------------------------

void TarvexSocket::disconnect() {
  runSync([this] {
    // closeWithError clears kStarted, so a second disconnect does nothing and reports nothing.
    if (flags_ & kStarted) closeWithError(std::nullopt);
  });
}

// Ends a connection or an attempt under way, on the socket queue. Timers and queues go first, then
// the descriptors, then the flags; the delegate hears of it last, and only if the socket was
// started.
void TarvexSocket::closeWithError(std::optional<SocketError> error) {
  // Needed even after the timer has gone: it also advances stateIndex_, which makes lookups and
  // connects still on their way stale.
  endConnectTimeout();
  endCurrentRead();
  endCurrentWrite();
  readQueue_.clear();
  dropQueuedWrites();
  sizer_.reset();
  settled_.reset();
  if (levelTimer_) {
    levelTimer_->cancel();
    levelTimer_.reset();
  }

  // Without these sources the connection was never set up, so the descriptors are closed here;
  // closeSocket also ends a connect source still waiting on one.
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

  // Both are read before flags_ is cleared, as they decide whether and with which socket the close
  // is reported.
  const bool wasStarted = flags_ & kStarted;
  const bool deallocating = flags_ & kDeallocating;
  socketFDBytesAvailable_ = 0;
  // This also drops the suspended marks, which belonged to the sources just released.
  flags_ = 0;

  if (wasStarted) {
    TarvexSocketPtr self = deallocating ? nullptr : weak_from_this().lock();
    // The closure keeps its own copy of the error and a strong reference to the socket, so both
    // outlive the wait on the delegate queue.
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
  // The flag pairs each suspend with one resume, so repeated calls change nothing and the source
  // cannot be suspended twice.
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
  // This also makes the first start: setupSources leaves the write source unresumed with the flag
  // set, so the first call here sets it going.
  if (writeSource_ && (flags_ & kWriteSourceSuspended)) {
    writeSource_->resume();
    flags_ &= ~kWriteSourceSuspended;
  }
}

}  // namespace pivra::stream
