// The socket: the read queue, reads, the end of the peer's stream and read time-outs.
#include "stream/TarvexSocketInternal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "stream/Writability.h"

namespace pivra::stream {

using namespace socket_state;

bool isWritableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  return (p.revents & POLLOUT) != 0;
}

// ---- reading -----------------------------------------------------------------------------

void TarvexSocket::readDataWithTimeoutTag(double timeout, int64_t tag) {
  auto packet = std::make_shared<ReadPacket>();
  packet->timeout = timeout;
  packet->tag = tag;
  // A read asked for before the socket has started is dropped here, without a delegate call.
  runAsync([this, packet] {
    if (!(flags_ & kStarted)) return;
    readQueue_.push_back(packet);
    maybeDequeueRead();
  });
}

// Makes the oldest waiting read the current one. There is one current read at a time, so this does
// nothing until endCurrentRead has cleared the last; a read's time limit therefore starts here,
// not while it waits in the queue.
void TarvexSocket::maybeDequeueRead() {
  if (currentRead_ || !(flags_ & kConnected) || readQueue_.empty()) return;
  currentRead_ = readQueue_.front();
  readQueue_.pop_front();
  // The timer comes first because doReadData can finish the read before it returns, and
  // endCurrentRead can cancel only a timer that already exists.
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
      // want is the whole count, so both branches end at 0: 600 of 1000 is a short read, and 1000
      // of 1000 leaves 1000 - 1000. Further bytes must be announced by the source, hence waiting.
      socketFDBytesAvailable_ = got < want ? 0 : socketFDBytesAvailable_ - got;
      if (socketFDBytesAvailable_ == 0) waiting = true;
      p.bytesDone += got;
      // Whatever arrived completes the read; there is no length to fill.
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
  // With half-duplex allowed, the end of the peer's stream leaves the socket open as long as the
  // descriptor still takes writes. kReadStreamClosed is set before the delegate call, so a second
  // end of stream does not announce it again.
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
  // A negative limit, the packet's default, means no timer; 0 starts one that is due at once.
  if (timeout < 0) return;
  readTimer_ = startOneShot(shared_from_this(), socketQueue_, seconds(timeout),
                            [](TarvexSocket& s) { s.doReadTimeout(); });
}

void TarvexSocket::doReadTimeout() {
  if (!currentRead_) return;
  // Holds doReadData off while the delegate decides, so the read it is asked about cannot complete
  // meanwhile.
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
    // The total grows while the new timer runs for the extension alone: a 30 s read extended by 10
    // reports 40 at its next time-out.
    currentRead_->timeout += extension;
    if (readTimer_) readTimer_->cancel();
    readTimer_.reset();
    setupReadTimer(extension);
    // Cleared before doReadData, which would otherwise return without reading what came in during
    // the pause.
    flags_ &= ~kReadsPaused;
    doReadData();
  } else {
    closeWithError(SocketError::own(SocketErrorCode::ReadTimeout, kReadTimeoutText));
  }
}

}  // namespace pivra::stream
