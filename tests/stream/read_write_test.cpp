// The data path: reads in order, end of stream, writes to slow and vanished peers, time-outs
// and their extensions, and the order of callbacks.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "socket_test_fixture.h"
#include "stream/Writability.h"
#include "support/manual_clock.h"

namespace pivra::stream::testing {
namespace {

// Drives a connected TarvexSocket from both ends: the test queues reads and writes, makes the peer
// send, stall, close or reset, and compares the recorded delegate events with the expected ones.
// Tags tie an event to its request, and generated byte patterns reveal loss or reordering. A peer
// that does not read makes a large write stall, with a Partial event as the sign that it is under
// way. Time-out cases run on a manual clock; after a time-out question, answered() must come
// before the next clock step, so that the extension is armed before time moves on.
class ReadWriteTest : public SocketFixture {
 protected:
  // Waits until the delegate's answer to a time-out question has been applied by the socket.
  void answered(const TarvexSocketPtr& sock) {
    // The order matters: the delegate queue is drained first so that the answer has been given,
    // and then the socket is quiesced so that it has acted on it. The other way round, the answer
    // could still be under way when the clock moves.
    test::drainQueue(delegateQueue);
    quiesce(sock);
  }
};

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// A read completes with whatever one chunk brings and does not wait for a length. The 3000 bytes
// must therefore complete tag 1 as a whole and leave tag 2 waiting for the next send.
TEST_F(ReadWriteTest, TwoQueuedReadsTakeOneChunkEach) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  sock->readDataWithTimeoutTag(-1, 2);
  // Lets the socket take up both reads before the peer sends, so the chunk meets a read that is
  // already current.
  quiesce(sock);
  const Bytes chunk = test::patternBytes(3000);
  ASSERT_TRUE(peer->sendAll(chunk));  // one send: one segment on loopback
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  settle();
  ASSERT_EQ(delegate->count(Kind::Read), 1u);
  EXPECT_EQ(delegate->last(Kind::Read)->tag, 1);
  EXPECT_EQ(delegate->last(Kind::Read)->data, chunk);
  ASSERT_TRUE(peer->sendAll("next"));
  ASSERT_TRUE(delegate->waitFor(Kind::Read, 2));
  EXPECT_EQ(text(delegate->last(Kind::Read)->data), "next");
  EXPECT_EQ(delegate->last(Kind::Read)->tag, 2);
}

// Bytes that arrive while no read is queued are held and not reported. How they are split later is
// left open, so the test counts bytes: 11 from the first send and 15 from the second make the 26
// it waits for.
TEST_F(ReadWriteTest, DataThatCameBeforeAnyReadWaitsForTheRead) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  ASSERT_TRUE(peer->sendAll("early bytes"));
  settle();
  EXPECT_EQ(delegate->count(Kind::Read), 0u);
  ASSERT_TRUE(peer->sendAll(" and later ones"));
  settle(50ms);
  sock->readDataWithTimeoutTag(-1, 9);
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  // Covers the case where the first read got just a part of the bytes. If that read took all 26,
  // this one stays pending.
  sock->readDataWithTimeoutTag(-1, 10);
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->readBytes().size() >= 26; }, 20s));
  EXPECT_EQ(text(delegate->readBytes()), "early bytes and later ones");
  // Index 0 is the Connect event, so index 1 is the first Read and must carry the first tag.
  EXPECT_EQ(delegate->events()[1].tag, 9);
}

