// Connecting and closing: checks before an attempt, lookups, refusals, the connect time-out,
// disconnect and destruction.
#include <netdb.h>

#include <cerrno>
#include <future>

#include "socket_test_fixture.h"
#include "support/manual_clock.h"

namespace pivra::stream::testing {
namespace {

// Runs the connection life cycle of TarvexSocket against loopback listeners that accept, refuse or
// never answer. A failure found before the attempt comes back through the return value and the
// SocketError out-parameter, while a later one arrives as a Disconnect event at the recording
// delegate. A typical test starts an action, waits for the event that ends it, lets things settle
// and then compares the whole event list, so an extra callback shows as well as a missing one.
// Cases about time-outs install a ManualClockScope before they connect and advance virtual time
// instead of sleeping.
class ConnectTest : public SocketFixture {};

// Breaks one precondition per case and expects the same shape of failure: false, an error in the
// socket's own domain and a socket that is still disconnected. The caller already holds the error,
// so no Disconnect event may repeat it.
TEST_F(ConnectTest, ChecksBeforeAnAttemptFailWithCodeAndTextAndNoCallback) {
  struct Case {
    const char* name;
    // A factory rather than a ready socket, because the broken part may be a constructor argument
    // or a later setting. It takes the fixture to reach its delegate and queue.
    std::function<TarvexSocketPtr(ConnectTest&)> make;
    std::string host;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"empty host", [](ConnectTest& t) { return t.makeSocket(); }, "", 2,
       "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string."},
      {"no delegate",
       [](ConnectTest& t) {
         std::shared_ptr<TarvexSocketDelegate> gone = std::make_shared<RecordingDelegate>();
         std::weak_ptr<TarvexSocketDelegate> weak = gone;
         // The delegate dies before the socket is made, so the weak pointer handed over has
         // already expired.
         gone.reset();
         return TarvexSocket::initWithDelegateDelegateQueue(weak, t.delegateQueue);
       },
       "127.0.0.1", 1, "Attempting to connect without a delegate. Set a delegate first."},
      {"no delegate queue", [](ConnectTest& t) { return TarvexSocket::initWithDelegateDelegateQueue(t.delegate, nullptr); },
       "127.0.0.1", 1, "Attempting to connect without a delegate queue. Set a delegate queue first."},
      {"both families disabled",
       [](ConnectTest& t) {
         auto s = t.makeSocket();
         // Both families must be off for this refusal. With one still on, the call is accepted and
         // a missing record is reported after the lookup, as in
         // DisabledFamilyWithoutARecordOfTheOtherIsAnError.
         s->setIPv4Enabled(false);
         s->setIPv6Enabled(false);
         return s;
       },
       "127.0.0.1", 1, "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
  };
  // The port really accepts, so a socket that skipped its check would be caught by the accept()
  // after the loop.
  LoopbackListener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = c.make(*this);
    SocketError err;
    EXPECT_FALSE(sock->connectToHostOnPortWithTimeoutError(c.host, listener.port(), 5, &err));
    EXPECT_EQ(err.domain, kTarvexSocketErrorDomain);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.text, c.text);
    EXPECT_TRUE(sock->isDisconnected());
    EXPECT_FALSE(sock->isConnected());
  }
  EXPECT_EQ(listener.accept(100ms), nullptr);
  settle();
  EXPECT_TRUE(delegate->events().empty()) << delegate->summary();
}

