// Send-buffer levels: the level function, when a socket posts "SOCKETLEVEL1".."5", the watch
// that lets a level 5 come down without a write, and a run against the kernel's own numbers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/notify/notify.h"
#include "socket_test_fixture.h"
#include "stream/SendBufferLevel.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"

namespace pivra::stream::testing {
namespace {

TEST(SendBufferLevel, Table) {
  struct Case {
    int32_t held, size;
    int level;
  };
  const Case cases[] = {
      {0, 100, 1},       {19, 100, 1},   {20, 100, 2},  // 0.2f is a little above 0.2
      {1, 5, 2},         {39, 100, 2},   {40, 100, 3},  {59, 100, 3},
      {60, 100, 4},      {79, 100, 4},   {80, 100, 5},  {100, 100, 5},
      {250, 100, 5},     {0, 0, 5},      {7, 0, 5},     // not a finite number
      {199999, 1000000, 1}, {200001, 1000000, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendBufferLevel(c.held, c.size), c.level) << c.held << "/" << c.size;
  }
  EXPECT_EQ(sendBufferLevelName(1), "SOCKETLEVEL1");
  EXPECT_EQ(sendBufferLevelName(5), "SOCKETLEVEL5");
  EXPECT_FLOAT_EQ(sendBufferRatio(21, 100), 0.21f);
  EXPECT_FALSE(std::isfinite(sendBufferRatio(0, 0)));
}

TEST(SendBufferLevel, KernelProbeReadsQueuedBytesAndBufferSize) {
  EXPECT_EQ(kernelSendBufferProbe()->read(-1).held, 0);
  EXPECT_EQ(kernelSendBufferProbe()->read(-1).size, 0);

  test::LoopbackListener listener;
  const int fd = connectPlainSocket(listener);
  ASSERT_GE(fd, 0);
  auto peer = listener.accept();
  ASSERT_NE(peer, nullptr);
  const auto idle = kernelSendBufferProbe()->read(fd);
  EXPECT_EQ(idle.held, 0);
  EXPECT_GT(idle.peerWindow, 0u) << "the window the peer advertised in its handshake";
  // The size given: Linux reports twice that.
  const int given = 48 * 1024;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &given, sizeof given), 0);
  int size = 0;
  socklen_t len = sizeof(size);
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
  EXPECT_EQ(size, 2 * given);
  EXPECT_EQ(kernelSendBufferProbe()->read(fd).size, given);

  // The peer does not read: once its receive side is full, what we write stays queued here.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const Data chunk(64 * 1024, 'q');
  size_t written = 0;
  uint32_t widestWindow = idle.peerWindow;
  while (written < (256u << 20)) {
    const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
    widestWindow = std::max(widestWindow, kernelSendBufferProbe()->read(fd).peerWindow);
  }
  const auto full = kernelSendBufferProbe()->read(fd);
  EXPECT_GT(full.held, 0);
  EXPECT_LE(static_cast<size_t>(full.held), written);
  EXPECT_EQ(full.size, given);
  // The handshake and the acknowledged data measured a round trip (microseconds on loopback).
  EXPECT_GT(full.minRttMicroseconds, 0u);
  EXPECT_LT(full.minRttMicroseconds, 1'000'000u);
  // The peer's receive buffer is full too: the window it advertises closes, to a fraction of
  // the widest it had, once its last acknowledgements are in.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint32_t window = full.peerWindow;
  while (window >= widestWindow / 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    window = kernelSendBufferProbe()->read(fd).peerWindow;
  }
  EXPECT_LT(window, widestWindow / 2) << "widest " << widestWindow;
  // Against the size given, a full buffer reads level 5.
  EXPECT_EQ(sendBufferLevel(full.held, full.size), 5) << full.held << " of " << full.size;
  ::close(fd);
}

