// The RTCP channel against the scripted receiver on loopback: the greeting and the first state
// packet after OPTIONS and after every reconnect, the echo of received packets, reads holding
// several packets, the reconnect schedule after "kRTSPReconnect" in virtual time, writes made
// while connecting, a connect that starts over, and stop().
#include <gtest/gtest.h>

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Socket/SideChannels/side_channel_fixture.h"
#include "support/loopback_peer/loopback_peer.h"

namespace pivra::sidetest {
namespace {

using test::receiver::Answer;

// The packet this sender builds for a session state (independent of the code under test).
Bytes expectedPacket(int status, int fullScreen = 0, int voice = 0, int aspect = 0, const std::string& ssrc = "1122334455") {
  Bytes b = expectedGreeting(ssrc);
  for (int v : {1, status, fullScreen, 0, voice, 0, 0, aspect, 0, 0}) b.push_back(static_cast<uint8_t>(v));
  return b;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The first 18 bytes of a connection: the greeting, then the state packet.
Bytes expectedOpening(int status, int fullScreen = 0, int voice = 0, int aspect = 0, const std::string& ssrc = "1122334455") {
  return concat(expectedGreeting(ssrc), expectedPacket(status, fullScreen, voice, aspect, ssrc));
}

class RtcpChannelTest : public SideChannelFixture {
 protected:
  // Connected: greeting and first packet received on connection `n`.
  void connected(int n = 1) {
    connectRTCP(peer_.address());
    ASSERT_TRUE(peer_.waitForBytes(Channel::Rtcp, static_cast<size_t>(18 * n)));
  }
  const std::string kReconnect = "----- RTCP ----- 重新连接 -----";
};

// ---- with the session channel ------------------------------------------------------------------

class RtcpWithSessionTest : public RtcpChannelTest {
 protected:
  void SetUp() override {
    RtcpChannelTest::SetUp();
    session_ = RTSPSocketServeManager::create(info_);
    session_->installAsSessionChannel();
    info_.setSsrc(std::nullopt);
  }
  void TearDown() override {
    session_->stop();
    TCPSocketRequest::setSessionChannel(nullptr);
    // No reply handling may still be writing into this test's session state.
    test::drainQueue(session_->delegateQueue());
    RtcpChannelTest::TearDown();
  }
  int64_t request(int64_t type) {
    Recorder<int64_t> r;
    info_.setServiceIP(peer_.address());
    TCPSocketRequest::requestSocketTypeInfoStatusType(type, info_, [&r](int64_t v) { r.add(v); });
    EXPECT_TRUE(waitFor([&] { return r.size() >= 1; })) << "no result for request type " << type;
    return r.size() ? r.get()[0] : -1;
  }
  std::shared_ptr<RTSPSocketServeManager> session_;
};

TEST_F(RtcpWithSessionTest, GreetingThenAStatePacketAfterOptionsAndAgainAfterTheSessionReconnects) {
  ASSERT_EQ(request(SessionRequestConnect), SessionResultSuccess);
  ASSERT_EQ(request(SessionRequestOptions), SessionResultSuccess);
  ASSERT_EQ(info_.ssrc().value_or(""), "1122334455");
  // The receiver stops answering heartbeats: ACTIVE at 0, 5 and 10 s, the third is the loss.
  peer_.answerAlways("ACTIVE", Answer::silence());
  // What the session manager does on a good OPTIONS reply.
  session_->starSendActive();
  connectRTCP(peer_.address());
  ASSERT_TRUE(peer_.waitForBytes(Channel::Rtcp, 18));
  EXPECT_EQ(head(peer_.bytes(Channel::Rtcp, 1), 18), expectedOpening(1));
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(1).size() == 1; }));
  EXPECT_EQ(rtcpPeer_->greeting(1), expectedGreeting("1122334455"));

