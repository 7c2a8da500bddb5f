// The media, control and live channels (and the RTCP channel in the schedule table) against the
// scripted receiver and plain loopback peers: the reconnect schedule of each channel in
// virtual time, the greeting (none on media), control messages and live chunks, the media
// write time-out, "TCPDeConnected", stop() and a change of receiver, writes made before the
// greeting, and the session loss.
#include <gtest/gtest.h>

#include "Socket/SideChannels/side_channel_fixture.h"
#include "support/loopback.h"
#include "support/loopback_peer/loopback_peer.h"
#include "stream/SendBufferLevel.h"
#include "stream/SendBufferSizing.h"

#include <mutex>
#include <optional>
#include <vector>

namespace pivra::sidetest {
namespace {

const std::string kMediaReconnect = "---- 录屏直播推流 ---- 重新连接----";
const std::string kControlReconnect = "---- Controll -----重新连接-----";
const std::string kLiveReconnect = "---- 反向投屏 ---- 重新连接";
const std::string kRtcpReconnect = "----- RTCP ----- 重新连接 -----";

Channel peerChannel(SideChannelKind k) {
  switch (k) {
    case SideChannelKind::Rtcp: return Channel::Rtcp;
    case SideChannelKind::Control: return Channel::Control;
    default: return Channel::Media;
  }
}

class SideChannelsTest : public SideChannelFixture {
 protected:
  SideChannelServeManager& manager(SideChannelKind k) {
    switch (k) {
      case SideChannelKind::Rtcp: return rtcp();
      case SideChannelKind::Media: return media();
      case SideChannelKind::Control: return control();
      case SideChannelKind::Live: break;
    }
    return live();
  }
  void open(SideChannelKind k, const std::string& host) {
    switch (k) {
      case SideChannelKind::Rtcp: {
        const auto status = info_.rtspStatusType();
        connectRTCP(host);
        info_.setRtspStatusType(status);
        return;
      }
      case SideChannelKind::Media: return connectMedia(host);
      case SideChannelKind::Control: return connectControl(host);
      case SideChannelKind::Live: return connectLive(host);
    }
  }
};

// ---- the reconnect table ----------------------------------------------------------------------

TEST_F(SideChannelsTest, EachChannelRetriesOnItsOwnScheduleAndOnlyInTheSessionStatesItServes) {
  enum Failure { Refused, CannotStart };
  struct Case {
    const char* name;
    SideChannelKind kind;
    int64_t status;
    bool sessionUp;
    Failure failure;
    std::string reconnectLog;
    std::vector<double> attempts;  // seconds after the failure, up to 12 s
  };
  const std::vector<Case> cases = {
      {"RTCP", SideChannelKind::Rtcp, SessionStatusConnected, true, Refused, kRtcpReconnect, {1, 6, 11}},
      {"RTCP, session down", SideChannelKind::Rtcp, SessionStatusConnected, false, Refused, kRtcpReconnect, {}},
      {"media casting", SideChannelKind::Media, SessionStatusCasting, true, Refused, kMediaReconnect,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"media paused", SideChannelKind::Media, SessionStatusPaused, true, Refused, kMediaReconnect, {}},
      {"media casting, session down", SideChannelKind::Media, SessionStatusCasting, false, Refused, kMediaReconnect, {}},
      {"control casting", SideChannelKind::Control, SessionStatusCasting, true, Refused, kControlReconnect,
       {0, 2, 4, 6, 8, 10, 12}},
      {"control paused", SideChannelKind::Control, SessionStatusPaused, true, Refused, kControlReconnect,
       {0, 2, 4, 6, 8, 10, 12}},
      {"control reverse", SideChannelKind::Control, SessionStatusReverse, true, Refused, kControlReconnect,
       {0, 2, 4, 6, 8, 10, 12}},
      {"control connected only", SideChannelKind::Control, SessionStatusConnected, true, Refused, kControlReconnect, {}},
      {"control casting, session down", SideChannelKind::Control, SessionStatusCasting, false, Refused,
       kControlReconnect, {}},
      {"live refused: not retried", SideChannelKind::Live, SessionStatusReverse, true, Refused, kLiveReconnect, {}},
      {"live, connect cannot start", SideChannelKind::Live, SessionStatusReverse, true, CannotStart, kLiveReconnect,
       {0, 3, 6, 9, 12}},
      {"live, connect cannot start, casting", SideChannelKind::Live, SessionStatusCasting, true, CannotStart,
       kLiveReconnect, {}},
      {"media, connect cannot start", SideChannelKind::Media, SessionStatusCasting, true, CannotStart,
       kMediaReconnect, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Channel ch = peerChannel(c.kind);
    peer_.stopListening(ch);
    session(c.status, c.sessionUp);
    auto& m = manager(c.kind);
    const size_t downs = logCount(m.policy().logDisconnected);
    open(c.kind, c.failure == Refused ? peer_.address() : std::string());
    if (c.failure == Refused) {
      ASSERT_TRUE(waitFor([&] { return logCount(m.policy().logDisconnected) > downs; })) << "the refusal";
    }
    test::runFor(20ms);
    EXPECT_EQ(m.hasConnectTimer(), !(c.kind == SideChannelKind::Live && c.failure == Refused));
    EXPECT_EQ(riseTimes(c.reconnectLog, 12s), c.attempts);
    if (c.kind == SideChannelKind::Media) {
      EXPECT_EQ(deConnected_.size(), c.attempts.size()) << "\"TCPDeConnected\" before every attempt";
    }
    m.stop();
    test::runFor(20ms);
    deConnected_.clear();
    peer_.startListening(ch);
  }
}

TEST_F(SideChannelsTest, MediaPostsTCPDeConnectedEverySecondAlsoWhileAnAttemptIsStillRunning) {
  test::HangingListener hanging(peer_.address());
  session(SessionStatusCasting);
  // Pointed at a receiver that never answers the connect; the session loss closes the attempt.
  media().startConnectWithHostPortSuccess(hanging.address(), hanging.port(), {});
  notify::NotificationCenter::defaultCenter().post("kRTSPReconnect");
  ASSERT_TRUE(waitFor([&] { return media().hasConnectTimer(); }));
  const size_t starts = logCount(media().policy().logConnecting);
  EXPECT_EQ(riseTimes(kMediaReconnect, 4500ms), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(deConnected_.size(), 5u);
  EXPECT_EQ(logCount(media().policy().logConnecting) - starts, 5u) << "each tick logs its connect";
  EXPECT_TRUE(waitFor([&] { return !media().isDisConnect(); })) << "the first attempt is still running";
  EXPECT_FALSE(media().is_connect());
}

// ---- greeting, messages, chunks ----------------------------------------------------------------

TEST_F(SideChannelsTest, ControlGreetsFirstAndDeliversEachWholeMessageInOrder) {
  session(SessionStatusCasting);
  connectControl(peer_.address());
  ASSERT_TRUE(peer_.waitUntil([&] { return !controlPeer_->greeting(1).empty(); }));
  EXPECT_EQ(controlPeer_->greeting(1), expectedGreeting("1122334455"));

  const Bytes input = bytesOf({1, 2, 3, 4, 5, 6, 7, 8});
  control().sendMessageToServicePort(input, info_.PORT_CONTROL());
  ASSERT_TRUE(peer_.waitUntil([&] { return controlPeer_->frames(1).size() == 1; }));
  EXPECT_EQ(controlPeer_->frames(1)[0], input);

  auto message = [](int n) { return Bytes(8, static_cast<uint8_t>(n)); };
  auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto part = [](const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
  };
  struct Case {
    const char* name;
    Bytes read;
    std::vector<Bytes> delivered;
  };
  // One stream of messages, cut as TCP may cut it: a message a read ends inside waits for the
  // rest of it.
  const std::vector<Case> cases = {
      {"one message", message(1), {message(1)}},
      {"two in one read", join({message(2), message(3)}), {message(2), message(3)}},
      {"a message and half of one", join({message(4), part(message(5), 0, 4)}), {message(4)}},
      {"its other half and two more", join({part(message(5), 4, 8), message(6), message(7)}),
       {message(5), message(6), message(7)}},
      {"three bytes of one", part(message(8), 0, 3), {}},
      {"a byte more", part(message(8), 3, 4), {}},
      {"the rest of it", part(message(8), 4, 8), {message(8)}},
      {"three", join({message(9), message(10), message(11)}), {message(9), message(10), message(11)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads are logged once per interval: each case's read is the first of its own.
    clock_.advance(ControllSocketServeManager::kReadLogInterval);
    const size_t before = controlBlock_.size();
    const size_t reads = logCount("---- Controll 收到数据 ----");
    ASSERT_TRUE(peer_.push(Channel::Control, c.read));
    ASSERT_TRUE(waitFor([&] { return logCount("---- Controll 收到数据 ----") > reads; }));
    const auto got = controlBlock_.get();
    EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), c.delivered);
  }
}

// Reverse input to a receiver that reads nothing: a move waiting unsent gives way to the next
// while nothing came after it, a press keeps the move made before it in front of it (the
// pointer is on the button when it is pressed), the other input keeps its order, and what the
// channel holds stays bounded.
TEST_F(SideChannelsTest, ControlInputToAReceiverThatReadsNothingStaysBoundedAndInOrder) {
  test::ListenerOptions o;
  o.receiveBuffer = 16 * 1024;
  test::LoopbackListener hostile(o);
  info_.setPORT_CONTROL(hostile.port());
  session(SessionStatusReverse);
  connectControl(hostile.address());
  auto conn = hostile.accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->readExactly(4), expectedGreeting("1122334455"));

  constexpr int kMoves = 600'000;
  const auto move = [](int i) { return bytesOf({1, 1, 1, 0, i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF, 0}); };
  const auto press = [](int n) { return bytesOf({1, 0, 0, 0, 0xEE, n, 0, 0}); };
  const auto release = [](int n) { return bytesOf({1, 0, 1, 0, 0xEF, n, 0, 0}); };
  int presses = 0;
  for (int i = 0; i < kMoves; ++i) {
    control().sendMoveToServicePort(move(i), info_.PORT_CONTROL());
    if (i % 100'000 == 0) {
      control().sendMessageToServicePort(press(++presses), info_.PORT_CONTROL());
      control().sendMessageToServicePort(release(presses), info_.PORT_CONTROL());
    }
  }
  EXPECT_LE(control().asyncSocket()->queuedWriteBytes(), SideChannelServeManager::kSocketBacklogBytes + 8);
  // Each click with the move before it, and the last move.
  EXPECT_LE(control().waitingWrites(), 3 * size_t(presses) + 1);

  Bytes got;
  ASSERT_TRUE(waitFor([&] {
    const Bytes more = conn->readAvailable(50ms);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 8 && Bytes(got.end() - 8, got.end()) == move(kMoves - 1);
  })) << got.size() << " bytes came";
  ASSERT_EQ(got.size() % 8, 0u);
  // The clicks as they came, each with the move the receiver had before it.
  std::vector<Bytes> clicks;
  int lastMove = -1;
  for (size_t at = 0; at < got.size(); at += 8) {
    const Bytes m(got.begin() + static_cast<std::ptrdiff_t>(at), got.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (m[4] == 0xEE || m[4] == 0xEF) {
      clicks.push_back(m);
      // Click n was written right after move (n - 1) * 100,000: that move comes before it.
      EXPECT_EQ(lastMove, (m[5] - 1) * 100'000)
          << (m[4] == 0xEE ? "press " : "release ") << int(m[5]) << " came after another move than its own";
      continue;
    }
    const int i = m[4] << 16 | m[5] << 8 | m[6];
    EXPECT_GT(i, lastMove) << "moves in order";
    lastMove = i;
  }
  std::vector<Bytes> expected;
  for (int n = 1; n <= presses; ++n) {
    expected.push_back(press(n));
    expected.push_back(release(n));
  }
  EXPECT_EQ(clicks, expected) << "every press and release, in order";
  EXPECT_LT(got.size(), size_t(kMoves) * 8) << "moves waiting unsent gave way to the next";
}

TEST_F(SideChannelsTest, LiveGreetsFirstHandsOnEveryChunkUnchangedAndIsNotRetriedAfterItEnds) {
  session(SessionStatusReverse);
  connectLive(peer_.address());
  ASSERT_TRUE(peer_.waitForBytes(Channel::Media, 4));
  EXPECT_EQ(peer_.bytes(Channel::Media, 1), expectedGreeting("1122334455"));

  // The second chunk once the first was read: sent together, they may arrive as one.
  const Bytes chunk = test::patternBytes(1000, 7);
  ASSERT_TRUE(peer_.push(Channel::Media, chunk));
  ASSERT_TRUE(waitFor([&] { return reverseData_.size() == 1; }));
  ASSERT_TRUE(peer_.push(Channel::Media, bytesOf({1, 2, 3})));
  ASSERT_TRUE(waitFor([&] { return reverseData_.size() == 2; }));
  EXPECT_EQ(reverseData_.get()[0], chunk);
  EXPECT_EQ(reverseData_.get()[1], bytesOf({1, 2, 3}));

  peer_.drop(Channel::Media);
  ASSERT_TRUE(waitFor([&] { return live().isDisConnect(); }));
  test::runFor(20ms);
  EXPECT_FALSE(live().hasConnectTimer());
  clock_.advance(10s);
  EXPECT_EQ(peer_.connectionCount(Channel::Media), 1);
}

TEST_F(SideChannelsTest, MediaSendsNoGreetingWritesOnlyWhileConnectedAndReadsOneChunkPerConnection) {
  session(SessionStatusCasting);
  const Bytes early = bytesOf({9, 9, 9, 9});
  media().writeToTCPWithData(early);  // not connected: dropped
  connectMedia(peer_.address());
  ASSERT_TRUE(waitFor([&] { return readyToCast_.size() == 1 && media().is_connect(); }));
  const Bytes packet = test::patternBytes(64, 3);
  media().writeToTCPWithData(packet);
  ASSERT_TRUE(peer_.waitForBytes(Channel::Media, packet.size()));
  test::runFor(50ms);
  EXPECT_EQ(peer_.bytes(Channel::Media, 1), packet) << "no greeting and nothing written before the connect";

  // The receiver ending its stream closes the media channel; the timer brings it back at once.
  peer_.drop(Channel::Media);
  ASSERT_TRUE(waitFor([&] { return !media().is_connect() && media().hasConnectTimer(); }));
  media().writeToTCPWithData(packet);  // dropped while down
  clock_.advance(0ms);
  ASSERT_TRUE(waitFor([&] { return readyToCast_.size() == 2 && media().is_connect(); })) << "the block runs again";
  EXPECT_EQ(deConnected_.size(), 1u);
  EXPECT_TRUE(waitFor([&] { return !media().hasConnectTimer(); }));
  media().writeToTCPWithData(packet);
  ASSERT_TRUE(peer_.waitForBytes(Channel::Media, 2 * packet.size()));
  EXPECT_EQ(peer_.bytes(Channel::Media, 2), packet);
}

TEST_F(SideChannelsTest, AMediaWriteTheReceiverDoesNotTakeWithinFiveSecondsClosesTheChannel) {
  test::ListenerOptions o;
  o.address = peer_.address();
  o.receiveBuffer = 4096;
  test::LoopbackListener receiver(o);
  session(SessionStatusCasting);
  media().startConnectWithHostPortSuccess(receiver.address(), receiver.port(), [this](bool ok) {
    if (ok) dispatch::mainQueue()->async([this] { readyToCast_.add(true); });
  });
  auto connection = receiver.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(waitFor([&] { return media().is_connect(); }));

  const Bytes big = test::patternBytes(64 * 1024 * 1024, 5);
  media().writeToTCPWithData(big);
  // The first bytes on the wire are the packet's (no greeting on media).
  EXPECT_EQ(connection->readExactly(16), Bytes(big.begin(), big.begin() + 16));
  test::runFor(200ms);  // the write is under way and its time-out armed
  clock_.advance(4900ms);
  test::runFor(100ms);
  EXPECT_TRUE(media().is_connect()) << "not before 5 s";
  EXPECT_FALSE(media().isDisConnect());
  EXPECT_EQ(deConnected_.size(), 0u) << "no reconnect attempt while the first connection is up";
  clock_.advance(100ms);
  // The reconnect timer fires at once and may already be connected again by the time we look,
  // so the close is seen through the attempt it starts ("TCPDeConnected" precedes each one).
  ASSERT_TRUE(waitFor([&] { return deConnected_.size() >= 1; })) << "closed at 5 s, and the reconnect timer takes over";
  EXPECT_GE(deConnected_.get().front(), dispatch::now() - 100ms) << "the attempt follows the close at 5 s";
}

// The kernel's readings of one socket, as its level measurement took them.
class RecordingProbe : public stream::SendBufferProbe {
 public:
  stream::SendBufferReading read(int fd) override {
    const auto r = stream::kernelSendBufferProbe()->read(fd);
    std::lock_guard l(m_);
    readings_.push_back(r);
    return r;
  }
  std::vector<stream::SendBufferReading> readings() const {
    std::lock_guard l(m_);
    return readings_;
  }

 private:
  mutable std::mutex m_;
  std::vector<stream::SendBufferReading> readings_;
};

// The media socket's send buffer is sized for its levels to mean a wait (not left to the
// kernel's growing): a receiver that reads slowly brings level 5 once the buffer holds 80 % of
// that size.
// The media channel connected to a plain loopback receiver while casting, its readings taken
// from `probe`, and every level posted recorded while it lives.
struct MediaLevels {
  std::unique_ptr<test::LoopbackListener> receiver;
  std::unique_ptr<test::PeerConnection> connection;
  test::Recorder<int> levels;
  std::vector<notify::ObserverToken> tokens;
};

class MediaLevelsTest : public SideChannelsTest {
 protected:
  void connectMedia(MediaLevels& m, std::shared_ptr<stream::SendBufferProbe> probe, int receiveBuffer = 0) {
    test::ListenerOptions o;
    o.address = peer_.address();
    o.receiveBuffer = receiveBuffer;
    m.receiver = std::make_unique<test::LoopbackListener>(o);
    media().asyncSocket()->setSendBufferProbe(std::move(probe));
    for (int level = 1; level <= 5; ++level) {
      m.tokens.push_back(notify::NotificationCenter::defaultCenter().addObserver(
          stream::sendBufferLevelName(level), [&m, level](const notify::Notification&) { m.levels.add(level); }));
    }
    session(SessionStatusCasting);
    media().startConnectWithHostPortSuccess(m.receiver->address(), m.receiver->port(), [](bool) {});
    m.connection = m.receiver->accept();
    ASSERT_TRUE(m.connection);
    ASSERT_TRUE(waitFor([&] { return media().is_connect(); }));
  }
};

TEST_F(MediaLevelsTest, TheMediaSocketsSendBufferIsSizedAndASlowReceiverBringsLevel5) {
  auto probe = std::make_shared<RecordingProbe>();
  MediaLevels m;
  ASSERT_NO_FATAL_FAILURE(connectMedia(m, probe, 4096));
  auto& levels = m.levels;
  auto& tokens = m.tokens;
  auto& connection = m.connection;

  // About 100 kB/s, with a megabyte of packets queued.
  test::BackgroundReader reader(*connection, 1024, std::chrono::microseconds(10'000));
  const Bytes packet = test::patternBytes(16 * 1024, 7);
  for (int i = 0; i < 64; ++i) media().writeToTCPWithData(packet);
  ASSERT_TRUE(waitFor([&] { return levels.size() > 0 && levels.get().back() == 5; }, 10s))
      << ::testing::PrintToString(levels.get());
  tokens.clear();
  EXPECT_EQ(levels.get().front(), 1) << "the first write found the buffer empty";
  const auto readings = probe->readings();
  ASSERT_FALSE(readings.empty());
  const int32_t sized = stream::SendBufferSizer(ScreenRecordSocketServeManager::sendBufferSizing()).initialSize();
  // The clock is the manual one, so no rate was measured and the size stays the first one.
  for (const auto& r : readings) EXPECT_EQ(r.size, sized);
  EXPECT_GE(readings.back().held, sized * 8 / 10);
  EXPECT_LT(sized, 1 << 20) << "far below what the kernel would grow to";
  reader.stop();
}

// Readings scripted per write: the buffer the packet before filled to `high`, drained before
// the next one (`low`), unless a reading is forced.
class SwingingProbe : public stream::SendBufferProbe {
 public:
  stream::SendBufferReading read(int) override {
    std::lock_guard l(m_);
    ++reads_;
    if (forced_) return *forced_;
    return {(reads_ % 2) ? low_ : high_, 100};
  }
  void force(int32_t held) {
    std::lock_guard l(m_);
    forced_ = stream::SendBufferReading{held, 100};
  }
  int reads() const {
    std::lock_guard l(m_);
    return reads_;
  }

 private:
  mutable std::mutex m_;
  int reads_ = 0;
  int32_t low_ = 5, high_ = 70;
  std::optional<stream::SendBufferReading> forced_;
};

// The media socket's levels settle: packets that each fill the buffer to level 4 with the
// buffer drained in between post level 1 once (each reading's level would swing between 1 and
// 4, and the encoder's rate with it); a reading at level 5 still pauses the capture at once,
// and the next reading below it ends the pause.
TEST_F(MediaLevelsTest, TheMediaSocketsLevelsSettleAndLevel5ComesAndGoesWithEachReading) {
  auto probe = std::make_shared<SwingingProbe>();
  MediaLevels m;
  ASSERT_NO_FATAL_FAILURE(connectMedia(m, probe));
  auto& levels = m.levels;
  test::BackgroundReader reader(*m.connection, 1 << 16, std::chrono::microseconds(0));

  const Bytes packet = test::patternBytes(1024, 5);
  for (int i = 0; i < 40; ++i) media().writeToTCPWithData(packet);
  ASSERT_TRUE(waitFor([&] { return probe->reads() >= 40; })) << probe->reads();
  EXPECT_EQ(levels.get(), std::vector<int>{1});

  probe->force(85);
  media().writeToTCPWithData(packet);
  ASSERT_TRUE(waitFor([&] { return levels.size() == 2; })) << ::testing::PrintToString(levels.get());
  probe->force(40);
  media().writeToTCPWithData(packet);
  ASSERT_TRUE(waitFor([&] { return levels.size() == 3; })) << ::testing::PrintToString(levels.get());
  // Back to the rate's level, which one reading of level 3 does not move.
  EXPECT_EQ(levels.get(), (std::vector<int>{1, 5, 1}));
  m.tokens.clear();
  reader.stop();
}

// ---- stop, and a change of receiver ------------------------------------------------------------

TEST_F(SideChannelsTest, AfterStopNoTickConnectsToThePreviousReceiverAndTheNextStartGoesToTheNewOne) {
  ReceiverPeer next;
  for (auto kind : {SideChannelKind::Media, SideChannelKind::Control}) {
    SCOPED_TRACE(kind == SideChannelKind::Media ? "media" : "control");
    const Channel ch = peerChannel(kind);
    session(SessionStatusCasting);
    // Up on the application's side: media connected, control greeted.
    auto up = [&](ReceiverPeer& p) {
      return kind == SideChannelKind::Media ? waitFor([&] { return media().is_connect(); })
                                            : p.waitForBytes(ch, 4);
    };
    open(kind, peer_.address());
    ASSERT_TRUE(up(peer_));
    // endAction: status 1, the channel stopped.
    info_.setRtspStatusType(SessionStatusConnected);
    manager(kind).stop();
    ASSERT_TRUE(peer_.waitForClosed(ch, 1));
    test::runFor(50ms);
    // The next session is casting before its channels are opened.
    info_.setRtspStatusType(SessionStatusCasting);
    clock_.advance(10s);
    test::runFor(50ms);
    EXPECT_EQ(peer_.connectionCount(ch), 1) << "nothing to the previous receiver";
    EXPECT_FALSE(manager(kind).hasConnectTimer());

    open(kind, next.address());
    ASSERT_TRUE(up(next));
    clock_.advance(10s);
    test::runFor(50ms);
    EXPECT_EQ(peer_.connectionCount(ch), 1);
    EXPECT_EQ(next.connectionCount(ch), 1);
    manager(kind).stop();
  }
}

TEST_F(SideChannelsTest, AStartTowardsAnotherReceiverRestartsASocketStillBusyElsewhere) {
  ReceiverPeer next;
  session(SessionStatusCasting);
  connectMedia(peer_.address());
  ASSERT_TRUE(waitFor([&] { return readyToCast_.size() == 1; }));
  connectMedia(peer_.address());  // the same receiver: ignored while connected
  test::runFor(100ms);
  EXPECT_EQ(peer_.connectionCount(Channel::Media), 1);
  EXPECT_EQ(peer_.openConnectionCount(Channel::Media), 1);

  connectMedia(next.address());
  ASSERT_TRUE(peer_.waitForClosed(Channel::Media, 1));
  ASSERT_TRUE(waitFor([&] { return readyToCast_.size() == 2 && media().is_connect(); }));
  ASSERT_TRUE(next.waitForConnections(Channel::Media, 1));
  test::runFor(50ms);
  EXPECT_FALSE(media().hasConnectTimer()) << "the replaced connection's end starts no timer";
  EXPECT_EQ(deConnected_.size(), 0u);
  const Bytes packet = bytesOf({1, 2, 3});
  media().writeToTCPWithData(packet);
  ASSERT_TRUE(next.waitForBytes(Channel::Media, 3));
  EXPECT_EQ(next.bytes(Channel::Media), packet);
}

// ---- writes before the greeting ------------------------------------------------------------

TEST_F(SideChannelsTest, WritesMadeWhileConnectingOrBeforeTheGreetingLandAfterIt) {
  session(SessionStatusReverse);
  const Bytes input = bytesOf({1, 1, 1, 1, 2, 2, 2, 2});
  connectControl(peer_.address());
  control().sendMessageToServicePort(input, info_.PORT_CONTROL());  // while connecting
  ASSERT_TRUE(peer_.waitUntil([&] { return controlPeer_->frames(1).size() == 1; }));
  EXPECT_EQ(controlPeer_->greeting(1), expectedGreeting("1122334455"));
  EXPECT_EQ(controlPeer_->frames(1), std::vector<Bytes>{input});

  // Live, connected, its greeting held back by the connect block: a write waits for it.
  std::atomic<bool> release{false}, inGate{false};
  greetingGate_ = [&] {
    inGate = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  connectLive(peer_.address());
  ASSERT_TRUE(waitFor([&] { return inGate.load(); }));
  live().writeToTCPWithData(bytesOf({7, 7, 7}));
  test::runFor(50ms);
  EXPECT_TRUE(peer_.bytes(Channel::Media, 1).empty()) << "nothing before the greeting";
  release = true;
  ASSERT_TRUE(peer_.waitForBytes(Channel::Media, 7));
  Bytes expected = expectedGreeting("1122334455");
  expected.insert(expected.end(), {7, 7, 7});
  EXPECT_EQ(peer_.bytes(Channel::Media, 1), expected);
}

// ---- the session loss -------------------------------------------------------------------------

TEST_F(SideChannelsTest, TheSessionLossClosesEveryChannelAndNoneComesBackWhileTheSessionIsDown) {
  session(SessionStatusCasting);
  connectRTCP(peer_.address());
  info_.setRtspStatusType(SessionStatusCasting);
  connectControl(peer_.address());
  connectMedia(peer_.address());
  ASSERT_TRUE(waitFor([&] { return media().is_connect(); }));
  ASSERT_TRUE(peer_.waitForBytes(Channel::Rtcp, 18));
  ASSERT_TRUE(peer_.waitForBytes(Channel::Control, 4));
  ASSERT_TRUE(peer_.waitForConnections(Channel::Media, 1));
  info_.setIs_connectRtsp(false);
  notify::NotificationCenter::defaultCenter().post("kRTSPReconnect");
  ASSERT_TRUE(waitFor([&] { return rtcp().isDisConnect() && control().isDisConnect() && media().isDisConnect(); }));
  ASSERT_TRUE(peer_.waitUntil([&] {
    return peer_.openConnectionCount(Channel::Rtcp) == 0 && peer_.openConnectionCount(Channel::Control) == 0 &&
           peer_.openConnectionCount(Channel::Media) == 0;
  }));
  clock_.advance(12s);
  test::runFor(50ms);
  for (auto ch : {Channel::Rtcp, Channel::Control, Channel::Media}) EXPECT_EQ(peer_.connectionCount(ch), 1);

  // The session comes back: each channel on its first tick, greeted again.
  info_.setIs_connectRtsp(true);
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForConnections(Channel::Rtcp, 2));
  ASSERT_TRUE(peer_.waitForConnections(Channel::Control, 2));
  ASSERT_TRUE(waitFor([&] { return peer_.connectionCount(Channel::Media) == 2 && readyToCast_.size() == 2; }));
  ASSERT_TRUE(peer_.waitUntil([&] { return !controlPeer_->greeting(2).empty() && rtcpPeer_->frames(2).size() == 1; }));
  EXPECT_EQ(controlPeer_->greeting(2), expectedGreeting("1122334455"));
  EXPECT_EQ(rtcpPeer_->greeting(2), expectedGreeting("1122334455"));
}

}  // namespace
}  // namespace pivra::sidetest