// The hanging listener keeps the first attempt pending while the second call is made. The refusal
// must stay local to that second call: the first attempt keeps its 5 s limit and ends by it.
TEST_F(ConnectTest, SecondConnectWhileConnectingIsRefusedAndTheFirstGoesOn) {
  test::ManualClockScope clock;
  HangingListener hang;
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(hang.address(), hang.port(), 5));
  // During an attempt neither state holds, so isConnected() and isDisconnected() are not
  // opposites.
  EXPECT_FALSE(sock->isDisconnected());
  EXPECT_FALSE(sock->isConnected());

  SocketError err;
  EXPECT_FALSE(sock->connectToHostOnPortWithTimeoutError(hang.address(), hang.port(), 5, &err));
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(err.text, "Attempting to connect while connected or accepting connections. Disconnect first.");

  clock.advance(5s);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  settle();
  // One event in all: the refused call may neither post a Disconnect of its own nor leave a second
  // timer behind.
  ASSERT_EQ(delegate->events().size(), 1u) << delegate->summary();
  EXPECT_TRUE(delegate->events()[0].error->is(SocketErrorCode::ConnectTimeout));
}

// The Connect event and the socket's getters must name the same peer, and the callback must have
// run on the delegate queue.
TEST_F(ConnectTest, ConnectReportsThePeerOnTheDelegateQueue) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  auto e = delegate->last(Kind::Connect);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, listener.address());
  EXPECT_EQ(e->port, listener.port());
  EXPECT_FALSE(e->socketNull);
  EXPECT_EQ(e->queue, "test.delegate");
  EXPECT_TRUE(sock->isConnected());
  EXPECT_FALSE(sock->isDisconnected());
  EXPECT_EQ(sock->connectedHost(), listener.address());
  EXPECT_EQ(sock->connectedPort(), listener.port());

  SocketError err;
  // A connected socket refuses with the same code 1 as a connecting one, and the live connection
  // survives the refusal.
  EXPECT_FALSE(sock->connectToHostOnPortWithTimeoutError(listener.address(), listener.port(), 5, &err));
  EXPECT_EQ(err.code, 1);
  EXPECT_TRUE(sock->isConnected());
}

TEST_F(ConnectTest, LocalhostConnectsOverIPv4) {
  ListenerOptions options;
  // The name also has an ::1 record, but the listener is bound to the IPv4 address, so the
  // accepted peer below must have come over IPv4.
  options.address = "127.0.0.1";
  LoopbackListener listener(options);
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError("localhost", listener.port(), 5));
  auto peer = listener.accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(delegate->waitFor(Kind::Connect));
  EXPECT_EQ(delegate->last(Kind::Connect)->host, "127.0.0.1");
  // 500 ms is longer than the default alternate address delay of 0.3 s, so a late start of the
  // other family would fall inside this wait.
  settle(500ms);  // past the delay of the second family: it must not interfere
  EXPECT_EQ(delegate->summary(), "Connect ");
  EXPECT_TRUE(sock->isConnected());
}

// The order of the records is part of the check: index 0 is IPv4 and index 1 is IPv6, both with
// the port filled in.
TEST_F(ConnectTest, LookupGivesLoopbackRecordsWithoutTheResolver) {
  for (const char* host : {"localhost", "loopback"}) {
    SCOPED_TRACE(host);
    SocketError err;
    auto records = TarvexSocket::lookupHostPortError(host, 4321, &err);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(TarvexSocket::isIPv4Address(records[0]));
    EXPECT_EQ(TarvexSocket::hostFromAddress(records[0]), "127.0.0.1");
    // 4321 is 0x10E1. If just one of the lookup and the reader skipped the network byte order, it
    // would come back as 0xE110, which is 57616.
    EXPECT_EQ(TarvexSocket::portFromAddress(records[0]), 4321);
    EXPECT_TRUE(TarvexSocket::isIPv6Address(records[1]));
    EXPECT_EQ(TarvexSocket::hostFromAddress(records[1]), "::1");
    EXPECT_EQ(TarvexSocket::portFromAddress(records[1]), 4321);
  }
  // Any other name goes to the resolver; a numeric one is answered without a query.
  SocketError err;
  auto numeric = TarvexSocket::lookupHostPortError("127.0.0.5", 80, &err);
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_EQ(TarvexSocket::hostFromAddress(numeric[0]), "127.0.0.5");
  EXPECT_EQ(TarvexSocket::portFromAddress(numeric[0]), 80);
}