  // It comes back with another SSRC; the session reconnects on the tick of the loss.
  peer_.updateState([](auto& s) { s.ssrc = "3000000000"; });
  const auto lossAt = dispatch::now() + 10s;
  clock_.advance(10s);
  ASSERT_TRUE(waitFor([&] { return peer_.waitForClosed(Channel::Rtcp, 1, 10ms); })) << "kRTSPReconnect closes RTCP";
  // The replayed OPTIONS has been answered and its reply handled whole.
  ASSERT_TRUE(waitFor([&] { return peer_.requests("OPTIONS").size() == 2 && info_.is_connectRtsp() &&
                                   !session_->is_reConnecting(); }));
  ASSERT_EQ(info_.ssrc().value_or(""), "3000000000");
  ASSERT_TRUE(waitFor([&] { return rtcp().hasConnectTimer(); }));
  EXPECT_EQ(peer_.connectionCount(Channel::Rtcp), 1);

  clock_.advance(1s);  // the first tick, with the session channel up
  ASSERT_TRUE(peer_.waitForConnections(Channel::Rtcp, 2));
  ASSERT_TRUE(peer_.waitForBytes(Channel::Rtcp, 36));
  EXPECT_EQ(head(peer_.bytes(Channel::Rtcp, 2), 18), expectedOpening(1, 0, 0, 0, "3000000000"));
  const auto chunks = peer_.chunks(Channel::Rtcp);
  EXPECT_EQ(chunks.back().clockTime, lossAt + 1s) << "reconnected at the first tick, 1 s after the loss";
  EXPECT_TRUE(waitFor([&] { return !rtcp().hasConnectTimer(); })) << "the connect ends the timer";
}

// ---- the channel alone --------------------------------------------------------------------

TEST_F(RtcpChannelTest, GreetingThenOnePacketOnEveryConnectionAlsoAfterTheReceiverDropsIt) {
  session(SessionStatusConnected);
  connected();
  EXPECT_EQ(peer_.bytes(Channel::Rtcp, 1), expectedOpening(1));

  info_.setIs_openVoice(true);
  info_.setIs_fullScreen(true);
  peer_.reset(Channel::Rtcp);
  ASSERT_TRUE(waitFor([&] { return rtcp().hasConnectTimer(); }));
  clock_.advance(999ms);
  EXPECT_EQ(peer_.connectionCount(Channel::Rtcp), 1) << "no attempt before the first tick";
  clock_.advance(1ms);
  ASSERT_TRUE(peer_.waitForBytes(Channel::Rtcp, 36));
  EXPECT_EQ(peer_.bytes(Channel::Rtcp, 2), expectedOpening(1, 1, 1)) << "the state in full, as it is now";

  // A receiver that ends only its sending side leaves the channel up.
  peer_.drop(Channel::Rtcp);
  test::runFor(100ms);
  EXPECT_FALSE(rtcp().isDisConnect());
  EXPECT_FALSE(rtcp().hasConnectTimer());
}

TEST_F(RtcpChannelTest, EchoesAPacketAskingForAReplyAndPostsEveryPacketOnTheMainQueue) {
  session(SessionStatusConnected);
  connected();
  const Bytes asks = bytesOf({0, 0, 0, 9, 1, 2, 1, 0, 1, 0, 0, 0, 0, 0});
  Bytes reply = asks;
  reply[4] = 0;

  ASSERT_TRUE(peer_.push(Channel::Rtcp, asks));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 1; }));
  EXPECT_EQ(rtcpInformation_.get()[0], asks);
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(1).size() == 2; }));
  EXPECT_EQ(rtcpPeer_->frames(1)[1], reply);

  // A packet that is a reply: posted, not answered.
  ASSERT_TRUE(peer_.push(Channel::Rtcp, reply));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 2; }));
  EXPECT_EQ(rtcpInformation_.get()[1], reply);
  // A read too short to be a packet waits for the rest of it.
  ASSERT_TRUE(peer_.push(Channel::Rtcp, head(asks, 10)));
  test::runFor(100ms);
  EXPECT_EQ(rtcpInformation_.size(), 2u);
  EXPECT_EQ(rtcpPeer_->frames(1).size(), 2u);
  ASSERT_TRUE(peer_.push(Channel::Rtcp, Bytes(asks.begin() + 10, asks.end())));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 3; }));
  EXPECT_EQ(rtcpInformation_.get()[2], asks);
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(1).size() == 3; }));
  EXPECT_EQ(rtcpPeer_->frames(1)[2], reply);
  EXPECT_TRUE(rtcpPeer_->rest(1).empty());
}