// The next read is queued from inside the callback of the last one, so the stream has to carry on
// across the gaps between reads without dropping a byte of the 3 MiB.
TEST_F(ReadWriteTest, ManyChunksArriveInOrderWithNothingLost) {
  LoopbackListener listener;
  auto sock = makeSocket();
  delegate->onEvent = [](const Event& e, const TarvexSocketPtr& s) {
    if (e.kind == Kind::Read) s->readDataWithTimeoutTag(-1, 0);
  };
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 0);
  const Bytes all = test::patternBytes(3 << 20, 7);
  size_t sent = 0, step = 1;
  while (sent < all.size()) {
    const size_t n = std::min(all.size() - sent, step);
    ASSERT_TRUE(peer->sendAll(Bytes(all.begin() + sent, all.begin() + sent + n)));
    sent += n;
    // Gives the sizes 1, 4, 13, 40, 121 and so on. The modulus keeps a step at 70001 bytes or
    // less, and the added 1 keeps it above 0, which would stall the loop.
    step = step * 3 % 70001 + 1;
  }
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->readBytes().size() >= all.size(); }, 30s));
  EXPECT_TRUE(delegate->readBytes() == all);
  for (const auto& e : delegate->events()) {
    if (e.kind == Kind::Read) { EXPECT_FALSE(e.data.empty()); }
  }
}

// Data and end of stream may both be waiting when the socket looks. The data must come first, the
// second read gets no Read event, and the close carries an error, unlike a local disconnect().
TEST_F(ReadWriteTest, EndOfStreamClosesWithCode7AfterTheDataBeforeIt) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  sock->readDataWithTimeoutTag(-1, 2);
  ASSERT_TRUE(peer->sendAll("last words"));
  peer->halfClose();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  settle();
  EXPECT_EQ(delegate->summary(), "Connect Read Disconnect ");
  EXPECT_EQ(text(delegate->last(Kind::Read)->data), "last words");
  const SocketError err = *delegate->last(Kind::Disconnect)->error;
  EXPECT_EQ(err.domain, kTarvexSocketErrorDomain);
  EXPECT_EQ(err.code, 7);
  EXPECT_EQ(err.text, "Socket closed by remote peer");
  EXPECT_TRUE(sock->isDisconnected());
}

// The socket has to notice the end by itself here. If it looked just when a read was queued, a
// user who only writes would not be told.
TEST_F(ReadWriteTest, EndOfStreamWithoutAPendingReadStillCloses) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  peer->close();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  EXPECT_EQ(delegate->last(Kind::Disconnect)->error->code, 7);
}

// With auto-disconnect off, the peer's end of stream closes the reading half alone:
// CloseReadStream comes instead of Disconnect. The peer has shut its sending side but still
// receives, so a write must go through.
TEST_F(ReadWriteTest, HalfDuplexKeepsTheSocketWritableAfterThePeersEnd) {
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setAutoDisconnectOnClosedReadStream(false);
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  peer->halfClose();
  ASSERT_TRUE(delegate->waitFor(Kind::CloseReadStream));
  EXPECT_TRUE(sock->isConnected());
  sock->readDataWithTimeoutTag(-1, 2);  // never completes, and does not wake a closed stream
  sock->writeDataWithTimeoutTagInfo(Data{'o', 'k'}, -1, 3);
  ASSERT_TRUE(delegate->waitFor(Kind::Write));
  EXPECT_EQ(text(peer->readExactly(2)), "ok");
  settle();
  EXPECT_EQ(delegate->summary(), "Connect CloseReadStream Write ");
  EXPECT_TRUE(sock->isConnected());
}

// Linux reports a reset socket as writable too; it must not count as a half-closed stream.
TEST_F(ReadWriteTest, HalfDuplexResetByThePeerCloses) {
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setAutoDisconnectOnClosedReadStream(false);
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  // A reset ends both directions, so even with auto-disconnect off there is nothing left to write
  // to and the socket must close.
  peer->reset();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  settle();
  EXPECT_EQ(delegate->count(Kind::CloseReadStream), 0u) << delegate->summary();
  const SocketError err = *delegate->last(Kind::Disconnect)->error;
  // Normally the end-of-stream path (code 7); a read that meets the reset first gives errno.
  if (err.domain == kTarvexSocketErrorDomain) {
    EXPECT_EQ(err.code, 7);
  } else {
    EXPECT_EQ(err.domain, kPOSIXErrorDomain);
    EXPECT_EQ(err.reason, "Error in read() function");
  }
}

