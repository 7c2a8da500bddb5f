// The session channel against the scripted receiver on loopback: routing of messages and their
// pairing with requests, the heartbeat and the loss, the reconnect attempts and the give-up, the
// replay by session status, connects after a give-up or a stop, the overlay, and what reaches
// the log. Heartbeat, reconnect and reply time-out schedules run on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/recorder.h"
#include "support/test_main_loop.h"
#include "views/core/OverlayService.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::Recorder;
using test::receiver::Answer;
using test::receiver::Channel;
using test::receiver::ConnectionEvent;
using test::receiver::ReceiverPeer;
namespace replies = test::receiver::replies;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  return test::runUntil(pred, timeout);
}

// One event seen by the test, in the order seen: a connect-block result or a notification.
struct Event {
  std::string what;   // "result", "kRTSPConnectState", "kRTSPReconnect", "refreshDeviceList"
  int64_t number = -1;  // result code or number object; -1 for none
  std::vector<uint8_t> bytes{};
  std::string queue{};  // label of the queue it was posted on
  size_t peerOptions = 0;  // OPTIONS the receiver had received by then
};

class FakeOverlay : public views::OverlayService {
 public:
  void showLoading(views::LoadingFinishBlock block) override {
    std::lock_guard g(m);
    ++shown;
    last = std::move(block);
  }
  void hideLoading() override {
    std::lock_guard g(m);
    ++hidden;
  }
  void showErrorMessage(const std::string&) override {}
  void showInfoMessage(const std::string&) override {}
  int shownCount() {
    std::lock_guard g(m);
    return shown;
  }
  int hiddenCount() {
    std::lock_guard g(m);
    return hidden;
  }
  views::LoadingFinishBlock lastBlock() {
    std::lock_guard g(m);
    return last;
  }

 private:
  std::mutex m;
  int shown = 0, hidden = 0;
  views::LoadingFinishBlock last;
};

// Runs `action` once, on the logging thread, when a line containing `needle` is logged: a way
// into the middle of an operation that logs, to race it deterministically. The action must not
// log itself.
class LogHook final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  LogHook(std::string needle, std::function<void()> action) : needle_(std::move(needle)), action_(std::move(action)) {}
  bool fired() const { return fired_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find(needle_) == std::string_view::npos || fired_.exchange(true)) return;
    action_();
  }
  void flush_() override {}

 private:
  const std::string needle_;
  const std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

class RtspChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    views::setOverlayService(overlay_);
    channel_ = RTSPSocketServeManager::create(info_);
    channel_->installAsSessionChannel();
    auto& nc = notify::NotificationCenter::defaultCenter();
    for (const char* name : {kRTSPConnectState, kRTSPReconnect, kRefreshDeviceList}) {
      tokens_.push_back(nc.addObserver(name, [this, name](const notify::Notification& n) {
        Event e{name};
        if (auto* v = std::any_cast<int64_t>(&n.object)) e.number = *v;
        if (auto* b = std::any_cast<std::vector<uint8_t>>(&n.object)) e.bytes = *b;
        if (auto q = dispatch::currentQueue()) e.queue = q->label();
        e.peerOptions = peer_.requests("OPTIONS").size();
        events_.add(e);
      }));
    }
  }

  void TearDown() override {
    channel_->stop();
    TCPSocketRequest::setSessionChannel(nullptr);
    // A callback under way holds the manager: it is destroyed here once they let go, so
    // nothing can touch this fixture's state any more.
    EXPECT_TRUE(test::releaseLast(channel_));
    tokens_.clear();
    views::setOverlayService(nullptr);
  }

  std::vector<std::string> methodsWithoutActive(int connection) const {
    std::vector<std::string> out;
    for (auto& m : peer_.methodsOn(connection)) {
      if (m != "ACTIVE") out.push_back(m);
    }
    return out;
  }

  std::vector<Event> eventsNamed(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events_.get()) {
      if (e.what == name) out.push_back(e);
    }
    return out;
  }

  std::vector<int64_t> results() const {
    std::vector<int64_t> out;
    for (auto& e : events_.get()) {
      if (e.what == "result") out.push_back(e.number);
    }
    return out;
  }

  size_t logCount(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Request type 0 to the peer; its block's results are recorded as "result" events.
  void connect() {
    info_.setServiceIP(peer_.address());
    TCPSocketRequest::requestSocketTypeInfoStatusType(0, info_, [this](int64_t r) { events_.add(Event{"result", r}); });
  }

  int64_t requestAndWait(int64_t type) {
    // Shared with the block: a second reply to the same request (the block stays the channel's
    // reply block) may arrive after this returns.
    auto r = std::make_shared<Recorder<int64_t>>();
    TCPSocketRequest::requestSocketTypeInfoStatusType(type, info_, [r](int64_t v) { r->add(v); });
    EXPECT_TRUE(waitFor([&] { return r->size() >= 1; })) << "no reply for request type " << type;
    return r->size() ? r->get()[0] : -1;
  }

  // Connected, OPTIONS accepted, status `status`, the heartbeat running and, unless the peer
  // was told to keep silent, its first reply read.
  void openSession(int64_t status = SessionStatusConnected, bool heartbeat = true, bool heartbeatAnswered = true) {
    connect();
    ASSERT_TRUE(waitFor([&] { return results().size() == 1; }));
    ASSERT_EQ(results()[0], SessionResultSuccess);
    ASSERT_EQ(requestAndWait(SessionRequestOptions), SessionResultSuccess);
    info_.appendConnectedIP(peer_.address());
    info_.setRtspStatusType(status);
    if (heartbeat) {
      channel_->starSendActive();
      ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 1));
      // The heartbeat's first reply is in before the test goes on (the count starts at 0).
      if (heartbeatAnswered) {
        ASSERT_TRUE(waitFor([&] { return logCount("----- 心跳 -----") >= 1; }));
      }
    }
  }

  // The connection drops, and the reconnection's OPTIONS waits 400 ms for its reply: the
  // reconnection goes on until then (the socket is up again when this returns).
  void reconnectWithALateOptionsReply() {
    peer_.answerNext("OPTIONS", Answer::success().after(400ms));
    peer_.reset(Channel::Session);
    ASSERT_TRUE(waitFor([&] { return !info_.is_connectRtsp(); }));
    clock_.advance(5s);
    ASSERT_TRUE(peer_.waitForRequests("OPTIONS", 2));
    ASSERT_TRUE(waitFor([&] { return info_.is_connectRtsp(); }));
  }

  // The receiver goes away: connects are refused from now on, the connection is reset.
  void loseReceiver() {
    peer_.stopListening(Channel::Session);
    peer_.reset(Channel::Session);
    ASSERT_TRUE(waitFor([&] { return !info_.is_connectRtsp(); }));
  }

  test::ScratchConfig config_;
  test::ManualClockScope clock_;  // before any timer is made
  test::CaptureSink log_;
  std::shared_ptr<FakeOverlay> overlay_ = std::make_shared<FakeOverlay>();
  NetServiceInfo info_;
  ReceiverPeer peer_;
  Recorder<Event> events_;
  std::vector<notify::ObserverToken> tokens_;
  std::shared_ptr<RTSPSocketServeManager> channel_;  // last: destroyed before what its blocks use
};

