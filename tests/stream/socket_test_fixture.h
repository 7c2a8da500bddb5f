#pragma once
// Shared set-up of the stream socket tests: a recording delegate on a serial queue, sockets made
// for it, and short real-time waits for "nothing more happens".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "stream/TarvexSocket.h"
#include "support/loopback_peer/loopback_peer.h"
#include "support/test_main_loop.h"
#include "recording_delegate.h"

namespace pivra::stream::testing {

using namespace std::chrono_literals;
using test::Bytes;
using test::BackgroundReader;
using test::HangingListener;
using test::ListenerOptions;
using test::LoopbackListener;
using test::PeerConnection;
using test::RefusingPort;

// A plain blocking socket (no TarvexSocket) connected to the listener; -1 when the connect fails.
inline int connectPlainSocket(const LoopbackListener& listener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener.port());
  ::inet_pton(AF_INET, listener.address().c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SocketFixture : public ::testing::Test {
 public:
  // Ends a socket when its scope ends, a failed ASSERT included: closes it, and drops it as its
  // last owner once every callback it had queued has run. Declared after the locals an onEvent
  // uses, so that no callback reaches them once they are gone and none of the socket's work
  // runs on into the next test or the process's exit (callbacks hold the socket).
  class Ending {
   public:
    explicit Ending(TarvexSocketPtr& sock) : sock_(sock) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() {
      if (!sock_) return;
      sock_->disconnect();
      if (!test::releaseLast(sock_)) ADD_FAILURE() << "callbacks of the socket still hold it";
    }

   private:
    TarvexSocketPtr& sock_;
  };
  [[nodiscard]] static Ending endWithScope(TarvexSocketPtr& sock) { return Ending(sock); }

  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  dispatch::QueuePtr delegateQueue = dispatch::createSerialQueue("test.delegate");

  TarvexSocketPtr makeSocket(dispatch::QueuePtr queue = nullptr) {
    return TarvexSocket::initWithDelegateDelegateQueue(delegate, queue ? queue : delegateQueue);
  }

  // Connects `sock` to the listener and accepts the connection; fails the test otherwise.
  std::unique_ptr<PeerConnection> connectTo(const TarvexSocketPtr& sock, LoopbackListener& listener,
                                            double timeout = 5.0) {
    const size_t before = delegate->count(Kind::Connect);
    SocketError err;
    EXPECT_TRUE(sock->connectToHostOnPortWithTimeoutError(listener.address(), listener.port(), timeout, &err))
        << err.text;
    auto peer = listener.accept();
    EXPECT_NE(peer, nullptr);
    EXPECT_TRUE(delegate->waitFor(Kind::Connect, before + 1)) << delegate->summary();
    return peer;
  }

 protected:
  // Returns once the socket queue has run what it had queued when the last callback was posted,
  // and what that work queued in turn (a synchronous call waits behind queued blocks).
  static void quiesce(const TarvexSocketPtr& sock) {
    sock->isConnected();
    sock->isConnected();
  }

  // Lets queued work run for a short real while (to see that nothing more arrives).
  void settle(std::chrono::milliseconds d = 150ms) { test::runFor(d); }
};

}  // namespace pivra::stream::testing
