// The socket: the write queue, writes, write time-outs and the send-buffer levels.
#include "stream/TarvexSocketInternal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/log/log.h"
#include "platform/notify/notify.h"

namespace pivra::stream {

using namespace socket_state;

// ---- writing -----------------------------------------------------------------------------

void TarvexSocket::writeDataWithTimeoutTagInfo(Data data, double timeout, int64_t tag, std::string_view info) {
  if (data.empty()) return;
  writeDataWithTimeoutTagInfo(std::make_shared<const Data>(std::move(data)), timeout, tag, info);
}

void TarvexSocket::writeDataWithTimeoutTagInfo(DataPtr data, double timeout, int64_t tag, std::string_view) {
  // Empty data is dropped: nothing is queued and its tag is never reported.
  if (!data || data->empty()) return;
  auto packet = std::make_shared<WritePacket>();
  packet->buffer = std::move(data);
  packet->timeout = timeout;
  packet->tag = tag;
  // The full size is counted before the packet reaches the socket queue, and each way out takes
  // back its share: doWriteData what it sends, endCurrentWrite or dropQueuedWrites the rest. For
  // 1000 bytes of which 600 went out before the write ended, that is 1000 - 600 - 400 = 0.
  queuedWriteBytes_ += packet->buffer->size();
  runAsync([this, packet] {
    if (!(flags_ & kStarted)) {
      queuedWriteBytes_ -= packet->buffer->size();
      return;
    }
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
    // With nothing to send, a writable descriptor would keep the source firing.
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
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
  // would by default end the process.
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
    bytesWritten_ += written;
    queuedWriteBytes_ -= written;
  }

  // Must be up to date before completeCurrentWrite: endCurrentWrite subtracts size - bytesDone
  // from the queued count, and the sent bytes were already taken off above.
  p.bytesDone += written;
  if (p.bytesDone == bytes.size()) {
    // This can free the packet, so p and bytes must not be used afterwards.
    completeCurrentWrite();
    // Posted instead of called, so other work on the socket queue gets its turn between two writes
    // and a long queue does not recurse.
    socketQueue_->async([self = shared_from_this()] { self->maybeDequeueWrite(); });
  } else if (!error) {
    // A short send means the kernel's buffer is full: with 600 of 1000 taken, the other 400 wait
    // until the source reports room.
    if (!waiting) {
      flags_ &= ~kCanAcceptBytes;
      resumeWriteSource();
    }
    if (written > 0) {
      // Reports the bytes of this send, not the total. The piece that finishes a packet is not
      // reported here, only through its tag.
      deliver([self = shared_from_this(), written, tag = p.tag](TarvexSocketDelegate& d) {
        d.socketDidWritePartialDataOfLengthTag(self, written, tag);
      });
    }
  }
  if (error) closeWithError(error);
}

// Tells the delegate that the kernel has taken all the bytes, which does not mean that the peer
// has received them.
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
  if (currentWrite_) queuedWriteBytes_ -= currentWrite_->buffer->size() - currentWrite_->bytesDone;
  currentWrite_.reset();
}

void TarvexSocket::dropQueuedWrites() {
  // Covers the waiting packets only; the current write is settled by endCurrentWrite.
  for (const auto& p : writeQueue_) queuedWriteBytes_ -= p->buffer->size() - p->bytesDone;
  writeQueue_.clear();
}

void TarvexSocket::setupWriteTimer(double timeout) {
  if (timeout < 0) return;
  writeTimer_ = startOneShot(shared_from_this(), socketQueue_, seconds(timeout),
                             [](TarvexSocket& s) { s.doWriteTimeout(); });
}

void TarvexSocket::doWriteTimeout() {
  if (!currentWrite_) return;
  // Nothing more is sent until the answer is in, so the bytesDone given to the delegate stays true
  // while it decides.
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
  // An answer can arrive after its write has ended and another has become current; it must not
  // extend or close on behalf of that one.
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
  // A sized buffer has room for the pipe of a long round trip besides its wait; its levels
  // count what it holds beyond the pipe.
  const double minRtt = r.minRttMicroseconds / 1e6;
  // The pipe's share is capped at half the buffer, so the size left for the levels is never less
  // than the other half. With size 200000, a pipe of 150000 and 130000 held, the pipe counts as
  // 100000, leaving 30000 held of 100000.
  const int32_t pipe = sizer_ ? std::min(sizer_->pipeBytes(minRtt), r.size / 2) : 0;
  const int32_t held = std::max(r.held - pipe, 0), size = r.size - pipe;
  const int level = settled_ ? settled_->reading(dispatch::now(), held, size, r.peerWindow) : sendBufferLevel(held, size);
  if (level != lastPer_) {
    // Synchronous: the observers run here, before the write goes out.
    notify::NotificationCenter::defaultCenter().post(sendBufferLevelName(level));
    LOG_INFO("____________current__{}, total__{}, per__{:.2f}", held, size, sendBufferRatio(held, size));
  }
  lastPer_ = level;
  if (sizer_) {
    // The sizer gets the raw held count, pipe included, unlike the levels above. Without a result
    // the buffer keeps its size.
    if (auto sized = sizer_->update(dispatch::now(), bytesWritten_, r.held, minRtt)) setSendBufferSize(fd, *sized);
  }
}

void TarvexSocket::setSendBufferSize(int fd, int32_t size) {
  // Linux keeps twice the size given (the other half for its own bookkeeping) and reports that;
  // the kernel probe halves it back. Setting it also ends the kernel's own growing of the buffer.
  int value = size;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0) {
    LOG_WARN("send buffer size {} not taken: errno {}", size, errno);
    return;
  }
  // Bytes per second become kbit/s, so 125000 logs as 1000; -1 stands for no rate yet.
  LOG_INFO("send buffer sized {} bytes, {:.0f} kbit/s leaving", size,
           sizer_ && sizer_->rate() >= 0 ? sizer_->rate() * 8 / 1000 : -1.0);
}

// Levels are otherwise measured only before a write, so a 5 with nothing left to write would
// keep capture paused for good.
void TarvexSocket::updateLevelWatch() {
  const bool wanted = (flags_ & kConnected) && lastPer_ == 5 && !currentWrite_ && writeQueue_.empty();
  if (wanted && !levelTimer_) {
    // The socket owns this timer, so a strong pointer in the handler would keep both alive for
    // good.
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
  // A write may have begun since the timer was set, and it measures for itself. The call below
  // then stops the timer once the level has left 5, a write is under way or the connection is
  // gone.
  if ((flags_ & kConnected) && !currentWrite_ && writeQueue_.empty()) measureSendBufferLevel(connectedFd());
  updateLevelWatch();
}

}  // namespace pivra::stream