// A socket's queue thread may still run while the process exits (a socket released at quit
// finishes its queued work on its own): it makes sockets and measures after static destructors.
TEST(SendBufferLevelDeathTest, KernelProbeServesWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where the probe is not made yet
  EXPECT_EXIT(
      {
        // Exit handlers run in reverse order: this one after the destructors of statics made later.
        std::atexit([] {
          test::LoopbackListener listener;
          const int fd = connectPlainSocket(listener);
          auto peer = listener.accept();
          const SendBufferReading reading = kernelSendBufferProbe()->read(fd);
          auto sock = TarvexSocket::initWithDelegateDelegateQueue({}, nullptr);
          sock->setSendBufferProbe(nullptr);
          std::_Exit(peer && reading.size > 0 ? 0 : 2);
        });
        if (kernelSendBufferProbe()->read(-1).size != 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class ScriptedProbe : public SendBufferProbe {
 public:
  void set(int32_t held, int32_t size, uint32_t minRttMicroseconds = 0) {
    held_ = held;
    size_ = size;
    minRtt_ = minRttMicroseconds;
  }
  int reads() const { return reads_.load(); }
  SendBufferReading read(int) override {
    ++reads_;
    return {held_.load(), size_.load(), minRtt_.load()};
  }

 private:
  std::atomic<int32_t> held_{0};
  std::atomic<uint32_t> minRtt_{0};
  std::atomic<int32_t> size_{100};
  std::atomic<int> reads_{0};
};

// Every level notification posted while it lives, with the queue it was delivered on.
class LevelRecorder {
 public:
  LevelRecorder() {
    for (int level = 1; level <= 5; ++level) {
      tokens_.push_back(notify::NotificationCenter::defaultCenter().addObserver(
          sendBufferLevelName(level), [this, level](const notify::Notification& n) {
            auto q = dispatch::currentQueue();
            std::lock_guard l(m_);
            levels_.push_back(level);
            queues_.push_back(q ? q->label() : "");
            if (n.object.has_value()) withObject_ = true;
            test::wakeMainLoop();
          }));
    }
  }
  std::vector<int> levels() const {
    std::lock_guard l(m_);
    return levels_;
  }
  std::vector<std::string> queues() const {
    std::lock_guard l(m_);
    return queues_;
  }
  bool withObject() const {
    std::lock_guard l(m_);
    return withObject_;
  }
  int lastLevel() const {
    std::lock_guard l(m_);
    return levels_.empty() ? 0 : levels_.back();
  }

 private:
  mutable std::mutex m_;
  std::vector<int> levels_;
  std::vector<std::string> queues_;
  bool withObject_ = false;
  std::vector<notify::ObserverToken> tokens_;
};

class SendLevelTest : public SocketFixture {
 protected:
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  LevelRecorder recorder;

  // Writes a small packet and waits for its completion.
  void writeOne(const TarvexSocketPtr& sock, int64_t tag = 0) {
    const size_t before = delegate->count(Kind::Write);
    sock->writeDataWithTimeoutTagInfo(Data(64, 'l'), -1, tag);
    ASSERT_TRUE(delegate->waitFor(Kind::Write, before + 1)) << delegate->summary();
    quiesce(sock);
  }
};

TEST_F(SendLevelTest, FirstWritePostsAndThenOnlyChangesDo) {
  test::CaptureSink log;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));

  writeOne(sock);
  EXPECT_EQ(recorder.levels(), std::vector<int>{1});
  writeOne(sock);
  probe->set(19, 100);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), std::vector<int>{1});
  probe->set(21, 100);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(log.contains("____________current__21, total__100, per__0.21")) << log.all();
  probe->set(50, 0);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{1, 2, 5}));
  probe->set(61, 100);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{1, 2, 5, 4}));
  EXPECT_GE(probe->reads(), 6);

  // Synchronously on the socket's own queue, with no object.
  for (const auto& q : recorder.queues()) EXPECT_EQ(q, "TarvexSocket");
  EXPECT_FALSE(recorder.withObject());
}

TEST_F(SendLevelTest, EachSocketKeepsItsOwnLastLevelAcrossReconnects) {
  LoopbackListener listener;
  auto a = makeSocket();
  auto b = makeSocket();
  a->setSendBufferProbe(probe);
  b->setSendBufferProbe(probe);
  auto peerA = connectTo(a, listener);
  auto peerB = connectTo(b, listener);
  BackgroundReader readerA(*peerA, 4096, std::chrono::microseconds(0));
  BackgroundReader readerB(*peerB, 4096, std::chrono::microseconds(0));
  writeOne(a);
  writeOne(b);  // b's first write posts although a posted the same level
  EXPECT_EQ(recorder.levels(), (std::vector<int>{1, 1}));

  // A close leaves the last level: the first write after a reconnect posts only on a change.
  a->disconnect();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  auto peerA2 = connectTo(a, listener);
  BackgroundReader readerA2(*peerA2, 4096, std::chrono::microseconds(0));
  writeOne(a);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{1, 1}));
  probe->set(45, 100);
  writeOne(a);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{1, 1, 3}));
}