// The helpers take raw bytes, so length and family both have to fit before the bytes are read as a
// socket address. A record that does not fit gives an empty host and port 0.
TEST_F(ConnectTest, AddressRecordsAreCheckedBeforeTheyAreRead) {
  Data tooShort(8, 0);
  // Sets the low byte of the family field on a little-endian host. The family is then right, and
  // the length, 8 bytes against the 16 of a sockaddr_in, is what must reject the record.
  tooShort[0] = AF_INET;
  EXPECT_FALSE(TarvexSocket::isIPv4Address(tooShort));
  EXPECT_EQ(TarvexSocket::hostFromAddress(tooShort), "");
  EXPECT_EQ(TarvexSocket::portFromAddress(tooShort), 0);
  // A record of IPv4 size that claims to be IPv6 must not be read as one.
  Data claimsV6(16, 0);
  // A sockaddr_in6 takes 28 bytes on Linux, so reading one here would run 12 bytes past the end.
  claimsV6[0] = AF_INET6;
  EXPECT_FALSE(TarvexSocket::isIPv6Address(claimsV6));
  EXPECT_EQ(TarvexSocket::hostFromAddress(claimsV6), "");
}

// A label longer than 63 characters cannot be put in a query, so the resolver fails without
// sending anything.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";

// Follows one resolver failure along both ways out: the direct lookup fills the out-parameter, and
// a connect reports it through Disconnect. Domain and code must agree, so a caller can tell a name
// failure from a socket failure.
TEST_F(ConnectTest, ResolverFailureIsANetDBError) {
  SocketError err;
  EXPECT_TRUE(TarvexSocket::lookupHostPortError(kUnresolvable, 80, &err).empty());
  EXPECT_EQ(err.domain, kNetDBErrorDomain);
  EXPECT_NE(err.code, 0);
  EXPECT_EQ(err.text, ::gai_strerror(err.code));

  auto sock = makeSocket();
  // Returns true because the host is not empty; the lookup comes later, so its failure can arrive
  // only as an event.
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(kUnresolvable, 80, 5));
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  auto e = delegate->last(Kind::Disconnect);
  ASSERT_TRUE(e->error);
  EXPECT_EQ(e->error->domain, kNetDBErrorDomain);
  EXPECT_EQ(e->error->code, err.code);
  EXPECT_TRUE(sock->isDisconnected());
}

// The refusal is found after the call has returned true, so it comes with the Disconnect event:
// errno in the code and the failing function in the reason.
TEST_F(ConnectTest, RefusedConnectIsAConnectError) {
  RefusingPort refusing;
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(refusing.address(), refusing.port(), 5));
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  // The wait is satisfied by the first Disconnect; settling gives a wrongly repeated one time to
  // arrive before the list is compared.
  settle();
  ASSERT_EQ(delegate->summary(), "Disconnect ");
  const SocketError err = *delegate->events()[0].error;
  EXPECT_EQ(err.domain, kPOSIXErrorDomain);
  EXPECT_EQ(err.code, ECONNREFUSED);
  EXPECT_EQ(err.reason, "Error in connect() function");
  EXPECT_TRUE(sock->isDisconnected());
}