// ---- routing ---------------------------------------------------------------------------------

TEST_F(RtspChannelTest, EachMessageGoesWhereItsTextSays) {
  openSession(SessionStatusConnected, /*heartbeat=*/false);
  Recorder<std::vector<uint8_t>> replyBlock, heartbeatBlock;
  channel_->activeInfo([&](const SessionData& d) { heartbeatBlock.add(d); });
  // The latest request, without a number: the receiver does not answer it itself.
  const std::string ping = "PING qrtsp://x QRTSP/2.0\r\n\r";
  channel_->sendMessageToServicePortSuccess(SessionData(ping.begin(), ping.end()), 3056,
                                            [&](const SessionData& d) { replyBlock.add(d); });
  ASSERT_TRUE(peer_.waitUntil([&] { return peer_.requests("").size() == 1; }));

  enum Route { Heartbeat, Pushed, Reply, Dropped };
  const std::string invalidUtf8 = std::string("QRTSP/2.0 200 OK\r\nConnection:ACTIVE \xC3\x28\r\n\r\n");
  const struct {
    std::string text;
    Route route;
  } cases[] = {
      {replies::heartbeat(7, 1, 1), Heartbeat},
      {"QRTSP/2.0 200 OK\r\nX: 1\r\nsome Connection:ACTIVE inside other text\r\n\r\n", Heartbeat},
      {replies::pushedModeratorControl(peer_.address(), 3, 1, 0), Pushed},
      {"MODERATOR_CONTROL qrtsp://x QRTSP/2.0\r\ncontroltype:1\r\n\r\n", Reply},  // no "sender"
      {"QRTSP/2.0 200 OK\r\nMODERATOR_CONTROL sender:1\r\n\r\n", Reply},          // does not begin with it
      {"QRTSP/2.0 200 OK\r\nX: 2\r\n\r\n", Reply},  // no Cseq: the latest request's
      {invalidUtf8, Reply},                           // no text at all: no test matches
      {replies::ok(9), Reply},                        // a number no request has: the latest's
      {"QRTSP/2.0 200 OK\r\nX: 3\r\n\r\nDevice:Room\r\n\r\n", Reply},  // empty lines inside
      {"no message start at all\r\n\r\n", Dropped},
  };
  size_t heartbeats = 0, pushes = 0, replyCount = 0;
  for (const auto& k : cases) {
    // A heartbeat reply behind each case: once it is in, the case was handled.
    ASSERT_TRUE(peer_.push(Channel::Session, k.text));
    ASSERT_TRUE(peer_.push(Channel::Session, replies::heartbeat(8, 1, 1)));
    heartbeats += 1 + (k.route == Heartbeat);
    pushes += k.route == Pushed;
    replyCount += k.route == Reply;
    ASSERT_TRUE(waitFor([&] { return heartbeatBlock.size() == heartbeats; })) << k.text;
    EXPECT_EQ(eventsNamed(kRTSPConnectState).size(), pushes) << k.text;
    EXPECT_EQ(replyBlock.size(), replyCount) << k.text;
  }
  // Blocks get the bytes as read; the pushed message travels as bytes too.
  EXPECT_EQ(replyBlock.get()[0], std::vector<uint8_t>(cases[3].text.begin(), cases[3].text.end()));
  const auto pushed = eventsNamed(kRTSPConnectState).at(0);
  EXPECT_EQ(pushed.bytes, std::vector<uint8_t>(cases[2].text.begin(), cases[2].text.end()));
  EXPECT_EQ(pushed.queue, channel_->delegateQueue()->label());
  // A reply with empty lines inside reaches its block whole.
  EXPECT_EQ(replyBlock.get()[5], std::vector<uint8_t>(cases[8].text.begin(), cases[8].text.end()));
  pivra::log::flush();
  EXPECT_EQ(logCount("bytes outside a message dropped"), 1u);
  // Heartbeat replies to no ACTIVE at all: the count goes below zero.
  EXPECT_EQ(channel_->activityCount(), -static_cast<int64_t>(heartbeats));
}

