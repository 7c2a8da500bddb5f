/*
 * Provides the far end of TCP connections for tests, on loopback addresses only: a listener with
 * its accepted connections, ports that hang or refuse, and a reader that drains a connection in
 * the background. Socket calls on a connection are non-blocking and fall back to poll against a
 * deadline, so a stuck client ends in a short or false result and not in a hung test. Setup
 * failures throw instead. BackgroundReader shares its buffer and end flag with the test thread
 * under one mutex.
 */
#include "support/loopback_peer/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/loopback.h"

namespace pivra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reports errno, so it must follow the failed call closely.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("loopback peer: " + what + ": " + std::strerror(errno));
}

sockaddr_in makeAddress(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("loopback peer: bad address " + address);
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) throw std::runtime_error("loopback peer: not a loopback address " + address);
  return a;
}

int boundSocket(const std::string& address, uint16_t port, int receiveBuffer, uint16_t* boundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set before listen, because accepted sockets inherit the buffer size and TCP settles its window
  // scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in a = makeAddress(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    fail("bind " + address + ":" + std::to_string(port));
  }
  // Port 0 lets the kernel choose, so the real port is read back from the socket.
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *boundPort = ntohs(a.sin_port);
  return fd;
}

// Clamped at 0, since poll takes a negative timeout as waiting forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; the revents, or 0 at time-out.
short waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    // An interrupted poll goes round again with only the time left. Other failures become POLLERR,
    // which sends the readers back to recv for the real error and makes sendAll give up.
    if (errno != EINTR) return POLLERR;
  }
}

std::string ownAddress(std::string address) { return address.empty() ? allocateLoopbackAddress() : address; }

}  // namespace

// ---- PeerConnection ------------------------------------------------------------------------

PeerConnection::PeerConnection(int fd) : fd_(fd) {}
PeerConnection::~PeerConnection() { close(); }

// The timeout covers the whole buffer, not each write. On false, part of the bytes may already
// have been sent.
bool PeerConnection::sendAll(const Bytes& bytes, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!(waitFor(fd_, POLLOUT, deadline) & POLLOUT)) return false;
  }
  return true;
}

bool PeerConnection::sendAll(std::string_view text, milliseconds timeout) {
  return sendAll(Bytes(text.begin(), text.end()), timeout);
}

// Returns fewer than n bytes on end of stream, error or time-out, so callers check the size.
Bytes PeerConnection::readExactly(size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes out;
  out.reserve(n);
  uint8_t buf[65536];
  while (out.size() < n) {
    // Never asks for more than is still missing, which leaves later bytes for the next read: for n
    // = 100000, a full first read of 65536 is followed by a request for at most 34464.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
    if (r > 0) {
      out.insert(out.end(), buf, buf + r);
      continue;
    }
    if (r == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (!(waitFor(fd_, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR))) break;
  }
  return out;
}

Bytes PeerConnection::readAvailable(milliseconds idle) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) {
      out.insert(out.end(), buf, buf + r);
      continue;
    }
    if (r == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    // The idle time starts afresh at each wait, so it limits the gap between arrivals and not the
    // total duration.
    if (!(waitFor(fd_, POLLIN, Clock::now() + idle) & (POLLIN | POLLHUP | POLLERR))) break;
  }
  return out;
}

// Discards what arrives unless `into` is given. A connection reset counts as the end too.
bool PeerConnection::waitForEof(milliseconds timeout, Bytes* into) {
  const auto deadline = Clock::now() + timeout;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) {
      if (into) into->insert(into->end(), buf, buf + r);
      continue;
    }
    if (r == 0) return true;
    if (errno == ECONNRESET) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!(waitFor(fd_, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR))) return false;
  }
}

// Linux reports double the size requested through SO_RCVBUF, so a request of 4096 typically reads
// back as 8192.
int PeerConnection::receiveBufferSize() const {
  int size = 0;
  socklen_t len = sizeof(size);
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// Ends only the sending direction: the client sees end of stream while this side can still read.
void PeerConnection::halfClose() { ::shutdown(fd_, SHUT_WR); }

void PeerConnection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close drop unsent data and send RST instead of
  // FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close();
}

void PeerConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor runs after reset().
  fd_ = -1;
}