// Checks both sides of the limit: at 4.9 s the attempt still runs, and 0.1 s more, 5.0 s in all,
// ends it. The same socket must then be usable for a normal connect.
TEST_F(ConnectTest, ConnectTimeoutThenAGoodConnectWithoutStrayCallbacks) {
  test::ManualClockScope clock;
  HangingListener hang;
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(hang.address(), hang.port(), 5));
  clock.advance(4900ms);
  settle();
  EXPECT_TRUE(delegate->events().empty()) << delegate->summary();
  EXPECT_FALSE(sock->isDisconnected());

  clock.advance(100ms);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  auto e = delegate->last(Kind::Disconnect);
  ASSERT_TRUE(e->error);
  EXPECT_EQ(e->error->domain, kTarvexSocketErrorDomain);
  // Checks the raw number where another test uses SocketErrorCode::ConnectTimeout, so a renumbered
  // enum would be noticed.
  EXPECT_EQ(e->error->code, 3);
  EXPECT_EQ(e->error->text, "Attempt to connect to host timed out");
  EXPECT_TRUE(sock->isDisconnected());

  LoopbackListener good;
  auto peer = connectTo(sock, good);
  ASSERT_NE(peer, nullptr);
  // Nothing of the first attempt may surface later, in real or in virtual time.
  clock.advance(30s);
  settle(400ms);
  EXPECT_EQ(delegate->summary(), "Disconnect Connect ");
  EXPECT_TRUE(sock->isConnected());
}

// Connects under way wait for writability on the socket queue, not in a blocked thread of the
// shared pool: many silent hosts must leave the pool free for everybody else.
TEST_F(ConnectTest, ConnectsToSilentHostsHoldNoPoolThread) {
  HangingListener hang;
  std::vector<TarvexSocketPtr> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(makeSocket());
    // -1 switches the time-out off, so all twelve attempts are still pending when the pool is
    // probed.
    ASSERT_TRUE(waiting.back()->connectToHostOnPortWithTimeoutError(hang.address(), hang.port(), -1));
  }
  settle(300ms);
  std::atomic<bool> ran{false};
  // A plain task on the shared pool is the probe: it stays queued if the pending connects have
  // used up the threads.
  dispatch::globalQueue()->async([&] {
    ran = true;
    test::wakeMainLoop();
  });
  EXPECT_TRUE(test::runUntil([&] { return ran.load(); }, 20s));

  LoopbackListener good;
  auto sock = makeSocket();
  auto peer = connectTo(sock, good);
  EXPECT_TRUE(sock->isConnected());
  for (auto& s : waiting) EXPECT_FALSE(s->isConnected());
  // All the sockets report to the one delegate, so a lone Connect also shows that the twelve
  // waiting ones stayed silent.
  EXPECT_EQ(delegate->summary(), "Connect ");
}

// Holds every thread of the shared pool until release(), so work queued there waits.
class PoolBlocker {
 public:
  // There must be at least as many tasks as the pool has threads, or a free thread would still run
  // the lookup. Each task holds a copy of one shared future, so a single set_value frees them all.
  PoolBlocker() {
    auto f = released_.get_future().share();
    for (int i = 0; i < 64; ++i) dispatch::globalQueue()->async([f] { f.wait(); });
  }
  // The pool belongs to the whole process, so it is freed even when a failed assertion leaves the
  // test early.
  ~PoolBlocker() { release(); }
  void release() {
    // set_value throws on a promise that is already satisfied, and the destructor calls release()
    // again after the test has done so.
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// With the pool full, the first lookup cannot run before its 1 s limit expires, and a second
// attempt starts while that lookup is still queued. Once the pool is free, the old answer belongs
// to an ended attempt and must be dropped, or the listener would see two connections.
TEST_F(ConnectTest, ALookupThatAnswersAfterTheAttemptEndedChangesNothing) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  // Has to be in place before the connect, or the lookup could answer at once. Being declared
  // after the socket, it is also destroyed first.
  PoolBlocker blocker;
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(listener.address(), listener.port(), 1));
  clock.advance(1s);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  EXPECT_EQ(delegate->last(Kind::Disconnect)->error->code, 3);
  // A new attempt before the old lookup answers: only the new one may connect.
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(listener.address(), listener.port(), 5));
  blocker.release();
  auto peer = listener.accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(delegate->waitFor(Kind::Connect));
  // A second accept that comes back empty shows that the old lookup opened no connection.
  EXPECT_EQ(listener.accept(300ms), nullptr);
  settle();
  EXPECT_EQ(delegate->summary(), "Disconnect Connect ");
}