TEST_F(RtspChannelTest, AHeaderLineOfFiftyMegabytesFailsItsRequestAtOnceAndHoldsNothing) {
  openSession(SessionStatusConnected, /*heartbeat=*/false);
  // 50 MB of one header line in 1 MB writes, its end, then the request's own reply.
  const std::string megabyte(1 << 20, 'W');
  Answer flood = Answer::text("QRTSP/2.0 200 OK\r\nX: " + megabyte);
  for (int i = 1; i < 50; ++i) flood.thenText(megabyte);
  flood.thenText("\r\n\r\n").then(Answer::success());
  peer_.answerNext("BYE", flood);
  // Shared with the block, which may outlive the test if the flood reaches it.
  auto bye = std::make_shared<Recorder<int64_t>>();
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestBye, info_, [bye](int64_t r) { bye->add(r); });
  ASSERT_TRUE(waitFor([&] { return bye->size() >= 1; }, 60s));
  // Known lost when it ends, not 10 s later: the clock never moved.
  test::runFor(100ms);
  EXPECT_EQ(bye->get(), std::vector<int64_t>{SessionResultFailed}) << "once, and the reply after the flood is late";
  pivra::log::flush();
  EXPECT_EQ(logCount("a message of more than " + std::to_string(SessionMessageReader::kMaxMessageSize) + " bytes dropped"),
            1u);
  EXPECT_EQ(logCount("was too large: it failed"), 1u);
  EXPECT_TRUE(info_.is_connectRtsp());
  // The next request is answered as usual.
  EXPECT_EQ(requestAndWait(SessionRequestPlay), SessionResultSuccess);
}

TEST_F(RtspChannelTest, EveryRequestWhoseReplyIsDueFailsAtItsTimeOutAndStoresNothing) {
  openSession(SessionStatusConnected, /*heartbeat=*/false);
  info_.setCastLines(5);
  info_.setDisCastWidth(640);
  info_.setPORT_TCP(9001);
  const struct {
    int64_t type;
    const char* method;
  } due[] = {{SessionRequestOptions, "OPTIONS"},         {SessionRequestAnnounce, "ANNOUNCE"},
             {SessionRequestDescribe, "DESCRIBE"},       {SessionRequestSetup, "SETUP"},
             {SessionRequestPlay, "PLAY"},               {SessionRequestTeardown, "TEARDOWN"},
             {SessionRequestBye, "BYE"},                 {SessionRequestFileAnnounce, "FILE_ANNOUNCE"},
             {SessionRequestFileSetup, "FILE_SETUP"},    {SessionRequestFilePlay, "FILE_PLAY"},
             {SessionRequestModeratorControl, "MODERATOR_CONTROL"}};
  std::vector<std::shared_ptr<Recorder<int64_t>>> results;
  for (const auto& k : due) {
    peer_.answerNext(k.method, Answer::silence());
    results.push_back(std::make_shared<Recorder<int64_t>>());
    TCPSocketRequest::requestSocketTypeInfoStatusType(k.type, info_, [r = results.back()](int64_t v) { r->add(v); });
  }
  // The moderator answer and the heartbeat wait for no reply.
  auto answer = std::make_shared<Recorder<int64_t>>();
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestModeratorControlAnswer, info_,
                                                    [answer](int64_t v) { answer->add(v); });
  peer_.answerNext("ACTIVE", Answer::silence());
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestActive, info_, nullptr);
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 1));

  clock_.advance(9s);
  test::runFor(100ms);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]->size(), 0u) << due[i].method << " before its time";
  clock_.advance(1s);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(waitFor([&] { return results[i]->size() == 1; })) << due[i].method;
    EXPECT_EQ(results[i]->get()[0], SessionResultFailed) << due[i].method;
  }
  clock_.advance(30s);
  test::runFor(100ms);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]->size(), 1u) << due[i].method << " failed twice";
  EXPECT_EQ(answer->size(), 0u);
  // Nothing was parsed out of a reply that never came.
  EXPECT_EQ(info_.castLines(), 5);
  EXPECT_EQ(info_.disCastWidth(), 640);
  EXPECT_EQ(info_.PORT_TCP(), 9001);
  EXPECT_EQ(channel_->pendingRequestCount(), 1u) << "the moderator answer, the latest request";
  pivra::log::flush();
  EXPECT_EQ(logCount("within 10 s"), std::size(due));
}