TEST_F(SendLevelTest, Level5IsMeasuredAgainWhileNothingIsQueued) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));

  probe->set(90, 100);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), std::vector<int>{5});
  probe->set(10, 100);
  clock.advance(TarvexSocket::kLevelWatchInterval - 1ms);
  EXPECT_EQ(recorder.levels(), std::vector<int>{5});
  clock.advance(1ms);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{5, 1}));
  EXPECT_EQ(recorder.queues().back(), "TarvexSocket");

  // Below 5 only writes measure.
  probe->set(95, 100);
  clock.advance(2s);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{5, 1}));
  EXPECT_EQ(delegate->count(Kind::Write), 1u);
}

TEST_F(SendLevelTest, TheWatchPostsEveryChangeWhileLevel5Lasts) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));
  probe->set(85, 100);
  writeOne(sock);
  clock.advance(1s);  // still 5: nothing new
  EXPECT_EQ(recorder.levels(), std::vector<int>{5});
  probe->set(65, 100);
  clock.advance(100ms);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{5, 4}));
}

TEST_F(SendLevelTest, NoWatchBelow5NorAfterAClose) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));
  probe->set(70, 100);
  writeOne(sock);
  const int readsAt4 = probe->reads();
  probe->set(10, 100);
  clock.advance(1s);
  EXPECT_EQ(recorder.levels(), std::vector<int>{4});
  EXPECT_EQ(probe->reads(), readsAt4);

  probe->set(90, 100);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 5}));
  sock->disconnect();
  const int readsAtClose = probe->reads();
  probe->set(10, 100);
  clock.advance(1s);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 5}));
  EXPECT_EQ(probe->reads(), readsAtClose);
}

// A socket that settles its levels (the media channel's): the rate's level holds while the
// buffer drains, level 5 still ends through the watch without a write, and each connection is
// measured afresh.
TEST_F(SendLevelTest, ASettledSocketHoldsTheRatesLevelLeaves5ThroughTheWatchAndStartsAfreshOnReconnect) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  sock->setSendBufferLevelSettling(SendBufferLevelSettling{});
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));

  probe->set(70, 100);  // a queue at level 4
  writeOne(sock);
  clock.advance(500ms);
  writeOne(sock);
  probe->set(90, 100);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 5}));
  // Drained while nothing is written: the pause ends, the rate stays low for its hold.
  probe->set(10, 100);
  clock.advance(TarvexSocket::kLevelWatchInterval);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 5, 4}));
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 5, 4}));

  sock->disconnect();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  auto peer2 = connectTo(sock, listener);
  BackgroundReader reader2(*peer2, 4096, std::chrono::microseconds(0));
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 5, 4, 1}));
}

// A sized buffer on a long round trip: the bytes on their way (the measured rate times the
// lowest round trip, at most half the size) are no queue, and the level counts what it holds
// beyond them.
TEST_F(SendLevelTest, ASizedBufferCountsItsLevelBeyondThePipe) {
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  SendBufferSizing sizing;
  sizing.window = 0.2;
  sock->setSendBufferSizing(sizing);
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));

  // 60 of 100 held, on a 10-s round trip: the pipe fills half the buffer as soon as a rate is
  // measured, and the other 10 are a fifth of what is left, level 2.
  probe->set(60, 100, 10'000'000);
  writeOne(sock);
  EXPECT_EQ(recorder.levels(), std::vector<int>{4}) << "before a rate is measured there is no pipe";
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (recorder.lastLevel() != 2 && std::chrono::steady_clock::now() < until) {
    writeOne(sock);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recorder.levels(), (std::vector<int>{4, 2}));
  EXPECT_TRUE(sock->isConnected());
}

TEST_F(SendLevelTest, AReconnectAfterLevel5BringsItDownWithoutAWrite) {
  test::ManualClockScope clock;
  LoopbackListener listener;
  auto sock = makeSocket();
  sock->setSendBufferProbe(probe);
  auto peer = connectTo(sock, listener);
  BackgroundReader reader(*peer, 4096, std::chrono::microseconds(0));
  probe->set(90, 100);
  writeOne(sock);
  sock->disconnect();
  ASSERT_TRUE(delegate->waitFor(Kind::Disconnect));
  probe->set(0, 100);
  auto peer2 = connectTo(sock, listener);
  quiesce(sock);
  clock.advance(100ms);
  EXPECT_EQ(recorder.levels(), (std::vector<int>{5, 1}));
}