TEST_F(RtcpChannelTest, TheEchoOfEachPacketSentIsKnownOnceAndOnlyTheLastFewAreAwaited) {
  connected();
  auto echoOf = [](Bytes p) {
    p[4] = 0;
    return p;
  };
  info_.setRtspStatusType(SessionStatusCasting);
  rtcp().sendControllInformation();
  // The packets sent so far: status 1 (on connect) and status 2; each echo answers one.
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(expectedPacket(1))) << "asks for a reply: not an echo";
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(3))));
  const Bytes shortRead = head(echoOf(expectedPacket(1)), 13);
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(shortRead));
  EXPECT_TRUE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(1))));
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(1)))) << "one echo per packet";
  EXPECT_TRUE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(2))));
  // Echoes come in order: the echo of a later packet answers the earlier ones too.
  rtcp().sendControllInformation();
  info_.setRtspStatusType(SessionStatusPaused);
  rtcp().sendControllInformation();
  EXPECT_TRUE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(4))));
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(2))));
  info_.setRtspStatusType(SessionStatusCasting);

  // Only the last kAwaitedEchoes packets are awaited: the oldest of more is forgotten.
  info_.setRtspStatusType(SessionStatusPaused);
  rtcp().sendControllInformation();
  info_.setRtspStatusType(SessionStatusCasting);
  for (size_t i = 0; i < RTCPSocketServeManager::kAwaitedEchoes; ++i) rtcp().sendControllInformation();
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(4))));
  for (size_t i = 0; i < RTCPSocketServeManager::kAwaitedEchoes; ++i)
    EXPECT_TRUE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(2)))) << i;
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(2))));

  // An echo later than kEchoWait answers nothing any more.
  rtcp().sendControllInformation();
  clock_.advance(RTCPSocketServeManager::kEchoWait + 1s);
  EXPECT_FALSE(rtcp().takeEchoOfSentPacket(echoOf(expectedPacket(2))));
}

// Only the receiver's latest state counts: the packets of one read stand for one, the last.
TEST_F(RtcpChannelTest, PacketsOfOneReadStandForTheirLatestWhichIsEchoed) {
  session(SessionStatusConnected);
  connected();
  const Bytes a = bytesOf({0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes b = bytesOf({0, 0, 0, 2, 1, 4, 1, 0, 1, 0, 0, 0, 0, 0});
  auto replyTo = [](Bytes p) {
    p[4] = 0;
    return p;
  };

  ASSERT_TRUE(peer_.push(Channel::Rtcp, concat(a, b)));  // one write: one read of 28 bytes
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 1; }));
  EXPECT_EQ(rtcpInformation_.get()[0], b);
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(1).size() == 2; }));
  EXPECT_EQ(rtcpPeer_->frames(1)[1], replyTo(b));

  // Two packets and two bytes more: the two bytes begin the next read's first packet.
  ASSERT_TRUE(peer_.push(Channel::Rtcp, concat(concat(a, b), head(a, 2))));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 2; }));
  EXPECT_EQ(rtcpInformation_.get()[1], b);

  // A packet asking for a reply followed by one that does not: the ask is kept (its packet
  // posted first), the latest state still comes last.
  const Bytes c = bytesOf({0, 0, 0, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(peer_.push(Channel::Rtcp, concat(Bytes(a.begin() + 2, a.end()), c)));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 4; }));
  EXPECT_EQ(rtcpInformation_.get()[2], a);
  EXPECT_EQ(rtcpInformation_.get()[3], c);

  // One packet with two bytes more: the packet is posted and echoed, the two bytes wait.
  const Bytes d = bytesOf({7, 7, 0, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(peer_.push(Channel::Rtcp, concat(a, head(d, 2))));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 5; }));
  EXPECT_EQ(rtcpInformation_.get()[4], a);
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(1).size() == 5; }));
  EXPECT_EQ(rtcpPeer_->frames(1)[4], replyTo(a));
  EXPECT_TRUE(rtcpPeer_->rest(1).empty());
  ASSERT_TRUE(peer_.push(Channel::Rtcp, Bytes(d.begin() + 2, d.end())));
  ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == 6; }));
  EXPECT_EQ(rtcpInformation_.get()[5], d);
}