TEST_F(RtspChannelTest, ASecondConnectWhileConnectedReplacesTheConnectionQuietly) {
  openSession(SessionStatusConnected, false);
  connect();
  ASSERT_TRUE(waitFor([&] { return results().size() == 2; }));
  ASSERT_TRUE(peer_.waitForClosed(Channel::Session, 1));
  ASSERT_TRUE(peer_.waitForConnections(Channel::Session, 2));
  EXPECT_EQ(results(), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(peer_.openConnectionCount(Channel::Session), 1);
  EXPECT_TRUE(info_.is_connectRtsp());
}

TEST_F(RtspChannelTest, AConnectThatCannotStartStillReportsItsFailure) {
  // No address at all: the socket refuses the connect before it starts.
  TCPSocketRequest::requestSocketTypeInfoStatusType(0, info_, [this](int64_t r) { events_.add(Event{"result", r}); });
  ASSERT_TRUE(waitFor([&] { return results().size() == 1; }));
  EXPECT_EQ(results()[0], SessionResultConnectFailed);
}

// ---- heartbeat and loss ----------------------------------------------------------------------

TEST_F(RtspChannelTest, SilentReceiverGetsActiveAtZeroFiveTenThenTheLossAndAReconnect) {
  peer_.answerAlways("ACTIVE", Answer::silence());
  openSession(SessionStatusConnected, false);
  const auto t0 = clock_.clock().now();
  channel_->starSendActive();
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 1));
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 2));
  EXPECT_TRUE(eventsNamed(kRTSPReconnect).empty());
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 3));

  std::vector<dispatch::TimePoint> times;
  for (const auto& r : peer_.requests("ACTIVE")) times.push_back(r.clockTime - t0);
  EXPECT_EQ(times, (std::vector<dispatch::TimePoint>{0s, 5s, 10s}));

  // The third unanswered ACTIVE is the loss, posted on the heartbeat queue.
  ASSERT_TRUE(waitFor([&] { return eventsNamed(kRTSPReconnect).size() == 1; }));
  EXPECT_EQ(eventsNamed(kRTSPReconnect)[0].queue, "_activityQueue");
  ASSERT_TRUE(peer_.waitForClosed(Channel::Session, 1));
  const auto ev = peer_.events(Channel::Session);
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const auto& e) {
    return e.connection == 1 && e.kind == ConnectionEvent::ClosedByApp;
  })) << "the channel did not close the lost connection itself";

  // The first attempt comes on the same tick and brings the session back with OPTIONS.
  ASSERT_TRUE(peer_.waitForConnections(Channel::Session, 2));
  EXPECT_EQ(peer_.events(Channel::Session).back().clockTime - t0, 10s);
  ASSERT_TRUE(peer_.waitForRequests("OPTIONS", 2));
  ASSERT_TRUE(waitFor([&] { return !channel_->is_reConnecting(); }));
  EXPECT_TRUE(info_.is_connectRtsp());
  EXPECT_EQ(overlay_->shownCount(), 1);
  // At the end of the reconnection; the first connect left the home window's overlay to the
  // OPTIONS reply.
  EXPECT_EQ(overlay_->hiddenCount(), 1);
  EXPECT_EQ(peer_.requestsOn(1).size(), 4u);  // OPTIONS and three ACTIVE, nothing after the loss
  EXPECT_TRUE(results() == std::vector<int64_t>{0}) << "the connect block ran again";
}

TEST_F(RtspChannelTest, AnsweredHeartbeatsKeepTheSessionAndADoubleReplyDelaysTheLoss) {
  Recorder<std::string> heartbeatReplies;
  channel_->activeInfo([&](const SessionData& d) { heartbeatReplies.add(std::string(d.begin(), d.end())); });
  peer_.updateState([](auto& s) { s.tvcount = 2; s.showCount = 3; });
  openSession();
  for (int i = 1; i <= 4; ++i) {
    clock_.advance(5s);
    ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 1 + i));
    ASSERT_TRUE(waitFor([&] { return heartbeatReplies.size() == static_cast<size_t>(1 + i); }));
  }
  EXPECT_EQ(channel_->activityCount(), 0);
  EXPECT_TRUE(eventsNamed(kRTSPReconnect).empty());
  EXPECT_NE(heartbeatReplies.get()[0].find("tvcount:2\r\nShowCount:3"), std::string::npos);

  // Two replies to one ACTIVE: the count goes to -1, so four unanswered ones make the loss.
  peer_.answerNext("ACTIVE", Answer::success().then(Answer::success()));
  clock_.advance(5s);
  ASSERT_TRUE(waitFor([&] { return channel_->activityCount() == -1; }));
  peer_.answerAlways("ACTIVE", Answer::silence());
  for (int i = 0; i < 3; ++i) {
    clock_.advance(5s);
    ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 7 + i));
  }
  EXPECT_TRUE(eventsNamed(kRTSPReconnect).empty());
  EXPECT_EQ(channel_->activityCount(), 2);
  clock_.advance(5s);
  ASSERT_TRUE(waitFor([&] { return eventsNamed(kRTSPReconnect).size() == 1; }));
}

