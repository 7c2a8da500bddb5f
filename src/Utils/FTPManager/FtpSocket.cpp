/*
 * Runs one non-blocking TCP connection on a read source and a write source that share a queue.
 * connect() starts it, and the first writable event settles whether it succeeded; after that the
 * read source delivers bytes, and the write source runs only while pending_ holds bytes the kernel
 * has not taken. Failures and the peer's end of stream go through finish(), which shares the
 * closed_ flag with close(), so the connection ends once whichever comes first.
 */
#include "Utils/FTPManager/FtpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pivra::ftp {

namespace {

std::string numericHost(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {0};
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

}  // namespace

std::shared_ptr<FtpSocket> FtpSocket::connect(const std::string& host, uint16_t port, dispatch::QueuePtr queue,
                                              Events events, Options options, int* error) {
  auto fail = [error](int e) -> std::shared_ptr<FtpSocket> {
    if (error) *error = e;
    return nullptr;
  };
  if (host.empty() || port == 0) return fail(EINVAL);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Resolving a name can block the calling thread. Only the first address found is tried.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return fail(EHOSTUNREACH);
  }
  const addrinfo* a = found;
  const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    freeaddrinfo(found);
    return fail(e);
  }
  if (options.noDelay) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  // errno is saved at once, because the cleanup calls that follow may change it.
  const int e = rc == 0 ? 0 : errno;
  freeaddrinfo(found);
  // EINPROGRESS is the normal case for a non-blocking connect. An immediate success takes the same
  // path, so the connected event comes from the queue in both cases.
  if (rc != 0 && e != EINPROGRESS) {
    ::close(fd);
    return fail(e);
  }
  auto s = std::make_shared<FtpSocket>(Token{}, fd, std::move(queue), std::move(events), options);
  // The socket owns its sources and they own these handlers, so a strong pointer would form a
  // cycle and the socket would never be freed. The lock keeps it alive while an event runs.
  std::weak_ptr<FtpSocket> weak = s;
  s->readSource_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->onReadable();
  });
  s->writeSource_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->onWritable();
  });
  // Writability reports the end of the connect; the write source starts resumed for that.
  s->writeSource_->resume();
  return s;
}

FtpSocket::FtpSocket(Token, int fd, dispatch::QueuePtr queue, Events events, Options options)
    : fd_(fd), queue_(std::move(queue)), events_(std::move(events)), options_(options) {
  // A chunk of 0 must not reach recv(), whose result of 0 would be taken for the peer's end of
  // stream.
  readBuffer_.resize(options_.readChunk == 0 ? 2048 : options_.readChunk);
  readSource_ = dispatch::createIoSource(fd_, dispatch::IoDirection::Read, queue_);
  writeSource_ = dispatch::createIoSource(fd_, dispatch::IoDirection::Write, queue_);
  // The descriptor is closed once both sources are done with it.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  auto cancelled = [remaining, fd] {
    // fetch_sub returns the count before the subtraction, so the second handler to run sees 1 and
    // closes. Closing earlier could let the descriptor number be reused while a source still
    // watches it.
    if (remaining->fetch_sub(1) == 1) ::close(fd);
  };
  readSource_->setCancelHandler(cancelled);
  writeSource_->setCancelHandler(cancelled);
}

FtpSocket::~FtpSocket() {
  closed_.store(true);
  readSource_->cancel();
  writeSource_->cancel();
}

bool FtpSocket::write(const uint8_t* bytes, size_t size) {
  if (closed_.load()) return false;
  // Sends directly only when nothing is waiting; otherwise new bytes would overtake older ones.
  // Before the connect has ended they are just kept.
  if (pendingBytes() == 0 && connected_) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that
      // could end the process.
      const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
      if (n > 0) {
        bytes += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The closed event runs inside this call, before write() returns. A false result can
      // therefore mean a dead connection as well as bytes kept for later.
      finish(n < 0 ? errno : EPIPE, true);
      return false;
    }
    if (size == 0) return true;
  }
  if (pendingStart_ > 0 && pendingStart_ == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
  }
  pending_.insert(pending_.end(), bytes, bytes + size);
  if (connected_) writeSource_->resume();
  return false;
}