// ---- LoopbackListener ----------------------------------------------------------------------

LoopbackListener::LoopbackListener(ListenerOptions options) : address_(ownAddress(options.address)) {
  fd_ = boundSocket(address_, options.port, options.receiveBuffer, &port_);
  if (::listen(fd_, options.backlog) != 0) fail("listen");
}

LoopbackListener::~LoopbackListener() { close(); }

// Null means closed, timed out or failed; the caller cannot tell which.
std::unique_ptr<PeerConnection> LoopbackListener::accept(milliseconds timeout) {
  if (fd_ < 0) return nullptr;
  if (!(waitFor(fd_, POLLIN, Clock::now() + timeout) & POLLIN)) return nullptr;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::make_unique<PeerConnection>(c);
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- HangingListener -----------------------------------------------------------------------

HangingListener::HangingListener(std::string address) : address_(ownAddress(std::move(address))) {
  fd_ = boundSocket(address_, 0, 0, &port_);
  if (::listen(fd_, 0) != 0) fail("listen");
  // Fill the accept queue until a connect stays pending: from then on SYNs are dropped.
  const sockaddr_in target = makeAddress(address_, port_);
  for (int i = 0; i < 16; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c < 0) fail("socket");
    // Kept open until the destructor, so that the fillers go on occupying the queue.
    fillers_.push_back(c);
    int r = ::connect(c, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    if (r == 0) continue;
    if (errno != EINPROGRESS) fail("connect");
    // No event within 300 ms means the handshake got no answer, so the queue is full. Otherwise
    // the connect has settled and the next filler is tried.
    if (waitFor(c, POLLOUT, Clock::now() + milliseconds(300)) == 0) return;  // this one hangs
  }
  throw std::runtime_error("loopback peer: the backlog never filled");
}

HangingListener::~HangingListener() {
  for (int c : fillers_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

// ---- RefusingPort --------------------------------------------------------------------------

RefusingPort::RefusingPort(std::string address) : address_(ownAddress(std::move(address))) {
  // Bound but never put into listening state, so connects are refused while the descriptor holds
  // the port.
  fd_ = boundSocket(address_, 0, 0, &port_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- BackgroundReader ----------------------------------------------------------------------

BackgroundReader::BackgroundReader(PeerConnection& connection, size_t chunk, std::chrono::microseconds pause)
    : fd_(connection.fd()) {
  // The thread uses the descriptor number copied above, so the connection must stay open until
  // stop() has returned.
  thread_ = std::thread([this, chunk, pause] { run(chunk, pause); });
}

BackgroundReader::~BackgroundReader() { stop(); }

void BackgroundReader::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BackgroundReader::run(size_t chunk, std::chrono::microseconds pause) {
  Bytes buf(chunk);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short time-out lets the loop notice stop_ within about 20 ms on a quiet connection.
    int r = ::poll(&p, 1, 20);
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      std::lock_guard l(m_);
      bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + n);
      cv_.notify_all();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      std::lock_guard l(m_);
      // Errors such as a reset also set this flag, which releases waiters early. Leaving through
      // stop_ does not set it.
      eof_ = true;
      cv_.notify_all();
      return;
    }
    // Sleeps with the mutex released. Chunks of 1000 bytes with a 10 ms pause take in at most
    // about 100000 bytes a second.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

size_t BackgroundReader::count() const {
  std::lock_guard l(m_);
  return bytes_.size();
}

Bytes BackgroundReader::bytes() const {
  std::lock_guard l(m_);
  return bytes_;
}

bool BackgroundReader::sawEof() const {
  std::lock_guard l(m_);
  return eof_;
}

bool BackgroundReader::waitForCount(size_t n, milliseconds timeout) const {
  std::unique_lock l(m_);
  // End of stream wakes the wait too, as no more bytes can come; the result still depends on the
  // count alone.
  cv_.wait_for(l, timeout, [&] { return bytes_.size() >= n || eof_; });
  return bytes_.size() >= n;
}

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one, so a
// receiver can check content without a stored copy. Unsigned arithmetic wraps modulo 2^32: seed 0
// starts at x = 12345, the first step gives 3554416254, and bits 16 to 23 of that make the first
// byte 220.
Bytes patternBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace pivra::test