// Calls isWritableNow() on a plain descriptor. On Linux, poll sets POLLOUT together with POLLERR
// and POLLHUP after a reset, so a test of POLLOUT alone would call that socket writable. A
// half-closed peer still receives and must count as writable.
TEST_F(ReadWriteTest, WritabilityCheckTreatsErrorAndHangUpAsNotWritable) {
  struct Case {
    const char* name;
    void (*peerDoes)(PeerConnection&);
    bool reachesUs;  // the peer's action makes this side readable
    bool writable;
  };
  const Case cases[] = {
      {"open", [](PeerConnection&) {}, false, true},
      {"peer half-closed", [](PeerConnection& p) { p.halfClose(); }, true, true},
      {"peer reset", [](PeerConnection& p) { p.reset(); }, true, false},
  };
  LoopbackListener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectPlainSocket(listener);
    ASSERT_GE(fd, 0);
    auto peer = listener.accept();
    ASSERT_NE(peer, nullptr);
    c.peerDoes(*peer);
    // Wait until the peer's action has reached this side.
    pollfd p{fd, POLLIN, 0};
    // End of file and reset both make the descriptor readable, so POLLIN serves for either. The
    // open case skips the wait, since nothing would come and it would last the full 2000 ms.
    if (c.reachesUs) ::poll(&p, 1, 2000);
    EXPECT_EQ(isWritableNow(fd), c.writable);
    ::close(fd);
  }
}

namespace {
// A signal handler receives no user pointer, so the count is global. It is atomic because the
// signal may arrive on a different thread from the one that reads it.
std::atomic<int> g_sigpipes{0};
// Does no more than one atomic increment, since a handler can interrupt code that holds a lock or
// is allocating.
void countSigpipe(int) { g_sigpipes.fetch_add(1); }

// Delivers SIGPIPE to a counting handler for the scope (the test main ignores it).
class SigpipeCounter {
 public:
  SigpipeCounter() {
    struct sigaction sa {};
    sa.sa_handler = countSigpipe;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, &old_);
    // The count is shared by all instances and restarts here, so two counters must not be alive at
    // the same time.
    g_sigpipes = 0;
  }
  ~SigpipeCounter() { ::sigaction(SIGPIPE, &old_, nullptr); }
  int count() const { return g_sigpipes.load(); }

 private:
  // The handling found at construction; the destructor puts it back so that later tests run with
  // the usual one.
  struct sigaction old_ {};
};
}  // namespace

// By default, writing to a reset connection raises SIGPIPE, which ends the process. Here the
// signal would be counted instead, and the test expects a count of 0 together with an ordinary
// write error.
TEST_F(ReadWriteTest, WriteAfterTheConnectionWasResetFailsWithoutSigpipe) {
  SigpipeCounter sigpipes;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setAutoDisconnectOnClosedReadStream(false);
  delegate->onEvent = [](const Event& e, const TarvexSocketPtr& s) {
    // Follows a completed write with another, so writing goes on until the reset has been seen.
    // The kernel may accept a single write before the reset arrives.
    if (e.kind == Kind::Write) s->writeDataWithTimeoutTagInfo(Data(100, 'x'), -1, 2);
  };
  auto peer = connectTo(sock, listener);
  // Ends the reading side first, so that the later reset is met by a write and the reason names
  // write() rather than read().
  peer->halfClose();
  ASSERT_TRUE(delegate->waitFor(Kind::CloseReadStream));
  peer->reset();
  // The first writes may still go out before the reset is seen; one of them must fail.
  sock->writeDataWithTimeoutTagInfo(Data(100, 'x'), -1, 1);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  const SocketError err = *delegate->last(Kind::Disconnect)->error;
  EXPECT_EQ(err.domain, kPOSIXErrorDomain);
  // Which errno comes depends on the state the kernel held the connection in when the reset
  // arrived, so both are accepted.
  EXPECT_TRUE(err.code == EPIPE || err.code == ECONNRESET) << err.code << " " << err.text;
  EXPECT_EQ(err.reason, "Error in write() function");
  EXPECT_EQ(sigpipes.count(), 0);
}