// Each connection's stream is cut into packets from its own first byte: the bytes of a packet
// a connection ended inside are not finished by the next connection's.
TEST_F(RtcpChannelTest, APacketLeftIncompleteByAConnectionIsForgottenWithIt) {
  session(SessionStatusConnected);
  connected();
  const Bytes a = bytesOf({0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes b = bytesOf({0, 0, 0, 2, 0, 4, 1, 0, 1, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  const std::vector<Case> cases = {
      {"the receiver resets the connection",
       [&] {
         peer_.reset(Channel::Rtcp);
         ASSERT_TRUE(waitFor([&] { return rtcp().hasConnectTimer(); }));
         clock_.advance(1s);
       }},
      {"a connect while connected starts over", [&] { connectRTCP(peer_.address()); }},
  };
  int connection = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t posted = rtcpInformation_.size();
    // Reads are logged once per interval: this one is the first of its own.
    clock_.advance(RTCPSocketServeManager::kReadLogInterval);
    const size_t reads = logCount("----- RTCP ----- 收到控制数据 ------");
    ASSERT_TRUE(peer_.push(Channel::Rtcp, head(a, 5)));
    ASSERT_TRUE(waitFor([&] { return logCount("----- RTCP ----- 收到控制数据 ------") > reads; }));
    EXPECT_EQ(rtcpInformation_.size(), posted) << "a part of a packet was posted";
    ASSERT_NO_FATAL_FAILURE(c.replace());
    ++connection;
    ASSERT_TRUE(peer_.waitForConnections(Channel::Rtcp, connection));
    ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(connection).size() == 1; })) << "no opening packet";
    ASSERT_TRUE(peer_.push(Channel::Rtcp, b));
    ASSERT_TRUE(waitFor([&] { return rtcpInformation_.size() == posted + 1; }));
    EXPECT_EQ(rtcpInformation_.get().back(), b);
  }
}

// A receiver toggling pause and resume as fast as it can write: what waits for the main queue
// is folded to the latest packet (plus the echoes of ours), so the main queue gets a post per
// turn at most, not one per packet, and the last state is the one handled last.
TEST_F(RtcpChannelTest, AFloodOfStatePacketsReachesTheMainQueueFoldedToTheLatest) {
  session(SessionStatusCasting);
  connected();
  // An echo of our own packet in the flood stays beside the state it came with.
  info_.setRtspStatusType(SessionStatusPaused);
  rtcp().sendControllInformation();
  Bytes ours = expectedPacket(4);
  ours[4] = 0;
  // 50 writes of 4,000 packets.
  constexpr size_t kWrites = 50, kPerWrite = 4'000;
  Bytes last;
  for (size_t w = 0; w < kWrites; ++w) {
    Bytes flood;
    flood.reserve((kPerWrite + 1) * RtcpStatePacket::kSize);
    for (size_t k = 0; k < kPerWrite; ++k) {
      const size_t i = w * kPerWrite + k;
      last = bytesOf({0x42, 0xE8, 0x40, 0x8F, 1, i % 2 ? 2 : 4, 0, 0, 0, 0, 0, static_cast<int>(i >> 16), static_cast<int>(i >> 8 & 0xFF),
                      static_cast<int>(i & 0xFF)});
      flood.insert(flood.end(), last.begin(), last.end());
      if (w == 1 && k == 1000) flood.insert(flood.end(), ours.begin(), ours.end());
    }
    ASSERT_TRUE(peer_.push(Channel::Rtcp, flood));
  }
  const auto index = [](const Bytes& p) { return size_t(p[11]) << 16 | size_t(p[12]) << 8 | p[13]; };
  ASSERT_TRUE(waitFor([&] { return !rtcpInformation_.get().empty() && rtcpInformation_.get().back() == last; }, 60s))
      << rtcpInformation_.size() << " posted";
  const auto posted = rtcpInformation_.get();
  EXPECT_LT(posted.size(), kWrites * kPerWrite / 100) << "each packet reached the main queue on its own";
  EXPECT_EQ(std::count(posted.begin(), posted.end(), ours), 1) << "the echo of ours is posted, once";
  // Every post but the echo is a packet of the flood, in the flood's order.
  size_t prev = 0;
  for (const auto& p : posted) {
    if (p == ours) continue;
    EXPECT_GE(index(p), prev);
    prev = index(p);
  }
}

