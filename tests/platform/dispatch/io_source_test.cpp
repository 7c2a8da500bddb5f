// Descriptor sources on a real socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "support/test_main_loop.h"

namespace pivra::dispatch {
namespace {

using namespace std::chrono_literals;
using test::drainQueue;
using test::runFor;
using test::runUntil;

// How long a test watches for a handler call that must not come.
constexpr auto kQuiet = 50ms;

// Gives each test two connected stream sockets and a serial queue. The sockets do not block, so a
// handler can read until nothing is left and get -1 instead of hanging the queue.
class IoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  void TearDown() override {
    // A test that closes an end itself sets it to -1; closing the same number twice could hit a
    // descriptor opened since.
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // ASSERT_EQ returns only from this helper, so the test goes on after a failed write, though it
  // is marked as failed.
  void send(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

  int a = -1, b = -1;
  QueuePtr q = createSerialQueue("test.io");
};

TEST_F(IoSourceTest, ReadFiresWhenDataArrivesAndAgainUntilDrained) {
  std::atomic<int> calls{0};
  std::string got;  // on q only
  auto src = createIoSource(a, IoDirection::Read, q);
  src->setEventHandler([&] {
    EXPECT_TRUE(q->isCurrent());
    ++calls;
    char c;
    if (::read(a, &c, 1) == 1) got += c;  // one byte per call: level-triggered calls come back
  });
  src->resume();
  runFor(kQuiet);
  EXPECT_EQ(calls.load(), 0) << "fired with nothing to read";

  send(b, "hello");
  ASSERT_TRUE(runUntil([&] { return calls.load() >= 5; }));
  runFor(kQuiet);
  // got is a plain string, so this thread reads it only after the handlers on q have finished.
  drainQueue(q);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(calls.load(), 5) << "a call per byte, none once drained";
}

TEST_F(IoSourceTest, SuspendedSourcesStayQuietAndResumeFiresForDataAlreadyThere) {
  std::atomic<int> calls{0};
  auto src = createIoSource(a, IoDirection::Read, q);
  src->setEventHandler([&] {
    ++calls;
    char buf[64];
    while (::read(a, buf, sizeof buf) > 0) {
    }
  });
  // The data is sent before the first resume, so the source must fire for the state it finds and
  // not only for new arrivals.
  send(b, "x");
  runFor(kQuiet);
  EXPECT_EQ(calls.load(), 0) << "created suspended";

  src->resume();
  ASSERT_TRUE(runUntil([&] { return calls.load() == 1; }));
  src->suspend();
  // A handler call may already be queued or running when suspend() is called; the count is taken
  // only once it is through.
  drainQueue(q);
  const int atSuspend = calls.load();
  send(b, "y");
  runFor(kQuiet);
  EXPECT_EQ(calls.load(), atSuspend);

  src->resume();
  ASSERT_TRUE(runUntil([&] { return calls.load() > atSuspend; }));
  char c;
  EXPECT_EQ(::read(a, &c, 1), -1) << "the handler read the data";
}

// On a serial queue overlapping calls could not happen anyway, so this uses the concurrent one.
// Each call takes one of four bytes, which makes at least four calls.
TEST_F(IoSourceTest, OneInvocationAtATimeEvenOnTheConcurrentQueue) {
  // A flood of queued calls would show up as overlapping handlers on the pool.
  std::atomic<int> running{0}, maxRunning{0}, calls{0};
  auto src = createIoSource(a, IoDirection::Read, globalQueue());
  src->setEventHandler([&] {
    const int now = ++running;
    if (now > maxRunning) maxRunning = now;
    ++calls;
    // The descriptor stays ready during the pause, so a source that queued a new call for each
    // readiness report would raise running to 2.
    std::this_thread::sleep_for(5ms);  // still readable all this time
    char c;
    (void)::read(a, &c, 1);
    --running;
  });
  send(b, "abcd");
  src->resume();
  ASSERT_TRUE(runUntil([&] { return calls.load() >= 4; }));
  src->cancel();
  // The handlers use local variables by reference, so they must be finished before the test
  // returns.
  drainQueue(globalQueue());
  EXPECT_EQ(maxRunning.load(), 1);
}

TEST_F(IoSourceTest, CancelStopsHandlersAndRunsTheCancelHandlerOnceOnTheQueue) {
  std::atomic<int> calls{0}, cancels{0};
  std::atomic<bool> cancelOnQueue{false};
  auto src = createIoSource(a, IoDirection::Read, q);
  // With the byte left unread the source would fire without end, so when the calls stop, it is
  // because of cancel().
  src->setEventHandler([&] { ++calls; });  // never reads: stays ready
  src->setCancelHandler([&] {
    cancelOnQueue = q->isCurrent();
    ++cancels;
    // By the time the cancel handler runs, no more event calls come, so nothing can read from a
    // closed or reused number. The -1 keeps TearDown from closing it again.
    close(a);  // where owners close the descriptor
    a = -1;
  });
  src->resume();
  send(b, "z");
  ASSERT_TRUE(runUntil([&] { return calls.load() >= 2; }));
  src->cancel();
  EXPECT_TRUE(src->isCancelled());
  // A second cancel() and a late resume() must have no effect: the counts below allow neither
  // another event nor another cancel call.
  src->cancel();
  src->resume();
  drainQueue(q);
  const int atCancel = calls.load();
  runFor(kQuiet);
  EXPECT_EQ(calls.load(), atCancel);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(cancelOnQueue);
  EXPECT_EQ(a, -1);
  // Letting go of a cancelled source must not run its cancel handler a second time.
  src.reset();
  drainQueue(q);
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(IoSourceTest, ReaderSeesEndOfStream) {
  std::atomic<bool> eof{false};
  std::atomic<int> cancels{0};
  IoSourcePtr src = createIoSource(a, IoDirection::Read, q);
  src->setEventHandler([&] {
    char buf[16];
    // The four bytes of "last" come first, and only the call after them reads 0. The stream end
    // keeps the descriptor readable, so the source must be cancelled to fall quiet.
    ssize_t n = ::read(a, buf, sizeof buf);
    if (n == 0) {
      eof = true;
      // The handler cancels its own source while running on q, and the cancel handler must still
      // follow.
      src->cancel();
    }
  });
  src->setCancelHandler([&] { ++cancels; });
  src->resume();
  send(b, "last");
  close(b);
  b = -1;
  ASSERT_TRUE(runUntil([&] { return eof.load() && cancels.load() == 1; }));
}

TEST_F(IoSourceTest, WriteSourceWaitsWhileFullAndFiresWhenDrained) {
  std::atomic<int> calls{0};
  std::atomic<long> written{0};
  // fill the socket first
  std::vector<char> chunk(4096);
  long filled = 0;
  for (;;) {
    // The byte at stream position i is i % 251. As 251 does not divide the buffer sizes, a lost,
    // repeated or shifted block shows up as a mismatch on the reading side.
    for (auto& c : chunk) c = char(filled++ % 251);
    ssize_t n = ::write(a, chunk.data(), chunk.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      // The loop above counted the whole chunk before the write, so the bytes not sent are taken
      // back: 4096 here, and 3096 below if only 1000 went out. The pattern then goes on at the
      // right position.
      filled -= long(chunk.size());
      break;
    }
    filled -= long(chunk.size()) - n;
  }
  written = filled;
  const long prefilled = filled;

  constexpr long kTotal = 4 * 1024 * 1024;
  constexpr long kSlice = 64 * 1024;
  IoSourcePtr src = createIoSource(a, IoDirection::Write, q);
  src->setEventHandler([&] {
    ++calls;
    std::vector<char> out(8192);
    long pos = written.load();
    // At most one slice per call, so the rest must come from the source firing again while the
    // descriptor stays writable (a fast reader could otherwise take it all in one call).
    const long sliceEnd = std::min(kTotal, pos + kSlice);
    while (pos < sliceEnd) {
      const long len = std::min<long>(long(out.size()), sliceEnd - pos);
      for (long i = 0; i < len; ++i) out[i] = char((pos + i) % 251);
      ssize_t n = ::write(a, out.data(), size_t(len));
      // The socket is full; the position is kept and the next call goes on from there.
      if (n <= 0) break;
      pos += n;
    }
    written = pos;
    // A socket with room stays writable, so a writer with nothing left to send must suspend itself
    // or be called without end.
    if (pos >= kTotal) src->suspend();
  });
  src->resume();
  runFor(kQuiet);
  EXPECT_EQ(calls.load(), 0) << "fired while the socket was full";

  // the reader drains; each time room appears the writer gets a call
  long readTotal = 0;
  bool intact = true;
  std::vector<char> in(16384);
  ASSERT_TRUE(runUntil(
      [&] {
        // runUntil calls this again and again, so the position and the result so far are kept
        // outside. Each round empties the socket and so makes room for the writer.
        ssize_t n;
        while ((n = ::read(b, in.data(), in.size())) > 0) {
          for (ssize_t i = 0; i < n; ++i) intact = intact && in[i] == char((readTotal + i) % 251);
          readTotal += n;
        }
        return readTotal == kTotal;
      },
      30s));
  drainQueue(q);  // the last handler call may still be on its way out
  EXPECT_TRUE(intact);
  EXPECT_EQ(written.load(), kTotal);
  // A call writes at most 65536 bytes. If 200000 of the 4194304 bytes were written beforehand, at
  // least 60 calls are needed for the rest.
  EXPECT_GE(calls.load(), (kTotal - prefilled) / kSlice);
  const int done = calls.load();
  runFor(kQuiet);
  EXPECT_EQ(calls.load(), done) << "suspended sources stay quiet though writable";
  src->cancel();
}

// Both directions watch the same descriptor on one queue. Cancelling one source must not stop the
// other, and this is tried in both orders.
TEST_F(IoSourceTest, ReadAndWriteSourcesShareOneDescriptor) {
  std::atomic<int> reads{0}, writes{0};
  std::string got;  // on q only
  auto reader = createIoSource(a, IoDirection::Read, q);
  IoSourcePtr writer = createIoSource(a, IoDirection::Write, q);
  reader->setEventHandler([&] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(a, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    // The count goes up after the data is appended, so once it is seen, "pong" is already in got.
    ++reads;
  });
  writer->setEventHandler([&] {
    ++writes;
    EXPECT_EQ(::write(a, "ping", 4), 4);
    // Suspending inside the handler keeps it to a single "ping", as the socket would otherwise
    // stay writable and fire again.
    writer->suspend();
  });
  reader->resume();
  writer->resume();
  ASSERT_TRUE(runUntil([&] { return writes.load() == 1; }));
  char buf[8];
  ASSERT_TRUE(runUntil([&] { return ::read(b, buf, sizeof buf) == 4; }));

  // cancelling the writer leaves the reader working
  writer->cancel();
  send(b, "pong");
  ASSERT_TRUE(runUntil([&] { return reads.load() >= 1; }));
  drainQueue(q);
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(writes.load(), 1);

  // and the other way round
  auto writer2 = createIoSource(a, IoDirection::Write, q);
  std::atomic<int> writes2{0};
  writer2->setEventHandler([&] {
    ++writes2;
    writer2->suspend();
  });
  // The reader is cancelled before the new writer starts, so the writer has to work on a
  // descriptor that has just lost its other source.
  reader->cancel();
  writer2->resume();
  EXPECT_TRUE(runUntil([&] { return writes2.load() == 1; }));
}

}  // namespace
}  // namespace pivra::dispatch