// ---- reconnect attempts and give-up -----------------------------------------------------------

TEST_F(RtspChannelTest, SixRefusedAttemptsThenTheGiveUpInOrder) {
  openSession();
  loseReceiver();  // the receiver closed: no "kRTSPReconnect", the next tick reconnects
  EXPECT_TRUE(eventsNamed(kRTSPReconnect).empty());
  const std::string attempt = " --- RTSP ---  重新连接";
  const std::string down = " --- RTSP ---  断开";
  for (size_t i = 1; i <= 6; ++i) {
    clock_.advance(5s);
    ASSERT_TRUE(waitFor([&] { return logCount(attempt) == i && logCount(down) == i + 1; })) << "attempt " << i;
    if (i < 6) {
      EXPECT_TRUE(eventsNamed(kRTSPConnectState).empty()) << "gave up after attempt " << i;
    }
  }
  ASSERT_TRUE(waitFor([&] { return eventsNamed(kRefreshDeviceList).size() == 1; }));
  // The connect block with 1, then "kRTSPConnectState" 2, then "refreshDeviceList".
  const auto all = events_.get();
  std::vector<std::string> order;
  for (const auto& e : all) {
    if (e.what == "result" && e.number == SessionResultSuccess) continue;  // the first connect
    order.push_back(e.what + ":" + std::to_string(e.number));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"result:1", "kRTSPConnectState:2", "refreshDeviceList:-1"}));
  EXPECT_EQ(eventsNamed(kRTSPConnectState)[0].queue, channel_->delegateQueue()->label());
  EXPECT_EQ(overlay_->shownCount(), 6);
  EXPECT_FALSE(channel_->is_reConnecting());

  // No seventh attempt, however long the heartbeat keeps ticking.
  clock_.advance(15s);
  test::runFor(100ms);
  EXPECT_EQ(logCount(attempt), 6u);
  EXPECT_EQ(peer_.connectionCount(Channel::Session), 1);

  // A later connect gets its own result once: first refused, then accepted.
  connect();
  ASSERT_TRUE(waitFor([&] { return results().size() == 3; }));
  EXPECT_EQ(results().back(), SessionResultConnectFailed);
  peer_.startListening(Channel::Session);
  connect();
  ASSERT_TRUE(waitFor([&] { return results().size() == 4; }));
  test::runFor(100ms);
  EXPECT_EQ(results(), (std::vector<int64_t>{0, 1, 1, 0}));
  EXPECT_EQ(eventsNamed(kRTSPConnectState).size(), 1u) << "a failed connect gave up a second time";
  EXPECT_EQ(channel_->reConnectCount(), 0);
}

TEST_F(RtspChannelTest, NoAttemptsWhileTheSessionStatusIsNone) {
  openSession(SessionStatusNone);
  loseReceiver();
  clock_.advance(20s);
  test::runFor(100ms);
  EXPECT_EQ(logCount(" --- RTSP ---  重新连接"), 0u);
  EXPECT_EQ(overlay_->shownCount(), 0);
}

TEST_F(RtspChannelTest, StopDuringAReconnectionLeavesNothingForTheNextSession) {
  peer_.answerAlways("ACTIVE", Answer::silence());
  openSession(SessionStatusConnected, true, /*heartbeatAnswered=*/false);
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", 2));
  ASSERT_TRUE(waitFor([&] { return channel_->activityCount() == 2; }));
  loseReceiver();
  clock_.advance(5s);
  ASSERT_TRUE(waitFor([&] { return channel_->reConnectCount() == 1 && logCount(" --- RTSP ---  断开") == 2; }));
  ASSERT_TRUE(channel_->is_reConnecting());

  channel_->stop();
  EXPECT_FALSE(channel_->is_reConnecting());
  EXPECT_EQ(channel_->reConnectCount(), 0);
  EXPECT_EQ(channel_->activityCount(), 0);
  EXPECT_FALSE(channel_->hasConnectTimer());
  clock_.advance(10s);
  test::runFor(100ms);
  EXPECT_EQ(logCount(" --- RTSP ---  重新连接"), 1u) << "attempts went on after stop";
  EXPECT_EQ(results(), (std::vector<int64_t>{0}));

  // The next session connects, gets its result, and needs three unanswered heartbeats again.
  peer_.startListening(Channel::Session);
  connect();
  ASSERT_TRUE(waitFor([&] { return results().size() == 2; }));
  EXPECT_EQ(results().back(), SessionResultSuccess);
  const size_t before = peer_.requests("ACTIVE").size();
  channel_->starSendActive();
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", before + 1));
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForRequests("ACTIVE", before + 2));
  test::runFor(50ms);
  EXPECT_TRUE(eventsNamed(kRTSPReconnect).empty()) << "the old count declared the loss early";
  clock_.advance(5s);
  ASSERT_TRUE(waitFor([&] { return eventsNamed(kRTSPReconnect).size() == 1; }));
}