// The 16 KiB receive buffer and the slowed reader keep 12 MiB from leaving in one step.
// Intermediate steps are reported as Partial and the end as a single Write, all with the tag of
// the request.
TEST_F(ReadWriteTest, LargeWriteToASlowReaderCompletesOnceAfterPartialSteps) {
  ListenerOptions options;
  options.receiveBuffer = 16 * 1024;
  LoopbackListener listener(options);
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  const Bytes data = test::patternBytes(12 << 20, 3);
  BackgroundReader reader(*peer, 64 * 1024, std::chrono::microseconds(200));
  sock->writeDataWithTimeoutTagInfo(data, -1, 42);
  ASSERT_TRUE(delegate->waitFor(Kind::Write, 1, 60s));
  ASSERT_TRUE(reader.waitForCount(data.size(), 60s));
  settle();
  EXPECT_EQ(delegate->count(Kind::Write), 1u);
  EXPECT_GE(delegate->count(Kind::Partial), 1u);
  EXPECT_GT(delegate->partialBytes(), 0u);
  // The step that completes the write is reported as Write and not as Partial, so the partial
  // bytes stay below the full 12,582,912.
  EXPECT_LT(delegate->partialBytes(), data.size());
  for (const auto& e : delegate->events()) {
    if (e.kind == Kind::Partial || e.kind == Kind::Write) { EXPECT_EQ(e.tag, 42); }
  }
  EXPECT_TRUE(reader.bytes() == data);
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
}

// Queues 200 writes in one go with the index as tag, then checks two orders: the bytes as the peer
// got them and the Write events as the delegate got them.
TEST_F(ReadWriteTest, WritesGoOutInOrder) {
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));
  Bytes expected;
  for (int i = 0; i < 200; ++i) {
    // Sizes jump between 1 and 20000 bytes, for example 1, 7920, 15839 and 3758 for i from 0 to 3,
    // so small writes sit next to large ones.
    Bytes b = test::patternBytes(1 + (i * 7919) % 20000, i);
    expected.insert(expected.end(), b.begin(), b.end());
    // The expected bytes are copied out before this line, because b is moved away here.
    sock->writeDataWithTimeoutTagInfo(std::move(b), -1, i);
  }
  sock->writeDataWithTimeoutTagInfo(Data{}, -1, 999);  // ignored
  ASSERT_TRUE(delegate->waitFor(Kind::Write, 200, 30s));
  ASSERT_TRUE(reader.waitForCount(expected.size()));
  settle();
  EXPECT_TRUE(reader.bytes() == expected);
  int tag = 0;
  for (const auto& e : delegate->events()) {
    if (e.kind == Kind::Write) { EXPECT_EQ(e.tag, tag++); }
  }
  // Reaches 200 when tags 0 to 199 came once and in order; an event for the empty write would have
  // broken the sequence.
  EXPECT_EQ(tag, 200);
}