void FtpSocket::send(std::string bytes) {
  std::weak_ptr<FtpSocket> weak = weak_from_this();
  // The queued block owns the bytes but not the socket; if the socket is gone by then, they are
  // dropped.
  queue_->async([weak, bytes = std::move(bytes)] {
    if (auto s = weak.lock()) s->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  });
}

void FtpSocket::shutdownWrite() {
  std::weak_ptr<FtpSocket> weak = weak_from_this();
  queue_->async([weak] {
    auto s = weak.lock();
    if (!s || s->closed_.load()) return;
    if (s->pendingBytes() > 0 || !s->connected_) {
      s->shutdownAfterPending_ = true;
      return;
    }
    ::shutdown(s->fd_, SHUT_WR);
  });
}

void FtpSocket::close() {
  if (closed_.exchange(true)) return;
  // Cancelling stops every handler that has not started; the descriptor closes after both.
  readSource_->cancel();
  writeSource_->cancel();
}

std::string FtpSocket::peerHost() const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  return peerHost_;
}

void FtpSocket::finish(int error, bool report) {
  // The exchange lets a single caller through, so no second end is reported, nor one after
  // close().
  if (closed_.exchange(true)) return;
  readSource_->cancel();
  writeSource_->cancel();
  if (!report) return;
  if (!connected_) {
    // An error of 0 would read as success here, so it is replaced.
    if (events_.connected) events_.connected(error == 0 ? ECONNREFUSED : error);
  } else if (events_.closed) {
    events_.closed(error);
  }
}

void FtpSocket::onWritable() {
  if (closed_.load()) return;
  if (!connected_) {
    int err = 0;
    socklen_t len = sizeof err;
    // The outcome of a non-blocking connect is kept in SO_ERROR; being writable alone does not
    // prove success.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      finish(err, true);
      return;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      // Writable without an error but not connected: the connect failed after all.
      finish(errno == ENOTCONN ? ECONNREFUSED : errno, true);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(peerMutex_);
      peerHost_ = numericHost(reinterpret_cast<sockaddr*>(&peer), plen);
    }
    // Set before the event, so that a write() from inside it can send at once.
    connected_ = true;
    // An idle connected socket is nearly always writable, so a running write source would keep
    // firing with nothing to send.
    writeSource_->suspend();
    readSource_->resume();
    if (events_.connected) events_.connected(0);
    // The event may have closed the socket. Bytes written before the connect ended are still
    // pending and need the write source again.
    if (closed_.load()) return;
    if (pendingBytes() > 0) writeSource_->resume();
    return;
  }
  flushPending();
}

void FtpSocket::flushPending() {
  while (pendingBytes() > 0) {
    const ssize_t n = ::send(fd_, pending_.data() + pendingStart_, pendingBytes(), MSG_NOSIGNAL);
    if (n > 0) {
      pendingStart_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the source fires again
    finish(n < 0 ? errno : EPIPE, true);
    return;
  }
  pending_.clear();
  pendingStart_ = 0;
  // Suspended before the drained event: a write() made there may leave bytes pending and resume
  // the source, and a later suspend would strand them.
  writeSource_->suspend();
  // Done only after the last pending byte is sent, since sends after the shutdown would fail.
  if (shutdownAfterPending_) {
    shutdownAfterPending_ = false;
    ::shutdown(fd_, SHUT_WR);
  }
  if (events_.drained) events_.drained();
}

void FtpSocket::onReadable() {
  if (closed_.load() || !connected_) return;
  // One read per event; whatever is left in the kernel makes the source fire again.
  const ssize_t n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), 0);
  if (n > 0) {
    if (events_.received) events_.received(readBuffer_.data(), static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // A result of 0 is the peer's orderly end of stream and is reported as error 0.
  finish(n == 0 ? 0 : errno, true);
}

}  // namespace pivra::ftp