TEST_F(RtspChannelTest, ADisconnectWhileATickDecidesToReconnectLeavesTheReceiverAlone) {
  openSession();
  loseReceiver();
  peer_.startListening(Channel::Session);  // the receiver is back: an attempt would connect
  // The user disconnects after the tick has looked at the status and the socket, before its
  // attempt is on its way (what the session manager's disconnect does: status 0, stop).
  auto hook = std::make_shared<LogHook>("心跳重连", [&] {
    info_.setRtspStatusType(SessionStatusNone);
    channel_->stop();
  });
  log::addSink(hook);
  clock_.advance(5s);
  ASSERT_TRUE(waitFor([&] { return hook->fired(); }));
  test::runFor(300ms);
  clock_.advance(10s);
  test::runFor(100ms);
  log::removeSink(hook);
  EXPECT_EQ(peer_.connectionCount(Channel::Session), 1) << "reconnected to the receiver just left";
  EXPECT_FALSE(info_.is_connectRtsp());
  EXPECT_EQ(overlay_->shownCount(), 0);
  EXPECT_EQ(results(), (std::vector<int64_t>{0}));
}

TEST_F(RtspChannelTest, AReconnectionThatComesBackAfterTheSessionEndedIsClosed) {
  openSession();
  loseReceiver();
  peer_.startListening(Channel::Session);
  // The session ends while the attempt is under way (the status goes to 0 first).
  auto hook = std::make_shared<LogHook>(" --- RTSP ---  重新连接", [&] { info_.setRtspStatusType(SessionStatusNone); });
  log::addSink(hook);
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForConnections(Channel::Session, 2));
  EXPECT_TRUE(peer_.waitForClosed(Channel::Session, 2));
  log::removeSink(hook);
  ASSERT_TRUE(hook->fired());
  test::runFor(100ms);
  EXPECT_FALSE(info_.is_connectRtsp());
  EXPECT_FALSE(channel_->is_reConnecting());
  EXPECT_TRUE(peer_.requestsOn(2).empty()) << "the ended session was brought back";
  clock_.advance(10s);
  test::runFor(100ms);
  EXPECT_EQ(peer_.connectionCount(Channel::Session), 2);
}

TEST_F(RtspChannelTest, CancellingTheReconnectOverlayEndsTheReconnection) {
  openSession();
  Recorder<int> cancelled;
  loseReceiver();
  clock_.advance(5s);
  ASSERT_TRUE(waitFor([&] { return overlay_->shownCount() == 1; }));

  // With the session manager's block installed, that block ends the session.
  channel_->setLoadingCancelledBlock([&] { cancelled.add(1); });
  overlay_->lastBlock()(true);  // closed by hide: nothing
  EXPECT_EQ(cancelled.size(), 0u);
  overlay_->lastBlock()(false);
  EXPECT_EQ(cancelled.size(), 1u);

  // Without one the channel stops itself: no further attempts.
  channel_->setLoadingCancelledBlock(nullptr);
  overlay_->lastBlock()(false);
  EXPECT_FALSE(channel_->hasConnectTimer());
  clock_.advance(15s);
  test::runFor(100ms);
  EXPECT_EQ(overlay_->shownCount(), 1);
}

// ---- replay by session status ----------------------------------------------------------------

struct ReplayCase {
  int64_t status;
  std::vector<std::string> methods;  // on the new connection, ACTIVE left out
  bool stateZero;                    // "kRTSPConnectState" 0 is posted
  bool stateZeroBeforeOptions;
};

class RtspReplayTest : public RtspChannelTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(RtspReplayTest, TheSessionComesBackByItsStatus) {
  const auto& k = GetParam();
  peer_.updateState([](auto& s) { s.ssrc = "111"; });
  openSession(k.status);
  ASSERT_EQ(info_.ssrc().value_or(""), "111");