// Ten virtual minutes pass without an event. The end then comes from disconnect(), so the event
// carries no error.
TEST_F(ConnectTest, NoTimeoutMeansTheAttemptWaits) {
  test::ManualClockScope clock;
  HangingListener hang;
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(hang.address(), hang.port(), -1));
  clock.advance(600s);
  settle();
  EXPECT_TRUE(delegate->events().empty()) << delegate->summary();
  EXPECT_FALSE(sock->isDisconnected());
  sock->disconnect();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  EXPECT_FALSE(delegate->last(Kind::Disconnect)->error);
}

// A Disconnect event marks the end of something that was started, so a socket that never started
// has to stay silent.
TEST_F(ConnectTest, DisconnectOnAnIdleSocketPostsNothing) {
  auto sock = makeSocket();
  sock->disconnect();
  settle();
  EXPECT_TRUE(delegate->events().empty());
  EXPECT_TRUE(sock->isDisconnected());
}

// The state changes before disconnect() returns, while the event follows on the delegate queue;
// that is why one is checked at once and the other waited for.
TEST_F(ConnectTest, DisconnectWhileConnectingPostsOneDisconnectWithoutError) {
  test::ManualClockScope clock;
  HangingListener hang;
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(hang.address(), hang.port(), 5));
  sock->disconnect();
  EXPECT_TRUE(sock->isDisconnected());
  clock.advance(10s);  // the cancelled time-out must not fire
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  settle();
  ASSERT_EQ(delegate->summary(), "Disconnect ");
  EXPECT_FALSE(delegate->events()[0].error);
}

// Takes one socket through a full cycle: connect, pile up work, drop it, connect again. Dropped
// operations get no callback and may not leak into the second connection, where the read with tag
// 7 must receive the data.
TEST_F(ConnectTest, DisconnectDropsQueuedReadsAndWritesAndTheSocketConnectsAgain) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  sock->readDataWithTimeoutTag(-1, 2);
  // More than the buffers take, so writes stay queued: the peer does not read.
  sock->writeDataWithTimeoutTagInfo(test::patternBytes(32 << 20), -1, 3);
  // Waits behind the 32 MiB write (32 << 20 is 33,554,432 bytes), so the disconnect meets one
  // write cut off in the middle and one that never began.
  sock->writeDataWithTimeoutTagInfo(test::patternBytes(1000), -1, 4);
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->count(Kind::Partial) > 0; }, 20s));
  sock->disconnect();
  EXPECT_TRUE(sock->isDisconnected());
  EXPECT_FALSE(sock->isConnected());
  EXPECT_EQ(sock->connectedHost(), "");
  EXPECT_EQ(sock->connectedPort(), 0);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  EXPECT_TRUE(peer->waitForEof(20s));
  // The result is ignored because this side has already closed. What counts is that no Read
  // follows, although tags 1 and 2 had asked for data.
  peer->sendAll("late");
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 1u);
  EXPECT_EQ(delegate->count(Kind::Read), 0u);
  EXPECT_EQ(delegate->count(Kind::Write), 0u);
  EXPECT_FALSE(delegate->last(Kind::Disconnect)->error);

  // Reads and writes on a socket that is not started are dropped without a callback.
  sock->readDataWithTimeoutTag(-1, 5);
  // If these two were held over to the next connection, tag 5 would take the bytes meant for tag 7
  // and the last summary would show a Write.
  sock->writeDataWithTimeoutTagInfo(Data{1, 2, 3}, -1, 6);

  delegate->clear();
  auto peer2 = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 7);
  peer2->sendAll("again");
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  auto r = delegate->last(Kind::Read);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "again");
  EXPECT_EQ(r->tag, 7);
  settle();
  EXPECT_EQ(delegate->summary(), "Connect Read ");
}

