// The session state machine against fake channels: the real request dispatcher writes every
// request onto a fake session channel, and the test plays the receiver's replies, the side
// channels coming up and the receiver's state packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/defaults/defaults.h"
#include "platform/notify/notify.h"
#include "Screen/vc/reverse/ReverseSessionPort.h"
#include "protocol/TCPProtocolManager.h"
#include "protocol/TCPProtocolManagerReversePort.h"
#include "protocol/scratch_config.h"
#include "protocol/session/session_fakes.h"
#include "support/capture_sink.h"
#include "support/receiver/SessionScript.h"
#include "support/screens/RecordingScreens.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using test::screens::InvitationOutcome;
using test::screens::RecordingConnectedScreen;
using test::screens::RecordingHomeScreen;
using test::session::CallLog;
using test::session::FakeHeartbeat;
using test::session::FakeSessionChannel;
using test::session::FakeSide;
namespace replies = test::receiver::replies;
using Bytes = std::vector<uint8_t>;

// Expected strings build the side-channel addresses from this value, but the request-line check in
// AnswersCarryTheirBytes spells the address out, so changing it here means changing it there too.
constexpr const char* kIp = "127.0.0.9";

// Replies must carry the number of the request they answer, so tests read it back from the sent
// text. "Cseq: " is six characters long, hence the + 6; stoll then stops at the first non-digit,
// so the rest of the request does no harm. A request without the header gives -1.
int64_t cseqOf(const std::string& request) {
  const auto p = request.find("Cseq: ");
  return p == std::string::npos ? -1 : std::stoll(request.substr(p + 6));
}

// Matches whole entries, not parts of them: "rtcp.connect" alone would not find a logged
// "rtcp.connect <ip>:<port>".
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Holds one manager wired to fakes that all write into the same CallLog, so a test can check the
// order of calls across different channels. Tests drive it from the receiver's side: they answer
// the last request on the session channel, bring side channels up, and post notifications. Work
// that the manager queues on the main queue runs only when the test drains it.
class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests reach the session channel through TCPSocketRequest's static setter, not through
    // SessionLinks. Only the heartbeat and the side channels are handed to the manager itself.
    TCPSocketRequest::setSessionChannel(channel);
    // Filled by position. rtcp, media, control and live share one fake type, so swapping two of
    // them would still compile and would show up only as wrong names in the call log.
    SessionLinks links{heartbeat, rtcp, media, control, live};
    m = TCPProtocolManager::create(info, links, center);
  }
  void TearDown() override {
    // Runs whatever the test left queued while the manager, the fakes and the captured locals of
    // the fixture still exist. Without it those tasks would run during a later test's drain,
    // against destroyed objects.
    test::drainMainQueue();
    TCPSocketRequest::setSessionChannel(nullptr);
  }

  // Connects and has the receiver accept OPTIONS.
  void openSession(bool moderator = true, std::function<void(int64_t)> block = {}) {
    // Without a block of its own the test gets its connect results in the fixture's results
    // vector.
    m->connectRTSPWithIpBlock(kIp, block ? block : [this](int64_t r) { results.push_back(r); });
    channel->connected(true);
    test::receiver::ReceiverState s;
    // This flag in the OPTIONS reply decides whether a later cast, reverse cast or file push must
    // first send MODERATOR_CONTROL.
    s.moderatorControl = moderator;
    channel->reply(replies::options(cseqOf(channel->last()), s));
  }
  // Like the two helpers below, answers the request sent last. Call it before anything else goes
  // out, or the reply carries the number of the newer request.
  void replyOk(const std::string& lines = {}) { channel->reply(replies::ok(cseqOf(channel->last()), lines)); }
  void replyFailure() { channel->reply(replies::failure(cseqOf(channel->last()))); }
  // The answer is the reply's controltype. With granted = false the reply is not a 200, which by
  // itself is not a failure: the manager still uses a non-zero answer, as CastPermissionTable
  // shows.
  void replyModerator(int64_t answer, bool granted = true) {
    channel->reply(replies::moderatorControl(cseqOf(channel->last()), answer, 0, granted));
  }
  // ANNOUNCE, SETUP and PLAY all accepted.
  void acceptCastSetUp() {
    // Each accepted reply makes the manager send the next request, so cseqOf(channel->last())
    // names a different request on each of these lines and their order cannot change. 9000 becomes
    // the media port.
    channel->reply(replies::announce(cseqOf(channel->last()), 1));
    channel->reply(replies::setup(cseqOf(channel->last()), 9000, 38769));
    replyOk();
  }
  // Builds the smallest packet the manager reads, 14 bytes: the SSRC in bytes 0 to 3, most
  // significant first, the reply request in 4, the status in 5, full screen in 6 and voice in 8.
  // The SSRC is the one info holds at the time of the call, so build packets after openSession,
  // whose OPTIONS reply sets it.
  Bytes packet(uint8_t status, uint8_t full = 0, uint8_t voice = 0, uint8_t replyRequest = 0) const {
    const auto v = static_cast<uint32_t>(info.ssrcIntValue());
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), replyRequest, status, full, 0, voice,
            0, 0, 0, 0, 0};
  }
  // State packets arrive as a notification, not as a read on the rtcp fake. The manager handles
  // them before post returns, so tests can check the outcome on the next line.
  void receive(const Bytes& b) { center.post("kRTCPInformation", b); }
  // This sender's own MODERATOR_CONTROL requests (sender=0), not its answers.
  size_t requestCount() const {
    size_t n = 0;
    // rfind with position 0 is a starts-with test, and the bool adds 0 or 1 to the count. The
    // sender=0 condition matters because an answer to an invitation is a MODERATOR_CONTROL request
    // too, with sender=1.
    for (const auto& t : channel->sent()) n += t.rfind("MODERATOR_CONTROL", 0) == 0 && t.find("sender=0") != std::string::npos;
    return n;
  }
  // Counts from the start of the test, over all sessions opened in it, so tests that loop compare
  // against a count taken before the step. For MODERATOR_CONTROL it includes this sender's
  // answers; requestCount leaves those out.
  size_t sentCount(const std::string& method) const {
    auto ms = channel->methods();
    return static_cast<size_t>(std::count(ms.begin(), ms.end(), method));
  }

  // Members are built in this order and destroyed in reverse, so the scratch configuration is in
  // place before the other members exist and outlasts them.
  test::ScratchConfig config;
  NetServiceInfo info;
  // Has to stand above the fakes, whose initialisers take it.
  CallLog log;
  std::shared_ptr<FakeSessionChannel> channel = std::make_shared<FakeSessionChannel>(log);
  std::shared_ptr<FakeHeartbeat> heartbeat = std::make_shared<FakeHeartbeat>(log);
  std::shared_ptr<FakeSide> rtcp = std::make_shared<FakeSide>(log, "rtcp");
  std::shared_ptr<FakeSide> media = std::make_shared<FakeSide>(log, "media");
  std::shared_ptr<FakeSide> control = std::make_shared<FakeSide>(log, "control");
  std::shared_ptr<FakeSide> live = std::make_shared<FakeSide>(log, "live");
  notify::NotificationCenter center;
  // Declared after info, center and the fakes, so the manager is destroyed before the things it
  // was created with.
  std::shared_ptr<TCPProtocolManager> m;
  std::vector<int64_t> results;
};

// ---- connect ------------------------------------------------------------------------------