  // The last request before the loss; its block must not see any reply of the replay.
  Recorder<int64_t> stale;
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestPlay, info_, [&](int64_t r) { stale.add(r); });
  ASSERT_TRUE(waitFor([&] { return stale.size() == 1; }));

  // The receiver comes back with a new SSRC, show count and media port.
  peer_.updateState([](auto& s) { s.ssrc = "222"; s.showCount = 3; s.rtpPort = 9123; });
  peer_.reset(Channel::Session);
  ASSERT_TRUE(waitFor([&] { return !info_.is_connectRtsp(); }));
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForConnections(Channel::Session, 2));
  ASSERT_TRUE(peer_.waitUntil([&] { return methodsWithoutActive(2).size() >= k.methods.size(); }));
  ASSERT_TRUE(waitFor([&] { return !channel_->is_reConnecting(); }));
  test::runFor(100ms);

  EXPECT_EQ(methodsWithoutActive(2), k.methods);
  EXPECT_EQ(stale.size(), 1u) << "a replayed reply ran the block of the request before the loss";
  EXPECT_EQ(info_.ssrc().value_or(""), "222");

  // The bytes on the receiver: OPTIONS still names the old SSRC, every later request the new.
  const auto replayed = peer_.requestsOn(2);
  for (const auto& r : replayed) {
    if (r.method == "OPTIONS") {
      EXPECT_EQ(r.ssrc(), "111");
    } else if (r.method != "ACTIVE") {
      EXPECT_EQ(r.ssrc(), "222") << r.method;
    }
    EXPECT_EQ(r.url, peer_.address());
  }
  for (size_t i = 1; i < replayed.size(); ++i) EXPECT_GT(replayed[i].cseq, replayed[i - 1].cseq);
  if (k.methods.size() == 4) {
    EXPECT_EQ(info_.castLines(), 3);
    EXPECT_EQ(info_.PORT_TCP(), 9123);
  }

  const auto states = eventsNamed(kRTSPConnectState);
  if (!k.stateZero) {
    EXPECT_TRUE(states.empty());
  } else {
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].number, 0);
    EXPECT_EQ(states[0].queue, channel_->delegateQueue()->label());
    // One OPTIONS opened the session; the replayed one comes after the notification in
    // reverse casting, before it (with the whole replay) while casting or paused.
    EXPECT_EQ(states[0].peerOptions, k.stateZeroBeforeOptions ? 1u : 2u);
  }
  if (k.status == SessionStatusCasting || k.status == SessionStatusPaused) {
    // Posted after the PLAY reply: the receiver had every replayed request by then.
    EXPECT_TRUE(log_.contains("--- Play连接成功 ---"));
  }
  EXPECT_TRUE(results() == std::vector<int64_t>{0});
}

INSTANTIATE_TEST_SUITE_P(
    ByStatus, RtspReplayTest,
    ::testing::Values(ReplayCase{SessionStatusConnected, {"OPTIONS"}, false, false},
                      ReplayCase{SessionStatusCasting, {"OPTIONS", "ANNOUNCE", "SETUP", "PLAY"}, true, false},
                      ReplayCase{SessionStatusPaused, {"OPTIONS", "ANNOUNCE", "SETUP", "PLAY"}, true, false},
                      ReplayCase{SessionStatusReverse, {"OPTIONS"}, true, true}),
    [](const auto& info) { return "Status" + std::to_string(info.param.status); });

TEST_F(RtspChannelTest, TheReplayedOptionsWaitsForItsOwnReply) {
  // The receiver answers the replayed OPTIONS late: until then the reconnection goes on, and
  // other replies go to the reconnect block, not to the request before the loss.
  openSession();
  Recorder<int64_t> stale;
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestTeardown, info_, [&](int64_t r) { stale.add(r); });
  ASSERT_TRUE(waitFor([&] { return stale.size() == 1; }));
  reconnectWithALateOptionsReply();
  EXPECT_TRUE(channel_->is_reConnecting());
  // Connected again, but not back yet: the attempt still counts, the overlay stays.
  EXPECT_EQ(channel_->reConnectCount(), 1);
  EXPECT_EQ(overlay_->hiddenCount(), 0);
  ASSERT_TRUE(waitFor([&] { return !channel_->is_reConnecting(); }));
  EXPECT_EQ(channel_->reConnectCount(), 0);
  EXPECT_EQ(overlay_->hiddenCount(), 1);
  test::runFor(100ms);
  EXPECT_EQ(stale.size(), 1u);
}

// A receiver that takes every new connection but never brings the session back: each attempt
// fails, whether the replay goes unanswered or the connection closes at once, and the channel
// gives up after its attempts as for refused connects.
struct NeverBackCase {
  const char* name;
  Answer options;
};
class RtspNeverBackTest : public RtspChannelTest, public ::testing::WithParamInterface<NeverBackCase> {};