// What is queued and not yet with the kernel is known at once from any thread: it grows with
// every write to a peer that reads nothing, shrinks as the peer reads, and is 0 once the socket
// closed with writes still queued.
TEST_F(ReadWriteTest, QueuedWriteBytesFollowTheQueue) {
  ListenerOptions options;
  options.receiveBuffer = 16 * 1024;
  LoopbackListener listener(options);
  auto sock = makeSocket();
  auto ending = endWithScope(sock);
  auto peer = connectTo(sock, listener);
  EXPECT_EQ(sock->queuedWriteBytes(), 0u);
  const Bytes block = test::patternBytes(1 << 20, 5);
  for (int i = 0; i < 16; ++i) sock->writeDataWithTimeoutTagInfo(block, -1, i);
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->count(Kind::Partial) > 0; }, 20s));
  const uint64_t stuck = sock->queuedWriteBytes();
  EXPECT_GT(stuck, 0u);
  // 16u << 20 is 16,777,216, all that was queued. The count must be lower because a Partial event
  // shows that some bytes have left, and above 0 because the peer is not reading.
  EXPECT_LT(stuck, 16u << 20);
  {
    // The reader lives in this block alone, so the peer stops reading at its end and the second
    // batch gets stuck again.
    BackgroundReader reader(*peer, 64 * 1024, std::chrono::microseconds(0));
    ASSERT_TRUE(delegate->waitFor(Kind::Write, 16, 60s));
    // By the time the last Write event has reached the delegate, the count must already be 0.
    EXPECT_EQ(sock->queuedWriteBytes(), 0u);
  }
  // The Partial events of the first batch are still recorded, so the next wait needs a number to
  // exceed.
  const size_t partials = delegate->count(Kind::Partial);
  for (int i = 0; i < 16; ++i) sock->writeDataWithTimeoutTagInfo(block, -1, i);
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->count(Kind::Partial) > partials; }, 20s));
  EXPECT_GT(sock->queuedWriteBytes(), 0u);
  sock->disconnect();
  // Read right after disconnect() without settling: the count has to drop within the call.
  EXPECT_EQ(sock->queuedWriteBytes(), 0u) << "dropped with the connection";
  sock->writeDataWithTimeoutTagInfo(block, -1, 0);
  quiesce(sock);
  EXPECT_EQ(sock->queuedWriteBytes(), 0u) << "a write to a closed socket is dropped";
}

// Fills the peer's receive side and our send buffer until a write stays unfinished.
void waitForStuckWrite(RecordingDelegate& d) {
  // A Partial event means that some bytes went out while the rest waits, so the write is current
  // when the clock is moved.
  ASSERT_TRUE(d.waitUntil([&] { return d.count(Kind::Partial) > 0; }, 20s)) << d.summary();
}

// The limit covers the whole write, and progress does not renew it: 4.9 s pass quietly and the
// next 0.1 s closes the connection. Virtual time stands still while the buffers fill, so that
// phase uses up none of the 5 s.
TEST_F(ReadWriteTest, WriteTimeoutClosesWithCode5EvenWhenMostWasWritten) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->writeDataWithTimeoutTagInfo(test::patternBytes(40 << 20), 5.0, 8899);
  // Must come before the first clock step, since moving the clock before the write's timer is set
  // would shift the deadline.
  waitForStuckWrite(*delegate);
  clock.advance(4900ms);
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
  clock.advance(100ms);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  const SocketError err = *delegate->last(Kind::Disconnect)->error;
  EXPECT_EQ(err.domain, kTarvexSocketErrorDomain);
  EXPECT_EQ(err.code, 5);
  EXPECT_EQ(err.text, "Write operation timed out");
  EXPECT_EQ(delegate->count(Kind::AskWrite), 0u);  // a delegate that does not answer is not asked
  EXPECT_EQ(delegate->count(Kind::Write), 0u);
}

// The delegate has one extension of 2 s to give. The first question comes at 5 s and the second at
// 5 + 2 = 7 s; elapsed counts from the start of the write and not from the extension. With nothing
// left to grant, the second question ends in code 5.
TEST_F(ReadWriteTest, WriteTimeoutExtensionsAddUpUntilRefused) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  delegate->answerWrites = true;
  delegate->writeExtensions = {2.0};
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->writeDataWithTimeoutTagInfo(test::patternBytes(40 << 20), 5.0, 77);
  waitForStuckWrite(*delegate);
  clock.advance(5s);
  ASSERT_TRUE(delegate->waitFor(Kind::AskWrite));
  auto ask = *delegate->last(Kind::AskWrite);
  EXPECT_EQ(ask.tag, 77);
  EXPECT_DOUBLE_EQ(ask.elapsed, 5.0);
  EXPECT_GT(ask.bytesDone, 0u);
  answered(sock);
  // Now at 6.9 s, still inside the extension, so neither a close nor another question may come.
  clock.advance(1900ms);
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
  EXPECT_EQ(delegate->count(Kind::AskWrite), 1u);
  clock.advance(100ms);
  ASSERT_TRUE(delegate->waitFor(Kind::AskWrite, 2));
  EXPECT_DOUBLE_EQ(delegate->last(Kind::AskWrite)->elapsed, 7.0);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  EXPECT_EQ(delegate->last(Kind::Disconnect)->error->code, 5);
}