TEST_F(SessionManagerTest, ConnectResultsAndWhatRunsBeforeTheBlock) {
  struct Case {
    const char* name;
    bool channelUp;
    // A plain function pointer, which lambdas without captures convert to. Null means that no
    // reply is played, because the connection never came up.
    std::string (*reply)(int64_t);
    int64_t result;
  };
  const Case cases[] = {
      {"accepted", true, [](int64_t n) { return replies::options(n, {}); }, 0},
      {"connection failed", false, nullptr, 1},
      {"failed", true, [](int64_t n) { return replies::failure(n); }, 2},
      {"busy", true, [](int64_t n) { return replies::optionsBusy(n); }, 7},
      {"code wrong", true, [](int64_t n) { return replies::optionsCodeWrong(n); }, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row uses its own info, log, channel and notification center, so nothing carries over
    // from the row before or from the fixture's manager.
    NetServiceInfo fresh;
    CallLog l;
    auto ch = std::make_shared<FakeSessionChannel>(l);
    auto hb = std::make_shared<FakeHeartbeat>(l);
    auto rt = std::make_shared<FakeSide>(l, "rtcp");
    // Replaces the channel installed by SetUp, since the dispatcher writes to one channel at a
    // time. TearDown uninstalls whichever is in place.
    TCPSocketRequest::setSessionChannel(ch);
    notify::NotificationCenter nc;
    // Connecting touches only the heartbeat and the RTCP channel, so the media, control and live
    // links may be null here.
    auto mgr = TCPProtocolManager::create(fresh, SessionLinks{hb, rt, nullptr, nullptr, nullptr}, nc);
    // Set so that the check further down can tell a code that was kept from one that was
    // forgotten.
    fresh.setCode(std::string("123456"));
    // A placeholder that the accepted OPTIONS reply must overwrite: the greeting checked at the
    // end carries the reply's SSRC, not 77.
    fresh.setSsrc(std::string("77"));

    std::vector<std::string> seenBeforeBlock;
    int64_t status = -1;
    std::vector<int64_t> got;
    mgr->connectRTSPWithIpBlock(kIp, [&](int64_t r) {
      got.push_back(r);
      // Copies the log as it stands when the block runs. Checking the log after the reply instead
      // could not tell whether a step came before or after the block.
      seenBeforeBlock = l.calls();
      status = fresh.rtspStatusType();
    });
    // The address is stored by the connect call itself, before the channel reports up or down.
    EXPECT_EQ(fresh.serviceIP(), std::optional<std::string>(kIp));
    ch->connected(c.channelUp);
    if (c.reply) ch->reply(c.reply(cseqOf(ch->last())));
    // Comparing the whole vector also proves that the block ran exactly once.
    ASSERT_EQ(got, std::vector<int64_t>{c.result});

    const bool ok = c.result == 0;
    // By the time an accepted connect is reported, the heartbeat is running, the RTCP channel has
    // been told to connect and the address is listed as connected. After any other result none of
    // these has happened.
    EXPECT_EQ(has(seenBeforeBlock, "heartbeat.start"), ok);
    EXPECT_EQ(has(seenBeforeBlock, std::string("rtcp.connect ") + kIp + ":38769"), ok);
    EXPECT_EQ(fresh.connectedIPContains(kIp), ok);
    // The initial -1 would remain if the block had not run, so 0 here really is the status read
    // inside it.
    EXPECT_EQ(status, ok ? 1 : 0);
    EXPECT_EQ(hb->hasHandler(), ok);
    // An OPTIONS answered with a failure closes its connection before the block hears of it.
    EXPECT_EQ(has(seenBeforeBlock, "session.stop"), c.channelUp && !ok);
    // Only a failed connect forgets the casting code.
    EXPECT_EQ(fresh.code().has_value(), c.result != 1);
    if (ok) {
      EXPECT_EQ(defaults::Defaults::group().stringForKey(kReplaykit2RtpmURL), std::optional<std::string>(kIp));
      // The greeting goes out once the RTCP channel is up: the reply's SSRC 1122334455,
      // most significant byte first.
      rt->connected(true);
      // Traced: 1122334455 is 0x42E576F7, so the bytes are 42 E5 76 F7. The comparison covers all
      // writes, so the greeting must be the first and only thing sent.
      EXPECT_EQ(rt->writes(), (std::vector<Bytes>{{0x42, 0xE5, 0x76, 0xF7}}));
    }
  }
}

TEST_F(SessionManagerTest, SecondOptionsReplyChangesNothingAndSecondConnectReplacesTheBlock) {
  openSession();
  const auto status = info.rtspStatusType();
  // Drops the entries of the first OPTIONS reply, so a heartbeat.start found below could come only
  // from the second one.
  log.clear();
  replyOk();  // the OPTIONS completion gets another chunk
  EXPECT_EQ(results, std::vector<int64_t>{0});
  EXPECT_FALSE(has(log.calls(), "heartbeat.start"));
  EXPECT_EQ(status, 1);

  std::vector<int64_t> second;
  // Connecting again replaces the registered block. The failure that follows must reach only the
  // new one, while results keeps its single 0.
  m->connectRTSPWithIpBlock(kIp, [&](int64_t r) { second.push_back(r); });
  channel->connected(false);
  EXPECT_EQ(results, std::vector<int64_t>{0});
  EXPECT_EQ(second, std::vector<int64_t>{1});
}

// The SSRC text becomes a signed 32-bit number, sent most significant byte first. 3000000000 is
// above 2147483647 and is held at that limit, 7F FF FF FF. -2 fits and goes out in two's
// complement as FF FF FF FE.
TEST_F(SessionManagerTest, GreetingClampsTheSsrc) {
  NetServiceInfo s;
  s.setSsrc(std::string("3000000000"));
  EXPECT_EQ(TCPProtocolManager::sideChannelGreeting(s), (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
  s.setSsrc(std::string(""));
  EXPECT_EQ(TCPProtocolManager::sideChannelGreeting(s), (Bytes{0, 0, 0, 0}));
  s.setSsrc(std::string("-2"));
  EXPECT_EQ(TCPProtocolManager::sideChannelGreeting(s), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
}

// ---- permission step --------------------------------------------------------------------------

TEST_F(SessionManagerTest, CastPermissionTable) {
  struct Case {
    const char* name;
    bool moderator;
    int64_t answer;  // -1: no reply needed
    bool granted200;
    bool requestSent;
    bool readyRan;
    int64_t severAfter;
    bool failedRan = false;  // the screen learns that no answer will come
  };
  // Without a moderator the manager sends nothing and records the grant itself, so the first row
  // ends with 1 just like the granted one.
  const Case cases[] = {
      {"receiver without moderator", false, -1, true, false, true, 1},
      {"granted", true, 1, true, true, true, 1},
      {"wait", true, 2, true, true, true, 2},
      {"switched off", true, 3, true, true, true, 3},
      {"timed out", true, 5, true, true, true, 5},
      {"refused", true, 6, true, true, true, 6},
      {"no 200 and controltype 0", true, 0, false, true, false, 0, true},
      {"no 200 but an answer", true, 6, false, true, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    openSession(c.moderator);
    int ready = 0, failed = 0;
    m->severChangeModeratorControlReady([&] { ++ready; });
    m->severChangeModeratorControlFailed([&] { ++failed; });
    // The fake channel keeps the requests of the earlier rows, so only the difference counts.
    const size_t before = sentCount("MODERATOR_CONTROL");
    m->sendBeginCast();
    EXPECT_EQ(sentCount("MODERATOR_CONTROL") - before, c.requestSent ? 1u : 0u);
    if (c.requestSent) {
      const auto req = channel->last();
      EXPECT_NE(req.find("sender=0\r\ncontrolstatus=0\r\ncontroltype=1\r\n\r"), std::string::npos) << req;
      // While the request waits for its answer nothing may be reported yet.
      EXPECT_EQ(ready, 0);
      replyModerator(c.answer, c.granted200);
    }
    EXPECT_EQ(ready, c.readyRan ? 1 : 0);
    EXPECT_EQ(failed, c.failedRan ? 1 : 0);
    EXPECT_EQ(info.severControltype(), c.severAfter);
    // The permission step itself never starts the set-up.
    EXPECT_EQ(sentCount("ANNOUNCE"), 0u);
  }
}

// One request can be answered more than once. The reply block stays in place after "wait" (2), so
// the later decision needs no new request and runs the ready block a second time.
TEST_F(SessionManagerTest, WaitThenGrantRunsTheReadyBlockAgain) {
  openSession();
  int ready = 0;
  m->severChangeModeratorControlReady([&] { ++ready; });
  m->sendBeginCast();
  replyModerator(2);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(info.severControltype(), 2);
  replyModerator(1);  // the moderator's decision arrives on the same reply block
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(info.severControltype(), 1);
  // Granted for casting: the next cast asks no more.
  m->sendBeginCast();
  // Still the one request from the start: the recorded cast grant lets the third call go straight
  // to the ready block.
  EXPECT_EQ(sentCount("MODERATOR_CONTROL"), 1u);
  EXPECT_EQ(ready, 3);
}

TEST_F(SessionManagerTest, AFailureBlockBelongsToTheRequestItWasRegisteredWith) {
  openSession();
  int castFailed = 0, pushed = 0;
  m->severChangeModeratorControlReady([] {});
  m->severChangeModeratorControlFailed([&] { ++castFailed; });
  m->sendBeginCast();
  // Answer 0 without a 200 is the combination that counts as a failure.
  replyModerator(0, false);
  EXPECT_EQ(castFailed, 1);
  // A later registrant that knows of no failure block does not inherit the cast's.
  m->severChangeModeratorControlReady([] {});
  m->requestSocketTypeModeratorControlFilePush([&] { ++pushed; });
  replyModerator(0, false);
  EXPECT_EQ(castFailed, 1);
  EXPECT_EQ(pushed, 0);
}

TEST_F(SessionManagerTest, ADeclinedInvitationForgetsItsGrant) {
  // Refusing and timing out go through the same checks, by way of pointers to the two member
  // functions.
  for (auto decline : {&TCPProtocolManager::sendRefuseModeratorControl, &TCPProtocolManager::sendTimeoutModeratorControl}) {
    openSession();
    const auto t = replies::pushedModeratorControl(kIp, 3, 1, 0);
    // The notification name serves two uses, told apart by the payload type: bytes are a request
    // pushed by the receiver, an int64_t is a connection state.
    center.post("kRTSPConnectState", Bytes(t.begin(), t.end()));
    // The invitation alone already records a cast grant. Without this check the zeros below could
    // pass with nothing to take back.
    ASSERT_EQ(m->grantedControlKind(), ModeratorControlTypeCast);
    ((*m).*decline)();
    EXPECT_EQ(m->grantedControlKind(), 0);
    EXPECT_EQ(info.severControltype(), 0);
    // The user's own cast afterwards asks the moderator.
    const size_t before = requestCount();
    m->sendBeginCast();
    EXPECT_EQ(requestCount(), before + 1);
  }
}

// The manager remembers one grant together with its kind, and a new grant replaces the old. Cast
// asks with controltype 1, reverse casting with 2 and file push with 5, and each skips the request
// only if the remembered kind is its own.
TEST_F(SessionManagerTest, GrantCountsOnlyForItsKind) {
  openSession();
  m->sendBeginCast();
  replyModerator(1);
  ASSERT_EQ(m->grantedControlKind(), ModeratorControlTypeCast);

  // A cast grant does not let a file push or a reverse cast skip the moderator.
  int pushed = 0;
  m->requestSocketTypeModeratorControlFilePush([&] { ++pushed; });
  EXPECT_EQ(sentCount("MODERATOR_CONTROL"), 2u);
  EXPECT_NE(channel->last().find("controltype=5\r\n\r"), std::string::npos);
  EXPECT_EQ(pushed, 0);
  replyModerator(1);
  EXPECT_EQ(pushed, 1);
  EXPECT_EQ(m->grantedControlKind(), ModeratorControlTypeFilePush);

  // The remembered grant is now the file push's, so reverse casting must ask as well, and its
  // DESCRIBE has to wait for the answer.
  m->sendBeginReverse([](bool) {});
  EXPECT_EQ(sentCount("MODERATOR_CONTROL"), 3u);
  EXPECT_NE(channel->last().find("controltype=2\r\n\r"), std::string::npos);
  EXPECT_EQ(sentCount("DESCRIBE"), 0u);
}

// The same manager connects twice without a disconnect in between, so the reset must be part of
// starting a session and not only of ending one.
TEST_F(SessionManagerTest, NewSessionForgetsTheLastReceiversGrant) {
  openSession();
  m->sendBeginCast();
  replyModerator(1);
  ASSERT_EQ(info.severControltype(), 1);
  // The next receiver must be asked again.
  openSession();
  EXPECT_EQ(info.severControltype(), 0);
  // 0 for the answer and 1 for controlstatus are the values of a session in which nothing has been
  // asked; ending a cast restores the same pair.
  EXPECT_EQ(info.controlstatus(), 1);
  m->sendBeginCast();
  EXPECT_EQ(sentCount("MODERATOR_CONTROL"), 2u);
}

// An FTP login is the session's that handed it out: the next session starts without one, so a
// receiver whose FILE_SETUP reply leaves a field out never gets the last receiver's.
TEST_F(SessionManagerTest, NewSessionForgetsTheLastReceiversFtpLogin) {
  openSession();
  // Sent straight through the dispatcher. The reply's login lands in info, which is shared with
  // the manager.
  TCPSocketRequest::requestSocketTypeInfoStatusType(SessionRequestFileSetup, info, [](int64_t) {});
  test::receiver::ReceiverState first;
  channel->reply(replies::fileSetup(cseqOf(channel->last()), first, "127.0.0.9"));
  // Proves that the login was filled in. Otherwise the empty fields expected after the second
  // session would show nothing.
  ASSERT_EQ(info.ftpPass(), first.ftpPassword);
  ASSERT_EQ(info.ftpName(), first.ftpUser);
  openSession();
  EXPECT_EQ(info.ftpIp(), "");
  EXPECT_EQ(info.ftpPort(), "");
  EXPECT_EQ(info.ftpName(), "");
  EXPECT_EQ(info.ftpPass(), "");
  EXPECT_EQ(info.ftpPath(), "");
}

// ---- cast set-up ------------------------------------------------------------------------------

TEST_F(SessionManagerTest, CastSetUpSucceeds) {
  openSession();
  info.setIs_openVoice(true);
  std::vector<bool> ready;
  // Collects every call instead of the last one, so a report that comes twice or too early is
  // seen.
  m->onGetBeginCast([&](bool b) { ready.push_back(b); });
  log.clear();
  m->beginCastReady();
  acceptCastSetUp();
  EXPECT_EQ(info.rtspStatusType(), 2);
  EXPECT_EQ(info.PORT_TCP(), 9000);
  const auto calls = log.calls();
  // The channels connect only after PLAY is accepted, and the state packet goes out last. 9000 is
  // the port given in the SETUP reply, while the control channel uses 38767, which is not among
  // the ports passed to that reply.
  const std::vector<std::string> expected{"send ANNOUNCE", "send SETUP", "send PLAY",
                                          std::string("media.connect ") + kIp + ":9000",
                                          std::string("control.connect ") + kIp + ":38767", "rtcp.statePacket"};
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(ready.empty());
  // The media channel coming up reports ready on the main queue, each time it comes up.
  media->connected(true);
  EXPECT_TRUE(ready.empty());
  test::drainMainQueue();
  media->connected(true);
  test::drainMainQueue();
  EXPECT_EQ(ready, (std::vector<bool>{true, true}));
  // The control channel is greeted, then only 8-byte reads reach the control block.
  info.setSsrc(std::string("258"));
  // The SSRC was changed after the session opened, and the greeting follows it: 258 is 0x0102,
  // sent as 00 00 01 02. So the greeting is made when the channel comes up, not kept from the
  // OPTIONS reply.
  control->connected(true);
  EXPECT_EQ(control->writes().back(), (Bytes{0, 0, 1, 2}));
  std::vector<Bytes> events;
  m->severChangeControl([&](const Bytes& b) { events.push_back(b); });
  // An event is exactly 8 bytes. The 7-byte read is not kept for joining with the next one, and
  // the 16-byte read is not split into two events; both are dropped.
  control->read(Bytes(8, 1));
  control->read(Bytes(7, 2));
  control->read(Bytes(16, 3));
  EXPECT_EQ(events, std::vector<Bytes>{Bytes(8, 1)});
}

TEST_F(SessionManagerTest, CastSetUpFailureAtEachStep) {
  // The index is the number of steps accepted before the refusal: 0 refuses ANNOUNCE, 1 SETUP and
  // 2 PLAY.
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    openSession();
    std::vector<bool> ready;
    m->onGetBeginCast([&](bool b) { ready.push_back(b); });
    log.clear();
    m->beginCastReady();
    for (int step = 0; step < failing; ++step) replyOk();
    replyFailure();
    // A refusal is reported directly, without a drain of the main queue, unlike the success report
    // that waits for the media channel. The session itself survives, at status 1.
    EXPECT_EQ(ready, std::vector<bool>{false});
    EXPECT_EQ(info.rtspStatusType(), 1);
    for (const auto& c : log.calls()) {
      EXPECT_EQ(c.rfind("media.", 0), std::string::npos) << c;
      EXPECT_EQ(c.rfind("control.", 0), std::string::npos) << c;
    }
  }
}

// The user gives the set-up up (or the cast ends) while ANNOUNCE or SETUP waits: whatever that
// request's answer, no later step goes out and no ready block reports anything.
TEST_F(SessionManagerTest, AnEndCutsTheCastSetUpShort) {
  for (int waiting = 0; waiting < 2; ++waiting) {
    for (const bool answered : {true, false}) {
      SCOPED_TRACE(std::string(waiting == 0 ? "ANNOUNCE" : "SETUP") + (answered ? " answered" : " refused"));
      openSession(false);
      std::vector<bool> ready;
      m->onGetBeginCast([&](bool b) { ready.push_back(b); });
      m->beginCastReady();
      if (waiting == 1) channel->reply(replies::announce(cseqOf(channel->last()), 1));
      // Block, number and reply text are taken before the end, because BYE then becomes the last
      // request. Calling the saved block afterwards plays a reply that was already on its way.
      const SessionReplyBlock pending = channel->replyBlock();
      const int64_t cseq = cseqOf(channel->last());
      const std::string reply = !answered         ? replies::failure(cseq)
                                : waiting == 0 ? replies::announce(cseq, 1)
                                               : replies::setup(cseq, 9000, 38769);
      m->sendEndAction();
      ASSERT_EQ(channel->methods().back(), "BYE");
      const size_t sent = channel->methods().size();
      log.clear();
      // In an undisturbed set-up this reply would send the next step or report false to the ready
      // block. After the end it must do neither, and the drain that follows brings out anything
      // that was merely queued.
      pending(SessionData(reply.begin(), reply.end()));
      test::drainMainQueue();
      EXPECT_EQ(channel->methods().size(), sent) << "a step after the end: " << channel->methods().back();
      EXPECT_TRUE(ready.empty());
      for (const auto& c : log.calls()) EXPECT_EQ(c.find(".connect"), std::string::npos) << c;
      m->sendDisConnectRTSP();
    }
  }
}

// ---- reverse casting --------------------------------------------------------------------------

TEST_F(SessionManagerTest, ReverseGrantedAtOnceRunsDescribeBeforeTheReadyBlock) {
  openSession(false);
  std::vector<std::string> order;
  // The entry records how many DESCRIBEs had gone out when the block ran: "ready:1" means DESCRIBE
  // came first, and "ready:0" would mean the reverse order.
  m->severChangeModeratorControlReady([&] { order.push_back("ready:" + std::to_string(sentCount("DESCRIBE"))); });
  m->sendBeginReverse([](bool) { ADD_FAILURE() << "the reverse block is only kept"; });
  EXPECT_EQ(order, std::vector<std::string>{"ready:1"});
  channel->reply(replies::describe(cseqOf(channel->last()), 1280, 720));
  channel->reply(replies::setup(cseqOf(channel->last()), 9100, 38769));
  log.clear();
  replyOk();
  // Status 3 is set by the PLAY reply itself, before the control and live channels are told to
  // connect from the main queue.
  EXPECT_EQ(info.rtspStatusType(), 3);
  EXPECT_TRUE(log.calls().empty());  // the channels connect from the main queue
  test::drainMainQueue();
  EXPECT_EQ(log.calls(), (std::vector<std::string>{std::string("control.connect ") + kIp + ":38767",
                                                   std::string("live.connect ") + kIp + ":9100"}));
  std::vector<Bytes> chunks;
  m->onGetBeginReverse([&](const Bytes& b) { chunks.push_back(b); });
  live->connected(true);
  // Live reads pass through unchanged at any length, in contrast to the control channel with its
  // fixed 8 bytes.
  live->read(Bytes(3, 9));
  live->read(Bytes(100, 1));
  EXPECT_EQ(chunks, (std::vector<Bytes>{Bytes(3, 9), Bytes(100, 1)}));
  EXPECT_EQ(live->writes().size(), 1u);  // the greeting
}

// 1 and 4 both start the reverse set-up, but after a 4 the manager drops the input meant for the
// receiver. A refusal (6) stops the set-up and leaves input alone. With a moderator the ready
// block runs first and DESCRIBE follows from the main queue, the opposite of the order without
// one.
TEST_F(SessionManagerTest, ReverseAnswersAndInputDrop) {
  struct Case {
    int64_t answer;
    bool setUp;
    bool inputSent;
  };
  for (const Case c : {Case{1, true, true}, Case{4, true, false}, Case{6, false, true}}) {
    SCOPED_TRACE(c.answer);
    openSession();
    std::vector<std::string> order;
    m->severChangeModeratorControlReady([&] { order.push_back("ready"); });
    const size_t describes = sentCount("DESCRIBE");
    m->sendBeginReverse([](bool) {});
    replyModerator(c.answer);
    EXPECT_EQ(order, std::vector<std::string>{"ready"});
    EXPECT_EQ(sentCount("DESCRIBE"), describes);  // queued on the main queue
    test::drainMainQueue();
    EXPECT_EQ(sentCount("DESCRIBE"), describes + (c.setUp ? 1 : 0));
    // The control channel is never brought up here. The fake records writes regardless, so the
    // count shows only whether the manager passed the message on.
    const size_t writes = control->writes().size();
    m->sendControlMessage(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(control->writes().size(), writes + (c.inputSent ? 1 : 0));
  }
}

// A refused DESCRIBE, SETUP or PLAY is reported once, so the screen that opened the reverse
// window on the grant can close it; one handled after an end concerns nobody any more.
TEST_F(SessionManagerTest, AReverseSetUpRefusedAtAnyStepIsReported) {
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    openSession(false);
    int failed = 0;
    m->onGetReverseSetupFailed([&] { ++failed; });
    m->sendBeginReverse([](bool) {});
    // The accepted steps are played one by one, so failing = 0 refuses DESCRIBE, 1 refuses SETUP
    // and 2 refuses PLAY.
    if (failing > 0) channel->reply(replies::describe(cseqOf(channel->last()), 1280, 720));
    if (failing > 1) channel->reply(replies::setup(cseqOf(channel->last()), 9100, 38769));
    EXPECT_EQ(failed, 0);
    log.clear();
    replyFailure();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
    test::drainMainQueue();
    for (const auto& c : log.calls()) EXPECT_EQ(c.find(".connect"), std::string::npos) << c;
  }
  // Refused after the cast was given up (the reply was on its way): not reported.
  openSession(false);
  int failed = 0;
  m->onGetReverseSetupFailed([&] { ++failed; });
  m->sendBeginReverse([](bool) {});
  // Saved before the end for the same reason as in the cast test: BYE takes its place as the last
  // request.
  const SessionReplyBlock describe = channel->replyBlock();
  m->sendEndAction();
  const std::string refusal = replies::failure(cseqOf(channel->last()));
  describe(SessionData(refusal.begin(), refusal.end()));
  EXPECT_EQ(failed, 0);
  // A cast's set-up failure is not the reverse one's.
  m->beginCastReady();
  replyFailure();
  // failed must stay untouched although the block is still registered, because the refused request
  // was an ANNOUNCE.
  EXPECT_EQ(failed, 0);
}

// An end (the receiver's status 0, on the RTCP queue, or the cast given up) can be handled while
// the PLAY reply is still on the session channel's queue: the end stands, and nothing of the
// cast or reverse cast starts.
TEST_F(SessionManagerTest, APlayReplyHandledAfterAnEndStartsNothing) {
  struct Case {
    const char* name;
    bool reverse;
    bool receiverEnds;  // else the cast is ended on this side
    int64_t statusAfter;
  };
  const Case cases[] = {
      {"cast, the receiver ends the session", false, true, SessionStatusNone},
      {"reverse casting, the receiver ends the session", true, true, SessionStatusNone},
      {"cast given up", false, false, SessionStatusConnected},
      {"reverse casting given up", true, false, SessionStatusConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool reverse = c.reverse;
    openSession(false);
    std::vector<bool> ready;
    m->onGetBeginCast([&](bool b) { ready.push_back(b); });
    if (reverse) {
      m->sendBeginReverse([](bool) {});
      channel->reply(replies::describe(cseqOf(channel->last()), 1280, 720));
    } else {
      m->beginCastReady();
      channel->reply(replies::announce(cseqOf(channel->last()), 1));
    }
    channel->reply(replies::setup(cseqOf(channel->last()), 9000, 38769));
    ASSERT_EQ(channel->methods().back(), "PLAY");
    // The PLAY reply is held back here, then handled after the end. Taken at face value it would
    // set status 2 or 3 and connect the channels.
    const SessionReplyBlock play = channel->replyBlock();
    const std::string playOk = replies::ok(cseqOf(channel->last()));
    if (c.receiverEnds) {
      receive(packet(0));
    } else {
      m->sendEndAction();
    }
    // Confirms that the end itself took effect, so the same check after the late reply shows that
    // nothing moved the status back.
    ASSERT_EQ(info.rtspStatusType(), c.statusAfter);
    log.clear();
    play(SessionData(playOk.begin(), playOk.end()));
    test::drainMainQueue();
    EXPECT_EQ(info.rtspStatusType(), c.statusAfter) << "the end stands";
    for (const auto& c : log.calls()) EXPECT_EQ(c.find(".connect"), std::string::npos) << c;
    EXPECT_TRUE(ready.empty());
  }
}

// ---- file push ------------------------------------------------------------------------------

TEST_F(SessionManagerTest, FilePushPermission) {
  // Without a moderator: the ready block first, then the continuation, both at once.
  openSession(false);
  std::vector<std::string> order;
  // Registered once for the whole test: the sessions opened in the loop below keep this block,
  // which is why "ready" goes on appearing in order.
  m->severChangeModeratorControlReady([&] { order.push_back("ready"); });
  m->requestSocketTypeModeratorControlFilePush([&] { order.push_back("push"); });
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "push"}));

  // With one: the continuation first, and only when granted.
  struct Case {
    int64_t answer;
    bool granted200;
    std::vector<std::string> order;
  };
  // Only 1 and 4 run the continuation. Any other answer still runs the ready block, so the screen
  // can read it, and answer 0 without a 200 runs neither.
  const Case cases[] = {{1, true, {"push", "ready"}}, {4, true, {"push", "ready"}}, {2, true, {"ready"}},
                        {6, true, {"ready"}}, {0, false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    openSession(true);
    order.clear();
    m->requestSocketTypeModeratorControlFilePush([&] { order.push_back("push"); });
    EXPECT_TRUE(order.empty());
    EXPECT_NE(channel->last().find("controlstatus=0\r\ncontroltype=5\r\n\r"), std::string::npos);
    replyModerator(c.answer, c.granted200);
    EXPECT_EQ(order, c.order);
  }
}

// ---- moderator answers and invitations ----------------------------------------------------------

TEST_F(SessionManagerTest, AnswersCarryTheirBytes) {
  openSession();
  struct Case {
    void (TCPProtocolManager::*op)();
    const char* tail;
    int64_t sendControltype;
  };
  // The numbers mean different things by direction. In an answer (sender=1) 2 is wait, 1 agree, 6
  // refuse and 5 timed out; in a request (sender=0) 2 asks for reverse casting and 5 for a file
  // push.
  const Case cases[] = {
      {&TCPProtocolManager::sendNeedModeratorControl, "sender=1\r\ncontrolstatus=1\r\ncontroltype=2\r\n\r", 2},
      {&TCPProtocolManager::sendAgreeModeratorControl, "sender=1\r\ncontrolstatus=1\r\ncontroltype=1\r\n\r", 1},
      {&TCPProtocolManager::sendRefuseModeratorControl, "sender=1\r\ncontrolstatus=1\r\ncontroltype=6\r\n\r", 6},
      {&TCPProtocolManager::sendTimeoutModeratorControl, "sender=1\r\ncontrolstatus=1\r\ncontroltype=5\r\n\r", 5},
  };
  for (const auto& c : cases) {
    ((*m).*c.op)();
    const auto sent = channel->last();
    EXPECT_EQ(sent.rfind("MODERATOR_CONTROL qrtsp://127.0.0.9 QRTSP/2.0\r\n", 0), 0u) << sent;
    // Compares the very end of the text, so it also fixes that the request closes with \r\n\r and
    // no final \n.
    EXPECT_EQ(sent.substr(sent.size() - std::string(c.tail).size()), c.tail);
    EXPECT_EQ(info.sendControltype(), c.sendControltype);
  }
  // The withdrawal names the pending request's kind.
  m->sendBeginReverse([](bool) {});
  // A withdrawal looks like the request it takes back, with the same sender=0 and controltype=2,
  // but with controlstatus=1 where the request had 0.
  m->sendCancelModeratorControl();
  EXPECT_NE(channel->last().find("sender=0\r\ncontrolstatus=1\r\ncontroltype=2\r\n\r"), std::string::npos);
  // Whatever its reply says, a withdrawal grants nothing.
  replyModerator(1);
  EXPECT_EQ(m->grantedControlKind(), 0);
}

TEST_F(SessionManagerTest, PushedInvitationAndWithdrawal) {
  openSession();
  int pushedBlock = 0;
  m->onGetModeratorControl([&] { ++pushedBlock; });
  // Status 0 pushes an invitation and 1 withdraws it; the controltype stays 1, a cast, in both.
  auto push = [&](int64_t status) {
    const auto t = replies::pushedModeratorControl(kIp, 3, 1, status);
    center.post("kRTSPConnectState", Bytes(t.begin(), t.end()));
  };
  push(0);
  EXPECT_EQ(pushedBlock, 1);
  EXPECT_EQ(info.sendControlstatus(), 0);
  EXPECT_EQ(info.severControltype(), 1);
  EXPECT_EQ(m->grantedControlKind(), ModeratorControlTypeCast);

  // A withdrawal takes the invitation's grant back before the block runs.
  m->onGetModeratorControl([&] {
    ++pushedBlock;
    EXPECT_EQ(info.severControltype(), 0);
    EXPECT_EQ(info.controlstatus(), 1);
  });
  push(1);
  EXPECT_EQ(pushedBlock, 2);
  EXPECT_EQ(info.sendControlstatus(), 1);
  EXPECT_EQ(info.severControltype(), 0);
  EXPECT_EQ(m->grantedControlKind(), 0);
  m->sendBeginCast();
  EXPECT_EQ(sentCount("MODERATOR_CONTROL"), 1u);  // the cast asks the moderator again

  // Agreeing to an invitation grants the cast, whatever was forgotten meanwhile.
  info.resetMODERATOR_CONTROL();
  m->sendAgreeModeratorControl();
  EXPECT_EQ(info.severControltype(), 1);
  EXPECT_EQ(m->grantedControlKind(), ModeratorControlTypeCast);
  // Taken after the agreement, which is a MODERATOR_CONTROL itself and would otherwise be counted
  // as a request of the cast.
  const size_t before = sentCount("MODERATOR_CONTROL");
  int ready = 0;
  m->severChangeModeratorControlReady([&] { ++ready; });
  m->sendBeginCast();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(sentCount("MODERATOR_CONTROL"), before) << "no request after the agreement";
}

TEST_F(SessionManagerTest, NumberNotificationsOtherThanTwoChangeNothing) {
  openSession();
  log.clear();
  center.post("kRTSPConnectState", int64_t{0});
  // A payload that holds nothing at all must be ignored like an unknown number, not cause a failed
  // cast.
  center.post("kRTSPConnectState", std::any{});
  EXPECT_TRUE(log.calls().empty());
  EXPECT_EQ(info.rtspStatusType(), 1);
}

// ---- received state packets -------------------------------------------------------------------

TEST_F(SessionManagerTest, StatePacketTable) {
  struct Case {
    const char* name;
    int64_t current;
    uint8_t s;
    // Whether a pause or resume block is registered matters to the outcome: without one the packet
    // is not acted on and the status stays where it was.
    bool pauseBlock, resumeBlock;
    std::vector<std::string> blocks;
    // A start by the receiver ends at 1, not at 2 or 3: the packet only sets things going, and the
    // status moves when PLAY is accepted.
    int64_t statusAfter;
    std::vector<std::string> sent;  // session requests
  };
  const std::vector<Case> cases{
      {"same status", 2, 2, true, true, {}, 2, {}},
      {"above 4", 2, 5, true, true, {}, 2, {}},
      {"closed by the receiver", 2, 0, true, true, {"end", "disconnect"}, 0, {"TEARDOWN"}},
      {"cast ended", 2, 1, true, true, {"end"}, 1, {"BYE"}},
      {"receiver starts a cast", 1, 2, true, true, {"beginCast"}, 1, {}},
      // Its own picture ends: the reverse cast first (BYE, its screen's end handler), then the start.
      {"receiver casts instead of reverse casting", 3, 2, true, true, {"end", "beginCast"}, 1, {"BYE"}},
      {"resume", 4, 2, true, true, {"resume"}, 2, {}},
      {"resume without block", 4, 2, true, false, {}, 4, {}},
      {"reverse", 1, 3, true, true, {"toReverse"}, 1, {"DESCRIBE"}},
      {"pause", 2, 4, true, true, {"pause"}, 4, {}},
      {"pause without block", 2, 4, false, true, {}, 2, {}},
      {"pause while not casting", 1, 4, true, true, {}, 1, {}},
      {"pause while reverse casting", 3, 4, true, true, {}, 3, {}},
      {"after the session closed", 0, 2, true, true, {}, 0, {}},
      {"end after the session closed", 0, 1, true, true, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSession(true);  // the moderator is listed: status 3 must still send no request
    // Sets the status directly instead of playing a whole set-up. The stop calls checked below are
    // logged even though the side channels were never up.
    info.setRtspStatusType(c.current);
    std::vector<std::string> blocks;
    m->severChangeEndAction([&] { blocks.push_back("end"); });
    m->severChangeDisConnectRTSP([&] { blocks.push_back("disconnect"); });
    m->severChangeBeginCast([&] { blocks.push_back("beginCast"); });
    m->severChangeBeginReverse([&] { blocks.push_back("toReverse"); });
    // The null branch is registered too, since the manager is shared by all rows and would
    // otherwise still hold the block of an earlier row.
    m->severChangePauseCast(c.pauseBlock ? TCPProtocolManager::Block([&] {
      blocks.push_back("pause");
      EXPECT_EQ(info.rtspStatusType(), c.current);
    }) : nullptr);
    m->severChangeResumeCast(c.resumeBlock ? TCPProtocolManager::Block([&] {
      blocks.push_back("resume");
      EXPECT_EQ(info.rtspStatusType(), 4);  // runs before the status moves
    }) : nullptr);
    // Everything the channel gets from this index on was caused by the packet, so the
    // MODERATOR_CONTROL that must not be sent would show up as well.
    const size_t before = channel->sent().size();
    log.clear();
    receive(packet(c.s));
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(info.rtspStatusType(), c.statusAfter);
    std::vector<std::string> sent;
    const auto all = channel->methods();
    for (size_t i = before; i < all.size(); ++i) sent.push_back(all[i]);
    EXPECT_EQ(sent, c.sent);
    if (c.s == 2 && (c.current == 1 || c.current == 3)) {
      // Granted by the start, after the reverse cast's end forgot every grant.
      EXPECT_EQ(m->grantedControlKind(), ModeratorControlTypeCast);
      EXPECT_EQ(info.severControltype(), 1);
    }
    if (c.s == 2 && c.current == 3) {
      EXPECT_TRUE(has(log.calls(), "control.stop") && has(log.calls(), "live.stop"));
    }
    // The receiver asked for the reverse cast itself, so its kind is recorded as granted without a
    // request.
    if (c.s == 3) {
      EXPECT_EQ(m->grantedControlKind(), ModeratorControlTypeReverse);
    }
    if (c.s == 1 && c.current == 2) {
      EXPECT_TRUE(has(log.calls(), "media.stop") && has(log.calls(), "control.stop") && has(log.calls(), "live.stop"));
      EXPECT_EQ(info.severControltype(), 0);
    }
    if (c.s == 0 && c.current == 2) {
      // The session closes with every channel of its cast.
      for (const char* stop : {"session.stop", "media.stop", "control.stop", "live.stop"})
        EXPECT_TRUE(has(log.calls(), stop)) << stop;
    }
  }
}

TEST_F(SessionManagerTest, StatePacketEchoFlagsAndShortReads) {
  openSession();
  // Puts the status at 2 so that the packets below, also with status 2, bring no change of state
  // and only their flags and the reply request count.
  info.setRtspStatusType(2);
  std::vector<std::string> seen;
  m->severChangeFullScreenType([&](bool b) { seen.push_back(b ? "full:1" : "full:0"); });
  m->severChangeVoiceType([&](bool b) { seen.push_back(b ? "voice:1" : "voice:0"); });
  m->severChangeBeginCast([&] { seen.push_back("beginCast"); });

  // Same state with a reply request: echoed once with byte 4 = 0 (extra bytes kept), nothing else.
  Bytes p = packet(2, 0, 0, 1);
  p.push_back(0xAB);
  receive(p);
  Bytes echo = p;
  // The echo is the received packet with its reply request cleared, so the receiver is not asked
  // to answer in turn.
  echo[4] = 0;
  ASSERT_FALSE(rtcp->writes().empty());
  EXPECT_EQ(rtcp->writes().back(), echo);
  EXPECT_TRUE(seen.empty());

  receive(packet(2, 1, 1));
  EXPECT_EQ(seen, (std::vector<std::string>{"full:1", "voice:1"}));
  EXPECT_TRUE(info.is_fullScreen());
  EXPECT_TRUE(info.is_openVoice());
  receive(packet(2, 1, 1));  // unchanged: no block
  // Both flags were on, so reading 2 as "not 1" turns them off and runs each block once more.
  receive(packet(2, 2, 2));  // bytes other than 1 count as NO
  EXPECT_EQ(seen, (std::vector<std::string>{"full:1", "voice:1", "full:0", "voice:0"}));

  const size_t writes = rtcp->writes().size();
  // One byte short of a full packet. Byte 4 is 1, so if it were read at all, it would be echoed
  // and the write count would rise.
  receive(Bytes(13, 1));
  EXPECT_EQ(rtcp->writes().size(), writes);

  // After the session closed a packet is only echoed.
  info.setRtspStatusType(0);
  seen.clear();
  receive(packet(1, 1, 1, 1));
  EXPECT_EQ(rtcp->writes().size(), writes + 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(info.is_fullScreen());
}

TEST_F(SessionManagerTest, StatePacketWithAnotherSsrcIsEchoedButIgnored) {
  openSession();
  info.setRtspStatusType(1);
  std::vector<std::string> seen;
  m->severChangeBeginCast([&] { seen.push_back("beginCast"); });
  m->severChangeBeginReverse([&] { seen.push_back("toReverse"); });
  m->severChangeDisConnectRTSP([&] { seen.push_back("disconnect"); });
  m->severChangeVoiceType([&](bool) { seen.push_back("voice"); });
  test::CaptureSink sink;
  const size_t writes = rtcp->writes().size();
  const size_t sent = channel->sent().size();
  // With the right SSRC these would start a cast, start a reverse cast and close the session. Each
  // also carries a voice flag and a reply request.
  for (uint8_t status : {2, 3, 0}) {
    Bytes p = packet(status, 0, 1, 1);
    // Flips the lowest bit of the SSRC's last byte, so the packet differs from a valid one in
    // nothing else.
    p[3] ^= 0x01;
    receive(p);
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(info.rtspStatusType(), 1);
  EXPECT_FALSE(info.is_openVoice());
  EXPECT_EQ(info.severControltype(), 0) << "nothing granted";
  EXPECT_EQ(channel->sent().size(), sent) << "no DESCRIBE, no TEARDOWN";
  EXPECT_EQ(rtcp->writes().size(), writes + 3) << "each asked for its echo";
  EXPECT_TRUE(sink.contains("RTCP state packet for SSRC")) << sink.all();
  sink.clear();
  // The control case: the same kind of packet with the session's own SSRC acts at once and logs no
  // warning.
  receive(packet(2));
  EXPECT_EQ(seen, std::vector<std::string>{"beginCast"});
  EXPECT_FALSE(sink.contains("RTCP state packet for SSRC"));
}

// ---- heartbeat replies ------------------------------------------------------------------------

TEST_F(SessionManagerTest, HeartbeatReplies) {
  openSession();
  std::vector<std::string> seen;
  m->severChangeFullScreenType([&](bool b) { seen.push_back(b ? "full:1" : "full:0"); });
  m->severChangeCastLine([&](int64_t n, int64_t old) { seen.push_back("lines:" + std::to_string(n) + "<-" + std::to_string(old)); });
  info.setCastLines(1);
  heartbeat->heartbeatReply(replies::heartbeat(5, 1, 3));
  EXPECT_EQ(seen, std::vector<std::string>{"full:1"});
  heartbeat->heartbeatReply(replies::heartbeat(6, 3, 3));
  heartbeat->heartbeatReply(replies::heartbeat(7, 3, 1));
  // The second reply gives "full:0" and "lines:3<-1"; the third still has 3 lines, so it adds only
  // another "full:0".
  EXPECT_EQ(seen, (std::vector<std::string>{"full:1", "full:0", "lines:3<-1", "full:0"}));
  EXPECT_EQ(info.castLines(), 3);
  seen.clear();
  heartbeat->heartbeatReply("QRTSP/2.0 200 OK\r\nConnection:ACTIVE\r\ntvcount:2\r\n\r\n");
  heartbeat->heartbeatReply("QRTSP/2.0 200 OK\r\nConnection:ACTIVE\r\nShowCount:2\r\n\r\n");
  EXPECT_TRUE(seen.empty());
  // Line ends inside the number are removed before it is read.
  heartbeat->heartbeatReply("Connection:ACTIVE\r\ntvcount:1\r\n2ShowCount:1");
  // "1\r\n2" is read as 12, and the old count is the 3 left by the replies above.
  EXPECT_EQ(seen, (std::vector<std::string>{"full:0", "lines:12<-3"}));
  // A pair that the removal of another brings together goes too.
  seen.clear();
  // Traced: in "\r\r\n\n5" the inner \r\n goes first, the outer \r and \n then meet and go as
  // well, and 5 is left.
  heartbeat->heartbeatReply("Connection:ACTIVE\r\ntvcount:\r\r\n\n5ShowCount:1");
  EXPECT_EQ(seen, (std::vector<std::string>{"full:0", "lines:5<-12"}));
}

// ---- end, disconnect, give-up -----------------------------------------------------------------

TEST_F(SessionManagerTest, EndActionKeepsTheSession) {
  openSession();
  m->sendBeginCast();
  replyModerator(1);
  info.setRtspStatusType(2);
  int blocks = 0;
  m->severChangeEndAction([&] { ++blocks; });
  log.clear();
  m->sendEndAction();
  // BYE goes out before the channels stop, and "session.stop" is absent because the connection
  // stays open for the next cast.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"send BYE", "media.stop", "control.stop", "live.stop"}));
  EXPECT_EQ(info.rtspStatusType(), 1);
  EXPECT_EQ(info.severControltype(), 0);
  EXPECT_EQ(info.controltype(), 0);
  EXPECT_EQ(info.controlstatus(), 1);
  // The end block tells a screen about an end it did not ask for, so this side's own sendEndAction
  // does not run it.
  EXPECT_EQ(blocks, 0);

  // After a disconnect nothing goes out and the status stays 0.
  m->sendDisConnectRTSP();
  log.clear();
  m->sendEndAction();
  // The stops are repeated even with the session closed; only the BYE is left out.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"media.stop", "control.stop", "live.stop"}));
  EXPECT_EQ(info.rtspStatusType(), 0);
}

TEST_F(SessionManagerTest, DisconnectAndGiveUp) {
  openSession();
  info.setRtspStatusType(2);
  std::vector<std::string> order;
  // Each entry carries the number of TEARDOWNs sent so far, which shows on which side of the
  // TEARDOWN the block ran.
  m->severChangeEndAction([&] { order.push_back("end:" + std::to_string(sentCount("TEARDOWN"))); });
  m->severChangeDisConnectRTSP([&] { order.push_back("disconnect:" + std::to_string(sentCount("TEARDOWN"))); });
  log.clear();
  m->sendDisConnectRTSP();
  EXPECT_EQ(log.calls(),
            (std::vector<std::string>{"send TEARDOWN", "session.stop", "media.stop", "control.stop", "live.stop"}));
  EXPECT_EQ(info.rtspStatusType(), 0);
  // A disconnect asked for on this side runs neither block by itself.
  EXPECT_TRUE(order.empty());
  replyOk();  // a TEARDOWN reply, were it read, ends the cast screens
  EXPECT_EQ(order, std::vector<std::string>{"end:1"});

  // The session channel gave up: end, TEARDOWN and stop, then the disconnect block; the connect
  // block hears 1 again through the connect completion.
  openSession();
  info.setRtspStatusType(2);
  order.clear();
  log.clear();
  channel->connected(false);
  center.post("kRTSPConnectState", int64_t{2});
  // One TEARDOWN is left from the first part. So "end:1" ran before the new one went out and
  // "disconnect:2" after it.
  EXPECT_EQ(order, (std::vector<std::string>{"end:1", "disconnect:2"}));
  EXPECT_EQ(log.calls(),
            (std::vector<std::string>{"send TEARDOWN", "session.stop", "media.stop", "control.stop", "live.stop"}));
  EXPECT_EQ(results.back(), 1);
  EXPECT_FALSE(info.code().has_value());

  // The user cancels the reconnection: the same end, screens included; the connect block hears
  // nothing (no error to report for the user's own choice).
  openSession();
  info.setRtspStatusType(2);
  order.clear();
  log.clear();
  const size_t resultsBefore = results.size();
  heartbeat->cancelReconnect();
  // The same order as when the channel gave up, with the count one higher from the TEARDOWN
  // before.
  EXPECT_EQ(order, (std::vector<std::string>{"end:2", "disconnect:3"}));
  EXPECT_EQ(log.calls(),
            (std::vector<std::string>{"send TEARDOWN", "session.stop", "media.stop", "control.stop", "live.stop"}));
  EXPECT_EQ(info.rtspStatusType(), 0);
  EXPECT_EQ(results.size(), resultsBefore);
}

// Each sender must both store its value in info and send exactly one state packet. Pause and
// resume set the status to 4 and 2 directly, whatever it was before; here no session is even open.
TEST_F(SessionManagerTest, StateSendersSetTheirFieldAndSendAPacket) {
  struct Case {
    const char* name;
    std::function<void()> op;
    std::function<bool()> check;
  };
  const std::vector<Case> cases{
      {"pause", [&] { m->sendPauseCast(); }, [&] { return info.rtspStatusType() == 4; }},
      {"resume", [&] { m->sendResumeCast(); }, [&] { return info.rtspStatusType() == 2; }},
      {"full screen", [&] { m->sendFullScreenType(true); }, [&] { return info.is_fullScreen(); }},
      {"sound", [&] { m->sendVoiceType(true); }, [&] { return info.is_openVoice(); }},
      {"aspect ratio", [&] { m->sendAspectRatio(true); }, [&] { return info.is_openAspectRatio(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = rtcp->statePackets();
    c.op();
    EXPECT_TRUE(c.check());
    EXPECT_EQ(rtcp->statePackets(), before + 1);
  }
  test::CaptureSink sink;
  m->sendVoiceType(false);
  EXPECT_TRUE(sink.contains("切换声卡为电脑 sendVoice")) << sink.all();
}

TEST_F(SessionManagerTest, ReverseScreenPortReachesTheManager) {
  // The port is installed globally, so the end of this test has to remove it again or later tests
  // would find it. Installing it must not keep the manager alive, since the last part relies on
  // m.reset() being enough to end it.
  installReverseSessionPort(m);
  auto port = reverse::reverseSessionPort();
  openSession(false);
  info.setRtspStatusType(3);
  int ended = 0;
  port->severChangeEndAction([&] { ++ended; });
  std::vector<Bytes> chunks;
  port->onGetBeginReverse([&](const Bytes& b) { chunks.push_back(b); });
  m->sendBeginReverse([](bool) {});
  channel->reply(replies::describe(cseqOf(channel->last()), 1280, 720));
  channel->reply(replies::setup(cseqOf(channel->last()), 9100, 38769));
  replyOk();
  test::drainMainQueue();
  live->connected(true);
  live->read(Bytes(5, 5));
  EXPECT_EQ(chunks, std::vector<Bytes>{Bytes(5, 5)});
  port->sendControlMessage(Bytes(8, 4));
  EXPECT_EQ(control->writes().back(), Bytes(8, 4));
  receive(packet(1));
  EXPECT_EQ(ended, 1);
  port->sendEndAction();
  // One BYE comes from ending the reverse cast on the receiver's packet, the other from the port's
  // own call.
  EXPECT_EQ(sentCount("BYE"), 2u);
  // Once the manager is gone the port drops the calls.
  m.reset();
  port->sendControlMessage(Bytes(8, 1));
  // The last write is still the one made before the reset: the call was dropped, neither passed on
  // nor a crash.
  EXPECT_EQ(control->writes().back(), Bytes(8, 4));
  reverse::setReverseSessionPort(nullptr);
}

// ---- with the recording screens ---------------------------------------------------------------

TEST_F(SessionManagerTest, ScreensDriveACastAndAnInvitation) {
  auto home = RecordingHomeScreen::create(*m);
  home->viewDidLoad();
  home->connectSocketIpInput(kIp);
  channel->connected(true);
  channel->reply(replies::options(cseqOf(channel->last()), {}));
  test::drainMainQueue();
  EXPECT_EQ(home->results(), std::vector<int64_t>{0});

  auto screen = RecordingConnectedScreen::create(*m, {1440, 900});
  screen->viewDidLoad();
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  // The moderator first says wait, and the screen shows it; the grant that follows on the same
  // request starts the set-up.
  replyModerator(2);
  test::drainMainQueue();
  EXPECT_TRUE(screen->effects().contains("approvalWait"));
  replyModerator(1);
  test::drainMainQueue();
  EXPECT_TRUE(screen->effects().contains("beginCastReady"));
  // The size given to the screen at creation must arrive in the ANNOUNCE.
  EXPECT_NE(channel->last().find("Width=integer:1440\r\nHeight=integer:900\r\n"), std::string::npos);
  acceptCastSetUp();
  media->connected(true);
  test::drainMainQueue();
  EXPECT_TRUE(screen->effects().contains("push:0"));

  // The receiver ends the cast, then invites: with "castInviteMode" "1" the screen agrees and
  // the cast starts without asking the moderator again.
  receive(packet(1));
  screen->handleCastScreenStopped();
  // Counts requests with sender=0 only, so the agreement that the screen sends next does not
  // disturb the comparison.
  const size_t requests = requestCount();
  const auto t = replies::pushedModeratorControl(kIp, 9, 1, 0);
  center.post("kRTSPConnectState", Bytes(t.begin(), t.end()));
  test::drainMainQueue();
  EXPECT_TRUE(screen->effects().contains("invitationAccepted"));
  EXPECT_EQ(requestCount(), requests);
  EXPECT_EQ(sentCount("ANNOUNCE"), 2u);
  // The agreement goes out immediately before the ANNOUNCE of the second cast, so it is the last
  // request but one.
  EXPECT_NE(channel->sent()[channel->sent().size() - 2].find("sender=1"), std::string::npos);

  // Asking mode: the user lets the invitation time out.
  defaults::Defaults::standard().setString("castInviteMode", "0");
  center.post("kRTSPConnectState", Bytes(t.begin(), t.end()));
  test::drainMainQueue();
  EXPECT_TRUE(screen->invitationShown());
  // While the user is being asked the receiver is told to wait, which is controltype 2 in an
  // answer.
  EXPECT_NE(channel->last().find("controltype=2\r\n\r"), std::string::npos);
  screen->answerInvitation(InvitationOutcome::Timeout);
  EXPECT_NE(channel->last().find("sender=1\r\ncontrolstatus=1\r\ncontroltype=5\r\n\r"), std::string::npos);
  // The pushed invitation had recorded a cast grant, and the timeout takes it back.
  EXPECT_EQ(info.severControltype(), 0);
}

}  // namespace
}  // namespace pivra