TEST_P(RtspNeverBackTest, ReconnectionsThatNeverBringTheSessionBackAreGivenUp) {
  openSession(SessionStatusCasting);
  const int before = peer_.connectionCount(Channel::Session);
  peer_.answerAlways("OPTIONS", GetParam().options);
  peer_.answerAlways("ACTIVE", Answer::silence());
  peer_.reset(Channel::Session);
  ASSERT_TRUE(waitFor([&] { return !info_.is_connectRtsp(); }));
  // Five-second ticks until the give-up: each attempt connects, and fails.
  for (int tick = 0; tick < 40 && eventsNamed(kRefreshDeviceList).empty(); ++tick) {
    clock_.advance(5s);
    test::runFor(30ms);
  }
  ASSERT_EQ(eventsNamed(kRefreshDeviceList).size(), 1u) << "never given up";
  EXPECT_EQ(peer_.connectionCount(Channel::Session) - before, RTSPSocketServeManager::kMaxReconnectAttempts);
  std::vector<std::string> order;
  for (const auto& e : events_.get()) {
    if (e.what == "result" && e.number == SessionResultSuccess) continue;  // the first connect
    if (e.what == kRTSPReconnect) continue;                                 // silent heartbeats
    order.push_back(e.what + ":" + std::to_string(e.number));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"result:1", "kRTSPConnectState:2", "refreshDeviceList:-1"}));
  EXPECT_FALSE(channel_->is_reConnecting());
  EXPECT_EQ(overlay_->hiddenCount(), 1) << "the overlay goes at the give-up only";
  // Nothing more after it.
  clock_.advance(30s);
  test::runFor(100ms);
  EXPECT_EQ(peer_.connectionCount(Channel::Session) - before, RTSPSocketServeManager::kMaxReconnectAttempts);
}

INSTANTIATE_TEST_SUITE_P(ByReceiver, RtspNeverBackTest,
                         ::testing::Values(NeverBackCase{"Silent", Answer::silence()},
                                           NeverBackCase{"ClosesEachConnection", Answer::close()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspChannelTest, RequestsSentDuringTheReplayEachGetTheirOwnReply) {
  // A permission request and a BYE go out while the replay's OPTIONS waits for its reply (the
  // receiver answers in order, so all three replies follow it): each reply carries its Cseq and
  // reaches the request that sent it, and the replay goes on to PLAY.
  openSession(SessionStatusCasting);
  peer_.updateState([](auto& s) { s.moderatorAnswer = ModeratorControlAnswerSwitchedOff; });
  reconnectWithALateOptionsReply();

  auto permission = std::make_shared<Recorder<int64_t>>(), bye = std::make_shared<Recorder<int64_t>>();
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestModeratorControl, info_,
                                                    [permission](int64_t r) { permission->add(r); });
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestBye, info_, [bye](int64_t r) { bye->add(r); });
  ASSERT_TRUE(waitFor([&] { return !channel_->is_reConnecting(); })) << "the replay never ended";
  ASSERT_TRUE(waitFor([&] { return permission->size() == 1 && bye->size() == 1; }));
  test::runFor(100ms);

  EXPECT_EQ(methodsWithoutActive(2),
            (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "BYE", "ANNOUNCE", "SETUP", "PLAY"}));
  EXPECT_EQ(permission->get(), std::vector<int64_t>{SessionResultSuccess});
  // Its own reply's answer, not the OPTIONS reply's missing one.
  EXPECT_EQ(info_.severControltype(), ModeratorControlAnswerSwitchedOff);
  EXPECT_EQ(bye->get(), std::vector<int64_t>{SessionResultSuccess});
  ASSERT_EQ(eventsNamed(kRTSPConnectState).size(), 1u);
  EXPECT_EQ(eventsNamed(kRTSPConnectState)[0].number, 0);
}

// ---- logging -------------------------------------------------------------------------------------

TEST_F(RtspChannelTest, NoPasswordReachesTheLog) {
  const std::string secret = "Pw-only-for-this-test-93";
  peer_.updateState([&](auto& s) { s.ftpPassword = secret; });
  openSession();
  ASSERT_EQ(requestAndWait(SessionRequestFileSetup), SessionResultSuccess);
  EXPECT_EQ(info_.ftpPass(), secret);
  // Unsolicited text with a password line, to the current reply block...
  ASSERT_TRUE(peer_.push(Channel::Session, "QRTSP/2.0 200 OK\r\npassword:" + secret + "\r\n\r\n"));
  ASSERT_TRUE(waitFor([&] { return logCount(" --- RTSP --- 收到消息： 回调了") >= 2; }));
  // ...and a replayed OPTIONS reply carrying one in its header, through the reconnect block.
  peer_.answerNext("OPTIONS", Answer::text([&](const auto& r, const auto& s, const auto&) {
    std::string t = replies::options(r.cseq, s);
    const std::string cseqLine = "Cseq: " + std::to_string(r.cseq) + "\r\n";
    return t.insert(t.find(cseqLine) + cseqLine.size(), "password=" + secret + "\r\n");
  }));
  loseReceiver();
  peer_.startListening(Channel::Session);
  clock_.advance(5s);
  ASSERT_TRUE(peer_.waitForRequests("OPTIONS", 2));
  ASSERT_TRUE(waitFor([&] { return logCount(" --- 重连RTSP --- 收到消息") == 1; }));
  pivra::log::flush();
  EXPECT_FALSE(log_.contains(secret)) << log_.all();
  EXPECT_TRUE(log_.contains("username:pivra")) << "the reply texts were not logged at all";
}

}  // namespace
}  // namespace pivra