// The extension moves the deadline to 1 + 30 = 31 s of virtual time. The peer then reads in real
// time while the clock stands still, so the write finishes within it, and the 60 s added
// afterwards would expose a timer that outlived the write.
TEST_F(ReadWriteTest, AnExtendedWriteFinishesWhenThePeerReadsAgain) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  delegate->answerWrites = true;
  delegate->writeExtensions = {30.0};
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  const Bytes data = test::patternBytes(24 << 20, 5);
  sock->writeDataWithTimeoutTagInfo(data, 1.0, 5);
  waitForStuckWrite(*delegate);
  clock.advance(1s);
  ASSERT_TRUE(delegate->waitFor(Kind::AskWrite));
  answered(sock);
  // Started after the question on purpose: an earlier reader could let the write finish before its
  // 1 s limit was reached.
  BackgroundReader reader(*peer, 1 << 16, std::chrono::microseconds(0));
  ASSERT_TRUE(delegate->waitFor(Kind::Write, 1, 60s));
  ASSERT_TRUE(reader.waitForCount(data.size(), 30s));
  EXPECT_TRUE(reader.bytes() == data);
  clock.advance(60s);  // the extended timer was cancelled with the write
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
  EXPECT_EQ(delegate->count(Kind::AskWrite), 1u);
}

// Tag 2 has a limit of 2 s but is not current until tag 1 completes, so the first 3 s do not
// count. From the arrival of "one", 1.9 s is still within the limit and 2.0 s ends it with code 4.
TEST_F(ReadWriteTest, ReadTimeoutCountsFromWhenTheReadBecameCurrent) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  sock->readDataWithTimeoutTag(2.0, 2);
  ASSERT_TRUE(sock->isConnected());
  clock.advance(3s);  // the second read is still queued: its clock has not started
  settle();
  EXPECT_TRUE(sock->isConnected());
  ASSERT_TRUE(peer->sendAll("one"));
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  // Also serves as a synchronous call: once it returns, tag 2 is current and its timer is set, so
  // the clock may move.
  EXPECT_TRUE(sock->isConnected());
  clock.advance(1900ms);
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
  clock.advance(100ms);
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  const SocketError err = *delegate->last(Kind::Disconnect)->error;
  EXPECT_EQ(err.code, 4);
  EXPECT_EQ(err.text, "Read operation timed out");
}

// The 2 s limit and the 1.5 s extension put the deadline at 3.5 s. The data arrives at 3 s and
// completes the read, after which 10 s more must bring neither a question nor a close.
TEST_F(ReadWriteTest, ReadTimeoutExtensionLetsLateDataThrough) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  delegate->answerReads = true;
  delegate->readExtensions = {1.5};
  auto sock = makeSocket();
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(2.0, 6);
  ASSERT_TRUE(sock->isConnected());  // synchronous: the read is current and its timer set
  clock.advance(2s);
  ASSERT_TRUE(delegate->waitFor(Kind::AskRead));
  EXPECT_DOUBLE_EQ(delegate->last(Kind::AskRead)->elapsed, 2.0);
  EXPECT_EQ(delegate->last(Kind::AskRead)->bytesDone, 0u);
  EXPECT_EQ(delegate->last(Kind::AskRead)->tag, 6);
  answered(sock);
  clock.advance(1s);
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
  ASSERT_TRUE(peer->sendAll("late"));
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  EXPECT_EQ(text(delegate->last(Kind::Read)->data), "late");
  clock.advance(10s);
  settle();
  EXPECT_EQ(delegate->count(Kind::Disconnect), 0u);
  EXPECT_EQ(delegate->count(Kind::AskRead), 1u);
}