// A receiver that asks for replies and reads none: each echo is worth sending once, so they
// replace each other while they wait, and the bytes held for the channel stay bounded; the
// newest state packet of ours waits beside them and goes out when the receiver reads again.
TEST_F(RtcpChannelTest, EchoesToAReceiverThatReadsNothingStayBounded) {
  test::ListenerOptions o;
  o.receiveBuffer = 16 * 1024;
  test::LoopbackListener hostile(o);
  info_.setPORT_RTCP(hostile.port());
  connectRTCP(hostile.address());
  auto conn = hostile.accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->readExactly(18), expectedOpening(1)) << "greeting and first packet";
  session(SessionStatusCasting);

  constexpr int kEchoes = 1'000'000;
  Bytes echo;
  for (int i = 0; i < kEchoes; ++i) {
    echo = bytesOf({0x42, 0xE8, 0x40, 0x8F, 0, 2, 0, 0, 0, 0, 0, 0, i >> 8 & 0xFF, i & 0xFF});
    rtcp().sendControllInformationWithData(echo);
    if (i == kEchoes / 2) {
      info_.setIs_openVoice(true);
      rtcp().sendControllInformation();
    }
  }
  const auto held = [&] { return rtcp().asyncSocket()->queuedWriteBytes(); };
  EXPECT_LE(held(), SideChannelServeManager::kSocketBacklogBytes + RtcpStatePacket::kSize) << "in the socket's queue";
  EXPECT_LE(rtcp().waitingWrites(), 2u) << "the newest echo and the newest state packet";
  EXPECT_EQ(logCount("unsent writes dropped"), 1u) << "logged once for the burst";

  // The receiver reads again: what waited follows, the newest echo last.
  Bytes got;
  ASSERT_TRUE(waitFor([&] {
    const Bytes more = conn->readAvailable(50ms);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 14 && Bytes(got.end() - 14, got.end()) == echo;
  })) << got.size() << " bytes came";
  EXPECT_EQ(got.size() % RtcpStatePacket::kSize, 0u);
  const Bytes state = expectedPacket(2, 0, 1);
  EXPECT_NE(std::search(got.begin(), got.end(), state.begin(), state.end()), got.end()) << "the state packet was not dropped";
  EXPECT_EQ(held(), 0u);
}