// The kernel's own numbers: a peer that does not read fills the send buffer to level 5; once it
// drains, the level comes down although nothing more is written.
TEST_F(SendLevelTest, KernelSendBufferReachesLevel5AndDrainingBringsItDown) {
  LoopbackListener listener;
  auto sock = makeSocket();
  std::atomic<int> queued{0};
  std::atomic<bool> stopWriting{false};
  const Data chunk = test::patternBytes(16 * 1024, 9);
  delegate->onEvent = [&](const Event& e, const TarvexSocketPtr& s) {
    if (e.kind != Kind::Write || stopWriting) return;
    if (recorder.lastLevel() >= 5 || queued.load() >= 8192) {  // 128 MB at most
      stopWriting = true;
      return;
    }
    ++queued;
    s->writeDataWithTimeoutTagInfo(chunk, -1, 0);
  };
  const auto ending = endWithScope(sock);
  auto peer = connectTo(sock, listener);
  ++queued;
  sock->writeDataWithTimeoutTagInfo(chunk, -1, 0);
  ASSERT_TRUE(delegate->waitUntil([&] { return stopWriting.load(); }, 60s));
  const int reached = recorder.lastLevel();
  EXPECT_GE(reached, 4) << "levels seen: " << ::testing::PrintToString(recorder.levels());
  ASSERT_EQ(reached, 5) << "the buffer never reached level 5; levels " << ::testing::PrintToString(recorder.levels());
  // Every queued write finished: nothing is left to measure before.
  ASSERT_TRUE(delegate->waitUntil([&] { return delegate->count(Kind::Write) == static_cast<size_t>(queued.load()); }, 20s))
      << "a write stayed unfinished";
  const size_t writes = delegate->count(Kind::Write);
  const size_t partials = delegate->count(Kind::Partial);

  BackgroundReader reader(*peer, 1 << 16, std::chrono::microseconds(0));
  ASSERT_TRUE(delegate->waitUntil([&] { return recorder.lastLevel() < 5; }, 10s))
      << "levels " << ::testing::PrintToString(recorder.levels());
  EXPECT_EQ(delegate->count(Kind::Write), writes);
  EXPECT_EQ(delegate->count(Kind::Partial), partials);
  EXPECT_TRUE(sock->isConnected());
}

// The kernel's numbers as the socket reads them, the size of each reading kept.
class KernelRecordingProbe : public SendBufferProbe {
 public:
  SendBufferReading read(int fd) override {
    const SendBufferReading r = kernelSendBufferProbe()->read(fd);
    std::lock_guard l(m_);
    sizes_.push_back(r.size);
    return r;
  }
  std::vector<int32_t> sizes() const {
    std::lock_guard l(m_);
    return sizes_;
  }

 private:
  mutable std::mutex m_;
  std::vector<int32_t> sizes_;
};

// A sized socket against the kernel: the connection starts with the size asked for, and a peer
// that reads slowly brings the size down to what it takes, until the buffer reads level 5.
TEST_F(SendLevelTest, ASizedBufferStartsAsAskedAndShrinksToASlowPeer) {
  ListenerOptions lo;
  lo.receiveBuffer = 4096;
  LoopbackListener listener(lo);
  auto sock = makeSocket();
  auto kernel = std::make_shared<KernelRecordingProbe>();
  sock->setSendBufferProbe(kernel);
  SendBufferSizing sizing;
  sizing.wait = 0.15;
  sizing.window = 0.5;
  sizing.startRate = 500'000;
  sock->setSendBufferSizing(sizing);
  const int32_t initial = SendBufferSizer(sizing).initialSize();

  std::atomic<bool> stopWriting{false};
  std::atomic<int> queued{0};
  const Data chunk = test::patternBytes(4096, 3);
  delegate->onEvent = [&](const Event& e, const TarvexSocketPtr& s) {
    if (e.kind != Kind::Write || stopWriting) return;
    ++queued;
    s->writeDataWithTimeoutTagInfo(chunk, -1, 0);
  };
  const auto ending = endWithScope(sock);
  auto peer = connectTo(sock, listener);
  // About 100 kB/s at most: 1 kB every 10 ms.
  BackgroundReader reader(*peer, 1024, std::chrono::microseconds(10'000));
  ++queued;
  sock->writeDataWithTimeoutTagInfo(chunk, -1, 0);

  auto shrunk = [&] {
    const auto sizes = kernel->sizes();
    return !sizes.empty() && sizes.back() < initial / 2;
  };
  ASSERT_TRUE(delegate->waitUntil([&] { return shrunk() && recorder.lastLevel() == 5; }, 20s))
      << "sizes " << ::testing::PrintToString(kernel->sizes()) << " levels "
      << ::testing::PrintToString(recorder.levels());
  stopWriting = true;
  const auto sizes = kernel->sizes();
  EXPECT_EQ(sizes.front(), initial) << "the first write measures the size the connection was given";
  EXPECT_GE(sizes.back(), sizing.minimum);
  EXPECT_TRUE(sock->isConnected());
}

}  // namespace
}  // namespace pivra::stream::testing