// Dropping the last reference ends the connection like a disconnect(): one event without an error,
// but with a null socket because the object is gone. An idle socket goes silently.
TEST_F(ConnectTest, DestroyingAStartedSocketReportsWithANullSocket) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock.reset();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  EXPECT_TRUE(delegate->last(Kind::Disconnect)->socketNull);
  EXPECT_FALSE(delegate->last(Kind::Disconnect)->error);
  // End of file at the peer shows that the connection itself was closed, beyond the event being
  // posted.
  EXPECT_TRUE(peer->waitForEof(20s));

  delegate->clear();
  auto idle = makeSocket();
  idle.reset();
  settle();
  EXPECT_TRUE(delegate->events().empty());
}

// Work may be queued as soon as the connect call has returned true; it waits for the connection
// instead of being dropped as on an idle socket.
TEST_F(ConnectTest, ReadsAndWritesQueuedWhileConnectingStartOnceConnected) {
  LoopbackListener listener;
  auto sock = makeSocket();
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(listener.address(), listener.port(), 5));
  sock->writeDataWithTimeoutTagInfo(Data{'h', 'i'}, -1, 11);
  sock->readDataWithTimeoutTag(-1, 12);
  auto peer = listener.accept();
  ASSERT_NE(peer, nullptr);
  auto got = peer->readExactly(2);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hi");
  peer->sendAll("yo");
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  auto ev = delegate->events();
  ASSERT_GE(ev.size(), 3u);
  // Connect must come first. Write and Read are looked up by kind, so their order relative to each
  // other is left open.
  EXPECT_EQ(ev[0].kind, Kind::Connect);
  EXPECT_EQ(delegate->last(Kind::Write)->tag, 11);
  EXPECT_EQ(delegate->last(Kind::Read)->tag, 12);
}

// Pins the defaults as well as the setters, since other tests lean on them, such as the wait in
// LocalhostConnectsOverIPv4 on the 0.3 s delay.
TEST_F(ConnectTest, ConfigurationGettersReflectTheSetters) {
  auto sock = makeSocket();
  EXPECT_TRUE(sock->autoDisconnectOnClosedReadStream());
  EXPECT_TRUE(sock->isIPv4Enabled());
  EXPECT_TRUE(sock->isIPv6Enabled());
  EXPECT_TRUE(sock->isIPv4PreferredOverIPv6());
  EXPECT_DOUBLE_EQ(sock->alternateAddressDelay(), 0.3);
  sock->setAutoDisconnectOnClosedReadStream(false);
  sock->setIPv4Enabled(false);
  sock->setIPv4PreferredOverIPv6(false);
  sock->setAlternateAddressDelay(1.5);
  EXPECT_FALSE(sock->autoDisconnectOnClosedReadStream());
  EXPECT_FALSE(sock->isIPv4Enabled());
  // Still on after IPv4 was switched off: the two flags are independent.
  EXPECT_TRUE(sock->isIPv6Enabled());
  EXPECT_FALSE(sock->isIPv4PreferredOverIPv6());
  EXPECT_DOUBLE_EQ(sock->alternateAddressDelay(), 1.5);
}

// The check before the attempt passes because IPv6 is still enabled, so connect returns true and
// the conflict surfaces after the lookup, through Disconnect.
TEST_F(ConnectTest, DisabledFamilyWithoutARecordOfTheOtherIsAnError) {
  // A numeric IPv4 host has no IPv6 record; disabling IPv4 leaves nothing to connect to.
  auto v4only = makeSocket();
  v4only->setIPv4Enabled(false);
  ASSERT_TRUE(v4only->connectToHostOnPortWithTimeoutError("127.0.0.5", 9, 5));
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  auto e = delegate->last(Kind::Disconnect);
  ASSERT_TRUE(e->error);
  EXPECT_EQ(e->error->code, 8);
  EXPECT_EQ(e->error->text, "IPv4 has been disabled and DNS lookup found no IPv6 address.");
}

}  // namespace
}  // namespace pivra::stream::testing