TEST_F(RtcpChannelTest, AfterSessionLossAttemptsComeAtOneSixElevenSecondsOnlyWhileTheSessionIsUp) {
  struct Case {
    const char* name;
    std::function<void(dispatch::Duration, NetServiceInfo&)> session;  // at each half second
    std::vector<double> attempts;
  };
  const std::vector<Case> cases = {
      {"session up throughout", [](auto, NetServiceInfo& i) { i.setIs_connectRtsp(true); }, {1, 6, 11, 16}},
      {"session down throughout", [](auto, NetServiceInfo& i) { i.setIs_connectRtsp(false); }, {}},
      {"session back after 3 s, lost again after 8 s, back after 12 s",
       [](dispatch::Duration t, NetServiceInfo& i) {
         i.setIs_connectRtsp((t >= 3s && t < 8s) || t >= 12s);
       },
       {6, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.startListening(Channel::Rtcp);
    session(SessionStatusConnected);
    const int before = peer_.connectionCount(Channel::Rtcp);
    connectRTCP(peer_.address());
    ASSERT_TRUE(peer_.waitForConnections(Channel::Rtcp, before + 1));
    ASSERT_TRUE(waitFor([&] { return !rtcp().isDisConnect() && !rtcp().hasConnectTimer(); }));

    // t = 0: the session channel declares the loss; the receiver is gone from RTCP.
    peer_.stopListening(Channel::Rtcp);
    info_.setIs_connectRtsp(false);
    notify::NotificationCenter::defaultCenter().post(kRTSPReconnect);
    ASSERT_TRUE(waitFor([&] { return rtcp().isDisConnect() && rtcp().hasConnectTimer(); }));
    EXPECT_EQ(riseTimes(kReconnect, 18s, 500ms, [&](dispatch::Duration t) { c.session(t, info_); }), c.attempts);
    rtcp().stop();
  }
}

TEST_F(RtcpChannelTest, WritesMadeBeforeTheGreetingFollowItInOrder) {
  session(SessionStatusConnected);
  // While connecting: a state packet the screens ask for and an echo.
  connectRTCP(peer_.address());
  info_.setIs_openAspectRatio(true);
  rtcp().sendControllInformation();
  rtcp().sendControllInformationWithData(bytesOf({1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(1).size() == 3; }));
  EXPECT_EQ(head(peer_.bytes(Channel::Rtcp, 1), 4), expectedGreeting("1122334455")) << "the greeting goes first";
  const Bytes asked = expectedPacket(1, 0, 0, 1);
  const Bytes echo = bytesOf({1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  auto frames = rtcpPeer_->frames(1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_GE(std::count(frames.begin(), frames.end(), asked), 1);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), echo), 1);
  EXPECT_TRUE(rtcpPeer_->rest(1).empty());

  // Connected but the greeting held back: a packet asked for meanwhile waits for it.
  std::atomic<bool> release{false};
  std::atomic<bool> inGate{false};
  greetingGate_ = [&] {
    inGate = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  peer_.reset(Channel::Rtcp);
  ASSERT_TRUE(waitFor([&] { return rtcp().hasConnectTimer(); }));
  clock_.advance(1s);
  ASSERT_TRUE(peer_.waitForConnections(Channel::Rtcp, 2));
  ASSERT_TRUE(waitFor([&] { return inGate.load(); }));
  rtcp().sendControllInformation();
  test::runFor(50ms);
  EXPECT_TRUE(peer_.bytes(Channel::Rtcp, 2).empty()) << "nothing before the greeting";
  release = true;
  ASSERT_TRUE(peer_.waitUntil([&] { return rtcpPeer_->frames(2).size() == 2; }));
  EXPECT_EQ(rtcpPeer_->greeting(2), expectedGreeting("1122334455"));
  EXPECT_TRUE(rtcpPeer_->rest(2).empty());
}

TEST_F(RtcpChannelTest, AConnectWhileConnectedStartsOverWithAGreeting) {
  session(SessionStatusConnected);
  connected();
  connectRTCP(peer_.address());
  ASSERT_TRUE(peer_.waitForClosed(Channel::Rtcp, 1));
  ASSERT_TRUE(peer_.waitForConnections(Channel::Rtcp, 2));
  ASSERT_TRUE(peer_.waitForBytes(Channel::Rtcp, 36));
  EXPECT_EQ(peer_.bytes(Channel::Rtcp, 2), expectedOpening(1));
  test::runFor(100ms);
  EXPECT_FALSE(rtcp().hasConnectTimer()) << "the replaced connection's end starts no timer";
  EXPECT_EQ(peer_.connectionCount(Channel::Rtcp), 2);
}

TEST_F(RtcpChannelTest, StopKeepsTheChannelClosedUntilTheNextStart) {
  session(SessionStatusConnected);
  connected();
  rtcp().stop();
  ASSERT_TRUE(peer_.waitForClosed(Channel::Rtcp, 1));
  test::runFor(50ms);
  clock_.advance(12s);
  EXPECT_FALSE(rtcp().hasConnectTimer());
  EXPECT_EQ(peer_.connectionCount(Channel::Rtcp), 1);
  EXPECT_EQ(logCount(kReconnect), 0u);

  connected(2);
  EXPECT_EQ(peer_.bytes(Channel::Rtcp, 2), expectedOpening(1));
}

}  // namespace
}  // namespace pivra::sidetest