// A concurrent queue could run several callbacks at once, so the socket has to line them up
// itself. Reads and writes run together here to give it many callbacks to keep in order.
TEST_F(ReadWriteTest, ConcurrentDelegateQueueStillGetsOneCallbackAtATimeInOrder) {
  LoopbackListener listener;
  // Makes a callback last longer, which widens the window in which an overlap would be noticed.
  delegate->callbackDelay = std::chrono::microseconds(300);
  auto sock = makeSocket(dispatch::globalQueue());
  std::atomic<int> reads{0};
  delegate->onEvent = [&](const Event& e, const TarvexSocketPtr& s) {
    if (e.kind == Kind::Read && ++reads < 1000) s->readDataWithTimeoutTag(-1, 0);
  };
  // Declared after the counter that the callback captures by reference, so it is destroyed first
  // and ends the socket while the counter still exists.
  const auto ending = endWithScope(sock);
  ASSERT_TRUE(sock->connectToHostOnPortWithTimeoutError(listener.address(), listener.port(), 5));
  sock->readDataWithTimeoutTag(-1, 0);
  for (int i = 0; i < 50; ++i) sock->writeDataWithTimeoutTagInfo(Data(10, 'w'), -1, i);
  auto peer = listener.accept();
  ASSERT_NE(peer, nullptr);
  const Bytes all = test::patternBytes(200 * 97, 11);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(peer->sendAll(Bytes(all.begin() + i * 97, all.begin() + (i + 1) * 97)));
    // Pauses after sends 0, 20, 40 and so on, so that the socket can catch up at times and chunks
    // may arrive both singly and bunched. The whole stream is 200 * 97 = 19,400 bytes.
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->readBytes().size() >= all.size(); }, 30s));
  ASSERT_TRUE(delegate->waitFor(Kind::Write, 50));
  auto ev = delegate->events();
  EXPECT_EQ(ev[0].kind, Kind::Connect);
  EXPECT_TRUE(delegate->readBytes() == all);
  int tag = 0;
  for (const auto& e : ev) {
    if (e.kind == Kind::Write) { EXPECT_EQ(e.tag, tag++); }
  }
  EXPECT_FALSE(delegate->overlapped());
  // The label shows that callbacks pass through a serial queue of the socket's own rather than run
  // directly on the concurrent one.
  EXPECT_EQ(ev[0].queue, "TarvexSocket.delegate");
}

// The waits have to keep the main loop turning, because the callbacks run there; a wait that
// simply blocked the main thread would hold back the events it waits for.
TEST_F(ReadWriteTest, MainQueueAsDelegateQueue) {
  LoopbackListener listener;
  auto sock = makeSocket(dispatch::mainQueue());
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  ASSERT_TRUE(peer->sendAll("main"));
  ASSERT_TRUE(delegate->waitFor(Kind::Read));
  EXPECT_EQ(delegate->last(Kind::Connect)->queue, "main");
  EXPECT_EQ(delegate->last(Kind::Read)->queue, "main");
}

// disconnect() is called from within a callback. It must change the state before it returns and
// may not wait for the delegate queue, which is busy with this very callback.
TEST_F(ReadWriteTest, DisconnectInsideACallbackEndsEverything) {
  LoopbackListener listener;
  auto sock = makeSocket();
  delegate->onEvent = [](const Event& e, const TarvexSocketPtr& s) {
    if (e.kind == Kind::Read) {
      // Queued just before the disconnect and dropped with it. If it survived, the later "second"
      // could complete it and add a Read to the summary.
      s->readDataWithTimeoutTag(-1, 2);
      s->disconnect();
      EXPECT_TRUE(s->isDisconnected());
    }
  };
  auto peer = connectTo(sock, listener);
  sock->readDataWithTimeoutTag(-1, 1);
  ASSERT_TRUE(peer->sendAll("first"));
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  peer->sendAll("second");
  settle();
  EXPECT_EQ(delegate->summary(), "Connect Read Disconnect ");
  EXPECT_FALSE(delegate->last(Kind::Disconnect)->error);
  EXPECT_TRUE(peer->waitForEof(20s));
}

}  // namespace
}  // namespace pivra::stream::testing
