// The whole session dialogue against the scripted receiver on loopback, with the real session,
// RTCP, media, control and live channels under the session manager and the recording screens
// on top. Timers run on the manual clock; the receiver answers in real time. The connect
// results and the lost receiver run on the real home window and connected screen
// (tests/home/home_session_net_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Socket/ControllSocketServeManager/ControllSocketServeManager.h"
#include "Socket/LiveSocketServeManager/LiveSocketServeManager.h"
#include "Socket/RTCPSocketServeManager/RTCPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Screen/vc/pointer/ScreenCastPointer.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "platform/defaults/defaults.h"
#include "platform/x11/pointer/fake_pointer_injector.h"
#include "protocol/TCPProtocolManager.h"
#include "protocol/session/session_fakes.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ReplyLayoutCases.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/RecordingScreens.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::receiver::Answer;
using test::receiver::Bytes;
using test::receiver::Channel;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;
using test::screens::InvitationOutcome;
using test::screens::RecordingConnectedScreen;
using test::screens::RecordingHomeScreen;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  return test::runUntil(pred, timeout);
}

// 1122334455 = 0x42E576F7: the receiver's SSRC, most significant byte first.
const Bytes kGreeting{0x42, 0xE5, 0x76, 0xF7};

// The real stack under the recording screens, against a scripted receiver made with `options`.
class Dialogue : protected test::SessionStack {
 protected:
  explicit Dialogue(test::receiver::ReceiverOptions options = {}) : peer(std::move(options)) {}
  void open() {
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer.setChannelHandler(Channel::Control, controlPeer);
    build(info);
    home = RecordingHomeScreen::create(*m);
    home->viewDidLoad();
    screen = RecordingConnectedScreen::create(*m);
    screen->viewDidLoad();
  }

  void connect() {
    home->connectSocketIpInput(peer.address());
    ASSERT_TRUE(waitFor([&] { return !home->results().empty(); }));
    ASSERT_EQ(home->results(), std::vector<int64_t>{0});
  }
  bool effect(const std::string& e) {
    return waitFor([&] { return screen->effects().contains(e); });
  }
  std::vector<std::string> sessionMethods() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) if (r.method != "ACTIVE") out.push_back(r.method);
    return out;
  }
  // Waiting must keep the main queue running (state packets and channel connects go through it).
  bool closed(Channel c, int connection) const {
    for (const auto& e : peer.events(c)) {
      if (e.connection == connection && e.kind != test::receiver::ConnectionEvent::Accepted) return true;
    }
    return false;
  }
  // The receiver's own state packet on the RTCP channel.
  bool pushState(uint8_t status, uint8_t replyRequest = 0) {
    Bytes p{kGreeting[0], kGreeting[1], kGreeting[2], kGreeting[3], replyRequest, status, 0, 0, 0, 0, 0, 0, 0, 0};
    return peer.push(Channel::Rtcp, p);
  }

  test::ScratchConfig config;
  test::ManualClockScope clock;  // before any timer is made
  NetServiceInfo info;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::shared_ptr<FramedChannelHandler> controlPeer = FramedChannelHandler::control();
  std::shared_ptr<RecordingHomeScreen> home;
  std::shared_ptr<RecordingConnectedScreen> screen;
};

class SessionDialogueTest : public ::testing::Test, protected Dialogue {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { EXPECT_TRUE(stop()); }
};

TEST_F(SessionDialogueTest, CastWithModeratorThenReceiverEndsIt) {
  std::vector<std::pair<int64_t, int64_t>> lines;
  std::mutex lm;
  m->severChangeCastLine([&](int64_t n, int64_t old) {
    std::lock_guard g(lm);
    lines.emplace_back(n, old);
  });
  peer.updateState([](auto& s) { s.tvcount = 3; });
  connect();
  // Heartbeat at once; RTCP greeted, then a state packet with status 1.
  ASSERT_TRUE(waitFor([&] { return peer.requests("ACTIVE").size() >= 1; }));
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); }));
  EXPECT_EQ(rtcpPeer->greeting(1), kGreeting);
  EXPECT_EQ(rtcpPeer->frames(1)[0][5], 1);
  EXPECT_TRUE(info.connectedIPContains(peer.address()));
  ASSERT_TRUE(waitFor([&] { return info.castLines() == 3; }));
  {
    std::lock_guard g(lm);
    EXPECT_EQ(lines, (std::vector<std::pair<int64_t, int64_t>>{{3, 1}}));
  }

  // The moderator first says wait, then grants.
  peer.answerNext("MODERATOR_CONTROL", Answer::waitThenGrant(100ms));
  info.setIs_openVoice(true);
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("approvalWait"));
  ASSERT_TRUE(effect("push:0"));
  const auto mc = peer.requests("MODERATOR_CONTROL");
  ASSERT_EQ(mc.size(), 1u);
  EXPECT_EQ(mc[0].header("sender"), std::optional<std::string>("0"));
  EXPECT_EQ(mc[0].header("controltype"), std::optional<std::string>("1"));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY"}));
  EXPECT_EQ(info.rtspStatusType(), 2);
  // The application is ready once its connect came up; the receiver records it when its accept
  // returns, which may be later.
  EXPECT_TRUE(peer.waitForConnections(Channel::Media, 1));
  // Control greeted; the sound setting went out as a state packet with status 2, sound 1.
  ASSERT_TRUE(waitFor([&] { return controlPeer->greeting(1) == kGreeting; }));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& f : rtcpPeer->frames(1)) if (f[5] == 2 && f[8] == 1) return true;
    return false;
  }));

  // A pointer message from the receiver reaches the control block.
  std::atomic<int> events{0};
  m->severChangeControl([&](const Bytes& b) { if (b.size() == 8) ++events; });
  ASSERT_TRUE(peer.push(Channel::Control, Bytes{1, 0, 0, 10, 0, 20, 0, 1}));
  ASSERT_TRUE(waitFor([&] { return events.load() == 1; }));

  // The receiver ends the cast (with a reply request): echo, BYE, media and control closed.
  std::atomic<int> ended{0};
  m->severChangeEndAction([&] { ++ended; });
  ASSERT_TRUE(pushState(1, 1));
  ASSERT_TRUE(waitFor([&] { return peer.requests("BYE").size() >= 1; }));
  ASSERT_TRUE(waitFor([&] { return ended.load() == 1; }));
  EXPECT_EQ(info.rtspStatusType(), 1);
  EXPECT_EQ(info.severControltype(), 0);
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Media, 1); }));
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Control, 1); }));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& f : rtcpPeer->frames(1)) if (f[4] == 0 && f[5] == 1) return true;
    return false;
  }));

  // The user disconnects: TEARDOWN, then the session channel closes.
  screen->clickDisconnect();
  EXPECT_TRUE(waitFor([&] { return peer.requests("TEARDOWN").size() >= 1; }));
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Session, 1); }));
  EXPECT_EQ(info.rtspStatusType(), 0);
  EXPECT_FALSE(info.connectedIPContains(peer.address()));
}

TEST_F(SessionDialogueTest, TheReceiverClosesTheSessionAndTheNextCastConnectsItsChannelsAfresh) {
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  connect();
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); }));
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("push:0"));
  ASSERT_TRUE(peer.waitForConnections(Channel::Media, 1));
  ASSERT_TRUE(waitFor([&] { return controlPeer->greeting(1) == kGreeting; }));

  // The receiver closes the session: its cast's channels close with it.
  ASSERT_TRUE(pushState(0));
  ASSERT_TRUE(effect("disconnectLayout"));
  EXPECT_EQ(info.rtspStatusType(), 0);
  EXPECT_TRUE(waitFor([&] { return peer.requests("TEARDOWN").size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Session, 1); }));
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Media, 1); }));
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Control, 1); }));
  screen->handleCastScreenStopped();  // what the casting screen's tear-down does

  // The user connects and casts again: new media and control connections, greeted again, and
  // the casting screen comes.
  home->connectSocketIpInput(peer.address());
  ASSERT_TRUE(waitFor([&] { return home->results().size() == 2; }));
  EXPECT_EQ(home->results(), (std::vector<int64_t>{0, 0}));
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  EXPECT_TRUE(waitFor([&] { return screen->effects().count("push:0") == 2; }));
  EXPECT_TRUE(peer.waitForConnections(Channel::Media, 2));
  EXPECT_TRUE(waitFor([&] { return controlPeer->greeting(2) == kGreeting; }));
  EXPECT_EQ(info.rtspStatusType(), 2);
}

TEST_F(SessionDialogueTest, ALateEchoOfAnEarlierStatePacketIsAnAnswerNotTheReceiversEnd) {
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  connect();
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); }));
  const Bytes connected = rtcpPeer->frames(1)[0];
  ASSERT_EQ(connected[4], 1);  // asks for a reply
  ASSERT_EQ(connected[5], 1);
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("push:0"));
  Bytes casting;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& f : rtcpPeer->frames(1)) if (f[5] == 2) casting = f;
    return !casting.empty();
  }));
  std::atomic<int> ended{0};
  m->severChangeEndAction([&] { ++ended; });

  // The receiver's echo of the "status 1" packet comes after PLAY moved the status to 2.
  Bytes echo = connected;
  echo[4] = 0;
  ASSERT_TRUE(peer.push(Channel::Rtcp, echo));
  // A packet of the receiver behind it that asks for a reply: once that reply is here, the
  // echo before it has been handled.
  ASSERT_TRUE(peer.push(Channel::Rtcp, casting));
  Bytes answered = casting;
  answered[4] = 0;
  ASSERT_TRUE(waitFor([&] {
    const auto f = rtcpPeer->frames(1);
    return std::find(f.begin(), f.end(), answered) != f.end();
  }));
  EXPECT_EQ(info.rtspStatusType(), 2);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_TRUE(peer.requests("BYE").empty());

  // The same bytes once more answer nothing of ours: the receiver ends the cast.
  ASSERT_TRUE(peer.push(Channel::Rtcp, echo));
  ASSERT_TRUE(waitFor([&] { return peer.requests("BYE").size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return ended.load() == 1; }));
  EXPECT_EQ(info.rtspStatusType(), 1);
}

// What the receiver says reaches the log as one line of plain text each: its name cannot make
// entries that look like the program's own, nor send a terminal its escape sequences, and a long
// reply is cut.
TEST_F(SessionDialogueTest, TheReceiversTextIsOneLineOfTheLogWithItsControlCharactersEscaped) {
  test::CaptureSink capture;
  const std::string fake1 = "2030-01-01 00:00:00.000 [info]  --- RTSP --- 端口连接成功";
  const std::string fake2 = "2030-01-01 00:00:00.001 [warning] made up";
  std::string name = "Living room\n" + fake1 + "\r\n" + fake2 + "\x1b[2J\x07" + std::string(1, '\0') + "end";
  name += std::string(10000, 'W');
  peer.updateState([&](auto& s) { s.deviceName = name; });
  connect();
  ASSERT_TRUE(waitFor([&] { return peer.requests("ACTIVE").size() >= 1; }));

  const auto lines = capture.lines();
  std::string reply;
  for (const auto& l : lines) {
    for (const unsigned char c : l) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "a raw control byte in: " << l.substr(0, 200);
    EXPECT_NE(l.rfind("2030-01-01", 0), 0u) << "an entry of the receiver's: " << l.substr(0, 200);
    if (l.find("Living room") != std::string::npos) reply = l;
  }
  ASSERT_FALSE(reply.empty()) << capture.folded().substr(0, 4000);
  // (Its line ends reach the parsers as CR LF.)
  EXPECT_NE(reply.find("Living room\\r\\n" + fake1 + "\\r\\n" + fake2 + "\\x1b[2J\\x07\\x00end"), std::string::npos) << reply;
  EXPECT_LT(reply.size(), 2200u);
  EXPECT_NE(reply.find(" more bytes)"), std::string::npos) << reply.substr(reply.size() - 100);
}

// A mebibyte of garbage on the RTCP channel (frames of a foreign SSRC) takes a few lines of the
// log, not one a frame.
TEST_F(SessionDialogueTest, AMebibyteOfRtcpGarbageTakesAFewLinesOfTheLog) {
  connect();
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); }));
  test::CaptureSink capture;
  // 16 writes of whole frames.
  constexpr size_t kWrite = 4681 * 14;
  Bytes garbage(16 * kWrite);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t at = 0; at < garbage.size(); at += kWrite) {
    ASSERT_TRUE(peer.push(Channel::Rtcp, Bytes(garbage.begin() + at, garbage.begin() + at + kWrite)));
  }
  // A state packet of the receiver's own behind it, answered: the garbage has been read.
  const Bytes own{kGreeting[0], kGreeting[1], kGreeting[2], kGreeting[3], 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes answered = own;
  answered[4] = 0;
  ASSERT_TRUE(peer.push(Channel::Rtcp, own));
  ASSERT_TRUE(waitFor([&] { return rtcpPeer->hasFrame(1, answered); }));
  const auto lines = capture.lines();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  EXPECT_LE(lines.size(), 100u) << capture.folded().substr(0, 4000);
  EXPECT_LE(bytes, 64u * 1024) << capture.folded().substr(0, 4000);
  EXPECT_EQ(info.rtspStatusType(), 1);
}

// What the screens ask before they take a receiver's start: a cast is under way from its
// ANNOUNCE while no end came, and while it runs; not once it ended, also when it ended during
// its set-up, nor after a set-up that failed.
TEST_F(SessionDialogueTest, ACastIsUnderWayFromItsAnnounceUntilItEnds) {
  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  EXPECT_FALSE(m->castUnderWay());
  peer.answerNext("ANNOUNCE", Answer::success().after(500ms));
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(waitFor([&] { return peer.requests("ANNOUNCE").size() >= 1; }));
  EXPECT_TRUE(m->castUnderWay()) << "ANNOUNCE unanswered";
  ASSERT_TRUE(waitFor([&] { return info.rtspStatusType() == 2; }));
  EXPECT_TRUE(m->castUnderWay()) << "casting";
  m->sendEndAction();
  EXPECT_FALSE(m->castUnderWay());

  test::CaptureSink capture;
  peer.answerNext("ANNOUNCE", Answer::success().after(1s));
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(waitFor([&] { return peer.requests("ANNOUNCE").size() >= 2; }));
  EXPECT_TRUE(m->castUnderWay());
  m->sendEndAction();
  EXPECT_FALSE(m->castUnderWay()) << "ended during its set-up";
  // Its ANNOUNCE's late reply goes no further.
  ASSERT_TRUE(waitFor([&] { return capture.contains("its next step is not taken"); }));
  EXPECT_FALSE(m->castUnderWay());
  EXPECT_EQ(info.rtspStatusType(), 1);

  peer.answerNext("SETUP", Answer::failure());
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("readyToCast:NO"));
  EXPECT_FALSE(m->castUnderWay()) << "its set-up failed";
}

TEST_F(SessionDialogueTest, SetUpFailureReportsNotReady) {
  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  peer.answerNext("SETUP", Answer::failure());
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("readyToCast:NO"));
  EXPECT_EQ(info.rtspStatusType(), 1);
  test::runFor(100ms);
  EXPECT_EQ(peer.connectionCount(Channel::Media), 0);
  EXPECT_EQ(peer.connectionCount(Channel::Control), 0);
  EXPECT_TRUE(peer.requests("PLAY").empty());
}

TEST_F(SessionDialogueTest, ReverseWithoutRemoteControl) {
  connect();
  peer.updateState([](auto& s) { s.moderatorAnswer = 4; });
  std::atomic<size_t> reverseBytes{0};
  m->onGetBeginReverse([&](const Bytes& b) { reverseBytes += b.size(); });
  screen->clickReverse();
  ASSERT_TRUE(effect("openReverseWindow"));
  ASSERT_TRUE(waitFor([&] { return peer.requests("PLAY").size() >= 1; }));
  EXPECT_EQ(peer.requests("MODERATOR_CONTROL")[0].header("controltype"), std::optional<std::string>("2"));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "DESCRIBE", "SETUP", "PLAY"}));
  ASSERT_TRUE(waitFor([&] { return info.rtspStatusType() == 3; }));
  EXPECT_EQ(info.disCastWidth(), 1920);
  // Control and live (on PORT_TCP) connect and are greeted.
  ASSERT_TRUE(waitFor([&] { return controlPeer->greeting(1) == kGreeting; }));
  ASSERT_TRUE(waitFor([&] { return peer.bytes(Channel::Media).size() >= 4; }));
  EXPECT_EQ(peer.bytes(Channel::Media), kGreeting);
  ASSERT_TRUE(peer.push(Channel::Media, Bytes(32, 7)));
  ASSERT_TRUE(waitFor([&] { return reverseBytes.load() == 32; }));
  // Answer 4: no input goes back.
  m->sendControlMessage(Bytes{2, 0, 0, 1, 0, 1, 0, 0});
  test::runFor(150ms);
  EXPECT_TRUE(controlPeer->frames(1).empty());
  // With answer 1 it does.
  info.setSeverControltype(1);
  m->sendControlMessage(Bytes{2, 0, 0, 1, 0, 1, 0, 0});
  EXPECT_TRUE(waitFor([&] { return controlPeer->frames(1).size() == 1; }));
  // Ending the reverse cast sends BYE; after a disconnect nothing more goes out.
  m->sendEndAction();
  ASSERT_TRUE(waitFor([&] { return peer.requests("BYE").size() >= 1; }));
  m->sendDisConnectRTSP();
  ASSERT_TRUE(waitFor([&] { return peer.requests("TEARDOWN").size() >= 1; }));
  m->sendEndAction();
  test::runFor(150ms);
  EXPECT_EQ(peer.requests("BYE").size(), 1u);
  EXPECT_EQ(info.rtspStatusType(), 0);
}

TEST_F(SessionDialogueTest, ReceiverStartsReverseWithoutAsking) {
  connect();
  ASSERT_TRUE(waitFor([&] { return peer.connectionCount(Channel::Rtcp) >= 1; }));
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); }));
  ASSERT_TRUE(pushState(3));
  ASSERT_TRUE(waitFor([&] { return peer.requests("PLAY").size() >= 1; }));
  EXPECT_TRUE(peer.requests("MODERATOR_CONTROL").empty());
  EXPECT_TRUE(effect("toReverse"));
  EXPECT_TRUE(effect("openReverseWindow"));
}

TEST_F(SessionDialogueTest, FilePushPermission) {
  connect();
  peer.updateState([](auto& s) { s.moderatorAnswer = 1; });
  screen->clickFilePush();
  ASSERT_TRUE(waitFor([&] { return screen->effects().contains("filePushReady:1"); }));
  EXPECT_TRUE(screen->effects().contains("filePushContinue"));
  EXPECT_EQ(peer.requests("MODERATOR_CONTROL")[0].header("controltype"), std::optional<std::string>("5"));
}

TEST_F(SessionDialogueTest, Invitations) {
  connect();
  // Asking mode: "wait" goes out, the user refuses.
  defaults::Defaults::standard().setString("castInviteMode", "0");
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(effect("invitationShown"));
  ASSERT_TRUE(waitFor([&] { return peer.requests("MODERATOR_CONTROL").size() >= 1; }));
  auto answers = peer.requests("MODERATOR_CONTROL");
  EXPECT_EQ(answers[0].header("sender"), std::optional<std::string>("1"));
  EXPECT_EQ(answers[0].header("controltype"), std::optional<std::string>("2"));
  screen->answerInvitation(InvitationOutcome::Refuse);
  ASSERT_TRUE(waitFor([&] { return peer.requests("MODERATOR_CONTROL").size() >= 2; }));
  EXPECT_EQ(peer.requests("MODERATOR_CONTROL")[1].header("controltype"), std::optional<std::string>("6"));
  // The receiver withdraws: the overlay closes and no grant is left behind.
  ASSERT_TRUE(peer.pushModeratorControl(1, 1));
  ASSERT_TRUE(effect("invitationHidden"));
  EXPECT_EQ(info.severControltype(), 0);

  // Accepting mode: agree, then the cast starts with no request of ours.
  defaults::Defaults::standard().setString("castInviteMode", "1");
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return peer.requests("PLAY").size() >= 1; }));
  answers = peer.requests("MODERATOR_CONTROL");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].header("sender"), std::optional<std::string>("1"));
  EXPECT_EQ(answers[2].header("controltype"), std::optional<std::string>("1"));
  EXPECT_TRUE(effect("push:0"));
}

TEST_F(SessionDialogueTest, AReceiverWhoseSsrcIs2To31OrMorePausesResumesAndEndsWrittenEitherWay) {
  peer.updateState([](auto& s) {
    s.ssrc = "3000000000";
    s.moderatorControl = false;
  });
  connect();
  // The greeting clamps; the receiver may write its SSRC clamped too, or as its own 32 bits.
  const Bytes clamped{0x7F, 0xFF, 0xFF, 0xFF}, own{0xB2, 0xD0, 0x5E, 0x00}, other{0x00, 0x00, 0x00, 0x01};
  ASSERT_TRUE(waitFor([&] { return rtcpPeer->greeting(1) == clamped; }));
  std::atomic<int> paused{0}, resumed{0}, ended{0};
  m->severChangePauseCast([&] { ++paused; });
  m->severChangeResumeCast([&] { ++resumed; });
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("push:0"));
  m->severChangeEndAction([&] { ++ended; });
  auto state = [&](const Bytes& ssrc, uint8_t status) {
    return peer.push(Channel::Rtcp, Bytes{ssrc[0], ssrc[1], ssrc[2], ssrc[3], 0, status, 0, 0, 0, 0, 0, 0, 0, 0});
  };

  ASSERT_TRUE(state(clamped, SessionStatusPaused));
  ASSERT_TRUE(waitFor([&] { return paused.load() == 1; })) << "the clamped SSRC was ignored";
  ASSERT_TRUE(state(own, SessionStatusCasting));
  ASSERT_TRUE(waitFor([&] { return resumed.load() == 1; })) << "the SSRC's own 32 bits were ignored";
  EXPECT_EQ(info.rtspStatusType(), SessionStatusCasting);
  // Another session's end changes nothing: the pause behind it still finds the cast running.
  ASSERT_TRUE(state(other, SessionStatusConnected));
  ASSERT_TRUE(state(own, SessionStatusPaused));
  ASSERT_TRUE(waitFor([&] { return paused.load() == 2; }));
  EXPECT_TRUE(peer.requests("BYE").empty());
  ASSERT_TRUE(state(own, SessionStatusConnected));
  ASSERT_TRUE(waitFor([&] { return ended.load() == 1; }));
  EXPECT_TRUE(waitFor([&] { return peer.requests("BYE").size() == 1; }));
  EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
}

// ---- side channels: frames however TCP cuts the receiver's writes ---------------------------

// The receiver's stream as TCP may hand it over: the bytes `from` to `to` of it.
Bytes part(const Bytes& b, size_t from, size_t to = SIZE_MAX) {
  to = std::min(to, b.size());
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `stream` written on the channel in writes of the given sizes, in turn.
bool writeInPieces(ReceiverPeer& peer, Channel c, const Bytes& stream, const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = sizes[i % sizes.size()];
    if (!peer.push(c, part(stream, at, at + n))) return false;
    at += n;
  }
  return true;
}

// A read may end inside a state packet and the next begin there; one read may hold the end of
// one packet and the start of the next. Each packet the receiver wrote is acted on whole and in
// order; a flood in writes of any size ends in the state its last packet says.
TEST_F(SessionDialogueTest, StatePacketsCutAnywhereByTheReadsAreActedOnWholeAndInOrder) {
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  connect();
  test::session::CallLog acts;
  m->severChangePauseCast([&] { acts.add("pause"); });
  m->severChangeResumeCast([&] { acts.add("resume"); });
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("push:0"));
  m->severChangeEndAction([&] { acts.add("end"); });
  test::CaptureSink capture;
  // Every packet the session manager gets must be one the receiver wrote.
  std::atomic<int> foreign{0};
  const auto token = notify::NotificationCenter::defaultCenter().addObserver(kRTCPInformation, [&](const notify::Notification& n) {
    const auto* b = std::any_cast<Bytes>(&n.object);
    if (!b || b->size() != 14 || !std::equal(kGreeting.begin(), kGreeting.end(), b->begin()) || (*b)[12] != 0x5A) ++foreign;
  });
  const auto state = [](uint8_t status, uint8_t ask = 0) {
    return Bytes{kGreeting[0], kGreeting[1], kGreeting[2], kGreeting[3], ask, status, 0, 0, 0, 0, 0, 0, 0x5A, 0};
  };
  const Bytes pause = state(SessionStatusPaused), resume = state(SessionStatusCasting);
  const auto actedOn = [&](size_t count, const char* last) {
    return waitFor([&] {
      const auto a = acts.calls();
      return a.size() == count && a.back() == last;
    });
  };

  // Cut at byte k of each packet, the next packet's first k bytes in the same write.
  for (size_t k = 1; k < 14; ++k) {
    SCOPED_TRACE("cut at byte " + std::to_string(k));
    const size_t before = acts.calls().size();
    ASSERT_TRUE(peer.push(Channel::Rtcp, part(pause, 0, k)));
    ASSERT_TRUE(peer.push(Channel::Rtcp, joined({part(pause, k), part(resume, 0, k)})));
    ASSERT_TRUE(actedOn(before + 1, "pause")) << "the pause was not taken whole";
    ASSERT_TRUE(peer.push(Channel::Rtcp, part(resume, k)));
    ASSERT_TRUE(actedOn(before + 2, "resume")) << "the resume was not taken whole";
  }
  // One byte at a time.
  for (const Bytes* p : {&pause, &resume}) {
    const size_t before = acts.calls().size();
    for (uint8_t b : *p) ASSERT_TRUE(peer.push(Channel::Rtcp, Bytes{b}));
    ASSERT_TRUE(actedOn(before + 1, p == &pause ? "pause" : "resume")) << "a packet written byte by byte was lost";
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 14; ++i) expected.insert(expected.end(), {"pause", "resume"});
  EXPECT_EQ(acts.calls(), expected);
  EXPECT_EQ(info.rtspStatusType(), SessionStatusCasting);

  // A flood of pause and resume in writes that are no multiple of 14 bytes; the last packet
  // pauses and asks for a reply, whose echo says the flood was taken in.
  Bytes flood;
  for (int i = 0; i < 30'000; ++i) {
    const Bytes& p = i % 2 ? resume : pause;
    flood.insert(flood.end(), p.begin(), p.end());
  }
  const Bytes last = state(SessionStatusPaused, 1);
  flood.insert(flood.end(), last.begin(), last.end());
  ASSERT_TRUE(writeInPieces(peer, Channel::Rtcp, flood, {65'537, 1, 4'093, 13, 27, 100'003, 15}));
  Bytes echo = last;
  echo[4] = 0;
  ASSERT_TRUE(waitFor([&] { return rtcpPeer->hasFrame(1, echo); })) << "the flood's last packet was not taken";
  EXPECT_EQ(foreign.load(), 0) << "packets read at the wrong place";
  EXPECT_EQ(acts.calls().back(), "pause");
  EXPECT_EQ(info.rtspStatusType(), SessionStatusPaused);
  EXPECT_FALSE(capture.contains("RTCP state packet for SSRC")) << capture.folded().substr(0, 2000);
  EXPECT_TRUE(peer.requests("BYE").empty());

  // The receiver ends the cast, byte by byte.
  for (uint8_t b : state(SessionStatusConnected)) ASSERT_TRUE(peer.push(Channel::Rtcp, Bytes{b}));
  ASSERT_TRUE(waitFor([&] { return peer.requests("BYE").size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return acts.calls().back() == "end"; }));
  EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
  EXPECT_EQ(foreign.load(), 0);
}

// The receiver's pointer messages, cut by the reads anywhere: each one is injected whole, at
// its own place, in order, and nothing is made up from the bytes of two.
TEST_F(SessionDialogueTest, PointerMessagesCutAnywhereByTheReadsAreInjectedWholeAndInOrder) {
  using Action = x11::FakePointerInjector::Action;
  using Event = x11::FakePointerInjector::Event;
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  connect();
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("push:0"));
  ASSERT_TRUE(waitFor([&] { return controlPeer->greeting(1) == kGreeting; }));
  // The casting screen's pointer on a 1920 x 1080 desktop, with a recording injector.
  auto injector = std::make_shared<x11::FakePointerInjector>();
  ScreenCastPointer::Dependencies d;
  d.injector = injector;
  d.displayBounds = [](uint32_t) { return CastRect{0, 0, 1920, 1080}; };
  d.sessionStatus = [&] { return info.rtspStatusType(); };
  auto pointer = std::make_shared<ScreenCastPointer>(d);
  pointer->source()->setScreens({std::make_shared<ScreenModel>(ScreenModel{"Built-in", 1})});
  m->severChangeControl([weak = std::weak_ptr<ScreenCastPointer>(pointer)](const Bytes& message) {
    if (auto p = weak.lock()) p->handlingControlEvents(message);
  });

  // One event of kind 0 (down), 1 (up) or 2 (drag); x's low byte is the kind byte.
  const auto message = [](uint8_t kind, uint8_t xHigh, uint16_t y) {
    return Bytes{0, 1, 0, kind, xHigh, uint8_t(y & 0xFF), uint8_t(y >> 8), 0};
  };
  const auto eventOf = [](const Bytes& m) {
    const double x = m[3] | m[4] << 8, y = m[5] | m[6] << 8;
    const x11::RootPoint p{int32_t(std::floor(x * 1920 / 65535)), int32_t(std::floor(y * 1080 / 65535))};
    return Event{m[3] == 0 ? Action::Press : m[3] == 1 ? Action::Release : Action::Move, p};
  };
  std::vector<Event> expected;
  const auto injected = [&](size_t count) {
    return waitFor([&] {
      pointer->waitUntilIdle();
      return injector->events().size() >= count;
    });
  };

  // A press, a drag and a release, each cut at byte k with the next one's first k bytes in the
  // same write; then the same written a byte at a time.
  for (size_t k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k < 8 ? "cut at byte " + std::to_string(k) : std::string("byte by byte"));
    const uint16_t y = uint16_t(0x1000 * k);
    const Bytes down = message(0, uint8_t(0x10 * k), y), drag = message(2, uint8_t(0x10 * k + 8), y + 0x800),
                up = message(1, uint8_t(0x10 * k + 8), y + 0x800);
    if (k < 8) {
      ASSERT_TRUE(peer.push(Channel::Control, part(down, 0, k)));
      ASSERT_TRUE(peer.push(Channel::Control, joined({part(down, k), part(drag, 0, k)})));
      expected.push_back(eventOf(down));
      ASSERT_TRUE(injected(expected.size())) << "the press was not taken whole";
      ASSERT_TRUE(peer.push(Channel::Control, joined({part(drag, k), part(up, 0, k)})));
      expected.push_back(eventOf(drag));
      ASSERT_TRUE(injected(expected.size())) << "the drag was not taken whole";
      ASSERT_TRUE(peer.push(Channel::Control, part(up, k)));
    } else {
      for (const Bytes* m : {&down, &drag}) {
        for (uint8_t b : *m) ASSERT_TRUE(peer.push(Channel::Control, Bytes{b}));
        expected.push_back(eventOf(*m));
        ASSERT_TRUE(injected(expected.size()));
      }
      for (uint8_t b : up) ASSERT_TRUE(peer.push(Channel::Control, Bytes{b}));
    }
    expected.push_back(eventOf(up));
    ASSERT_TRUE(injected(expected.size())) << "the release was not taken whole";
    ASSERT_EQ(injector->events(), expected);
  }

  // A drag of 20,000 moves between a press and a release, written in pieces that are no
  // multiple of 8 bytes. The y of every move has a zero low byte: read 2 or 5 bytes off, a move
  // would be a press.
  injector->clear();
  const Bytes down = message(0, 0x30, 0x3000), up = message(1, 0x7F, 0x7F00);
  Bytes flood = down;
  std::set<std::pair<int32_t, int32_t>> moves;
  for (int i = 0; i < 20'000; ++i) {
    const Bytes drag = message(2, uint8_t(0x30 + i % 80), uint16_t(0x3000 + (i % 79) * 0x100));
    flood.insert(flood.end(), drag.begin(), drag.end());
    const auto p = eventOf(drag).point;
    moves.emplace(p.x, p.y);
  }
  flood.insert(flood.end(), up.begin(), up.end());
  ASSERT_TRUE(writeInPieces(peer, Channel::Control, flood, {4'093, 1, 7, 13, 30'001, 2, 65'539}));
  EXPECT_TRUE(waitFor([&] {
    pointer->waitUntilIdle();
    const auto e = injector->events();
    return !e.empty() && e.back() == eventOf(up);
  })) << "the release at the end was not taken";
  std::vector<Event> clicks;
  for (const auto& e : injector->events()) {
    if (e.action != Action::Move) {
      clicks.push_back(e);
    } else {
      EXPECT_TRUE(moves.contains({e.point.x, e.point.y})) << "a move to (" << e.point.x << ", " << e.point.y << ") never written";
    }
  }
  EXPECT_EQ(clicks, (std::vector<Event>{eventOf(down), eventOf(up)})) << "a press or release made up";
  pointer->stop();
}

// ---- replies that never come, refusals --------------------------------------------------------

TEST_F(SessionDialogueTest, ARefusedConnectClosesItsConnection) {
  // The receiver goes on writing after its refusal: nothing of it is read any more.
  const struct {
    const char* name;
    Answer answer;
    int64_t result;
  } cases[] = {
      {"refused", Answer::failure(), 2},
      {"busy", Answer::busy(), 7},
      {"code wanted", Answer::codeWrong(), 8},
  };
  int connection = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Answer a = k.answer;
    for (int i = 0; i < 3; ++i) a.then(Answer::failure().after(100ms));
    peer.answerNext("OPTIONS", a);
    const size_t before = home->results().size();
    home->connectSocketIpInput(peer.address());
    ++connection;
    ASSERT_TRUE(waitFor([&] { return home->results().size() == before + 1; }));
    EXPECT_EQ(home->results().back(), k.result);
    ASSERT_TRUE(waitFor([&] { return closed(Channel::Session, connection); })) << "the refused connection stays open";
    bool byApp = false;
    for (const auto& e : peer.events(Channel::Session)) {
      byApp |= e.connection == connection && e.kind == test::receiver::ConnectionEvent::ClosedByApp;
    }
    EXPECT_TRUE(byApp);
  }
  test::runFor(500ms);
  EXPECT_EQ(home->results(), (std::vector<int64_t>{2, 7, 8}));
  EXPECT_EQ(peer.connectionCount(Channel::Rtcp), 0);
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
}

TEST_F(SessionDialogueTest, AReceiverThatNeverAnswersOptionsFailsTheConnectWithinTheTimeOut) {
  peer.answerNext("OPTIONS", Answer::silence());
  home->connectSocketIpInput(peer.address());
  ASSERT_TRUE(waitFor([&] { return peer.requests("OPTIONS").size() == 1; }));
  clock.advance(9s);
  test::runFor(100ms);
  EXPECT_TRUE(home->results().empty()) << "failed before the time-out";
  clock.advance(1s);
  ASSERT_TRUE(waitFor([&] { return !home->results().empty(); })) << "no result at the time-out";
  EXPECT_EQ(home->results(), std::vector<int64_t>{2});
  EXPECT_TRUE(waitFor([&] { return closed(Channel::Session, 1); }));
  EXPECT_EQ(peer.connectionCount(Channel::Rtcp), 0);
  EXPECT_TRUE(peer.requests("ACTIVE").empty());
}

TEST_F(SessionDialogueTest, UnansweredSetUpRequestsFailAsARefusalWouldWithinTheTimeOut) {
  connect();
  std::atomic<int> reverseFailed{0}, permissionFailed{0};
  m->onGetReverseSetupFailed([&] { ++reverseFailed; });
  // Virtual time moves in heartbeat steps, each ACTIVE answered before the next: the session
  // itself stays alive however long a request waits.
  auto advance = [&](std::chrono::seconds d) {
    for (auto done = 0s; done < d; done += 5s) {
      clock.advance(std::min<std::chrono::seconds>(5s, d - done));
      ASSERT_TRUE(waitFor([&] { return rtsp->activityCount() <= 0; }));
    }
  };
  const struct {
    const char* name;
    const char* silent;  // the request the receiver never answers
    std::function<void()> start;
    std::function<bool()> failed;
  } cases[] = {
      {"the cast's PLAY", "PLAY",
       [&] { screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop); },
       [&] { return screen->effects().contains("readyToCast:NO"); }},
      {"reverse casting's DESCRIBE", "DESCRIBE", [&] { screen->clickReverse(); },
       [&] { return reverseFailed.load() == 1; }},
      {"a file push's permission", "MODERATOR_CONTROL",
       [&] {
         screen->clickFilePush();
         m->severChangeModeratorControlFailed([&] { ++permissionFailed; });
       },
       [&] { return permissionFailed.load() == 1; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer.answerNext(k.silent, Answer::silence());
    const size_t before = peer.requests(k.silent).size();
    k.start();
    ASSERT_TRUE(waitFor([&] { return peer.requests(k.silent).size() == before + 1; }));
    advance(9s);
    test::runFor(100ms);
    EXPECT_FALSE(k.failed()) << "failed before the time-out";
    clock.advance(1s);
    EXPECT_TRUE(waitFor(k.failed)) << "no failure at the time-out";
    EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
  }
  EXPECT_EQ(peer.connectionCount(Channel::Media), 0);
  EXPECT_EQ(rtsp->pendingRequestCount(), 0u) << "a request that timed out is kept";

  // The moderator's decision after "wait" is the user's to wait for, under its own overlay.
  peer.answerNext("MODERATOR_CONTROL", Answer::text([](const auto& r, const auto&, const auto&) {
    return test::receiver::replies::moderatorControl(r.cseq, ModeratorControlAnswerWait, 0);
  }));
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  m->severChangeModeratorControlFailed([&] { ++permissionFailed; });
  ASSERT_TRUE(effect("approvalWait"));
  advance(30s);
  test::runFor(100ms);
  EXPECT_EQ(permissionFailed.load(), 1);
  EXPECT_EQ(screen->effects().count("readyToCast:NO"), 1u);
  EXPECT_EQ(peer.connectionCount(Channel::Session), 1);
}

// ---- whole messages ------------------------------------------------------------------------------

// How the receiver's replies reach the application: glued to a heartbeat reply in one read,
// over two reads, or a byte at a time.
enum class Delivery { GluedToHeartbeat, SplitOverReads, ByteAtATime };
enum class Stage { Connect, Cast, Reverse };  // the set-up whose replies are delivered so
struct DeliveryCase {
  Delivery delivery;
  Stage stage;
};

test::receiver::ReceiverOptions ephemeralMediaPort() {
  // A media port other than the default, so a SETUP reply whose port was lost shows.
  test::receiver::ReceiverOptions o;
  o.mediaPort = 0;
  return o;
}

class WholeMessagesTest : public ::testing::TestWithParam<DeliveryCase>, protected Dialogue {
 protected:
  WholeMessagesTest() : Dialogue(ephemeralMediaPort()) {}
  void SetUp() override {
    peer.updateState([](auto& s) {
      s.ssrc = "424242";
      s.deviceName = "Whole Receiver";
      s.moderatorControl = false;
      s.tvcount = 3;
      s.showCount = 3;
      s.describeWidth = 1280;
    });
    open();
  }
  void TearDown() override { EXPECT_TRUE(stop()); }

  // The success reply, delivered as the case says.
  Answer delivered() {
    Answer a = Answer::success();
    switch (GetParam().delivery) {
      case Delivery::GluedToHeartbeat:
        // The receiver answered an ACTIVE at the same moment and TCP joined the two writes.
        a.glued(Answer::text([this](const auto&, const auto& s, const auto&) {
          const auto active = peer.requests("ACTIVE");
          return test::receiver::replies::heartbeat(active.empty() ? 0 : active.back().cseq, s.tvcount, s.showCount);
        }));
        break;
      case Delivery::SplitOverReads:
        a.inPieces(2, 25ms);
        break;
      case Delivery::ByteAtATime:
        a.inPieces(SIZE_MAX, 2ms);
        break;
    }
    return a;
  }
};

TEST_P(WholeMessagesTest, EachSetUpReadsItsRepliesWhole) {
  const auto stage = GetParam().stage;
  if (stage == Stage::Connect) peer.answerNext("OPTIONS", delivered());
  home->connectSocketIpInput(peer.address());
  ASSERT_TRUE(waitFor([&] { return !home->results().empty(); }));
  ASSERT_EQ(home->results(), std::vector<int64_t>{0});
  // 424242 = 0x00067932: the reply's SSRC greets the RTCP channel.
  ASSERT_TRUE(waitFor([&] { return rtcpPeer->greeting(1).size() == 4; }));
  EXPECT_EQ(rtcpPeer->greeting(1), (Bytes{0x00, 0x06, 0x79, 0x32}));
  EXPECT_EQ(info.deviceName().value_or(""), "Whole Receiver");
  EXPECT_FALSE(info.MODERATOR_CONTROL_able());

  const uint16_t mediaPort = peer.port(Channel::Media);
  if (stage == Stage::Cast) {
    for (const char* method : {"ANNOUNCE", "SETUP", "PLAY"}) peer.answerNext(method, delivered());
    screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
    ASSERT_TRUE(effect("push:0")) << "the cast never started";
    EXPECT_FALSE(screen->effects().contains("readyToCast:NO"));
    EXPECT_EQ(info.rtspStatusType(), SessionStatusCasting);
    EXPECT_EQ(info.castLines(), 3);
    EXPECT_EQ(info.PORT_TCP(), mediaPort);
    EXPECT_TRUE(peer.waitForConnections(Channel::Media, 1));
  } else if (stage == Stage::Reverse) {
    for (const char* method : {"DESCRIBE", "SETUP", "PLAY"}) peer.answerNext(method, delivered());
    screen->clickReverse();
    ASSERT_TRUE(waitFor([&] { return info.rtspStatusType() == SessionStatusReverse; })) << "reverse casting never started";
    EXPECT_EQ(info.disCastWidth(), 1280);
    EXPECT_EQ(info.PORT_TCP(), mediaPort);
    // The live channel (on the SETUP reply's port) is greeted.
    EXPECT_TRUE(waitFor([&] { return peer.bytes(Channel::Media).size() >= 4; }));
  }
  EXPECT_EQ(peer.requests("OPTIONS").size(), 1u);
}

std::string deliveryCaseName(const ::testing::TestParamInfo<DeliveryCase>& info) {
  static const char* const deliveries[] = {"Glued", "Split", "ByteByByte"};
  static const char* const stages[] = {"Connect", "Cast", "Reverse"};
  return std::string(deliveries[static_cast<int>(info.param.delivery)]) + stages[static_cast<int>(info.param.stage)];
}

INSTANTIATE_TEST_SUITE_P(
    EveryDelivery, WholeMessagesTest,
    ::testing::Values(DeliveryCase{Delivery::GluedToHeartbeat, Stage::Connect}, DeliveryCase{Delivery::GluedToHeartbeat, Stage::Cast},
                      DeliveryCase{Delivery::GluedToHeartbeat, Stage::Reverse}, DeliveryCase{Delivery::SplitOverReads, Stage::Connect},
                      DeliveryCase{Delivery::SplitOverReads, Stage::Cast}, DeliveryCase{Delivery::SplitOverReads, Stage::Reverse},
                      DeliveryCase{Delivery::ByteAtATime, Stage::Connect}, DeliveryCase{Delivery::ByteAtATime, Stage::Cast},
                      DeliveryCase{Delivery::ByteAtATime, Stage::Reverse}),
    deliveryCaseName);

// Every layout a receiver may give its replies, through the real channel and the session
// manager: the session opens, the name and the moderator the replies give are stored, the
// moderator is asked and its grant counts whatever number it carries, and the cast starts.
class ReplyLayoutTest : public ::testing::TestWithParam<test::receiver::ReplyLayout>, protected Dialogue {
 protected:
  void SetUp() override {
    peer.updateState([](auto& s) {
      s.layout = GetParam();
      s.deviceName = "Salle 会議室 🎬";
      s.moderatorControl = true;
    });
    open();
  }
  void TearDown() override { EXPECT_TRUE(stop()); }
};

TEST_P(ReplyLayoutTest, TheSessionOpensAndCastsWithWhatTheRepliesSay) {
  connect();
  EXPECT_EQ(info.deviceName().value_or(""), "Salle 会議室 🎬");
  EXPECT_TRUE(info.MODERATOR_CONTROL_able());
  ASSERT_TRUE(waitFor([&] { return peer.requests("ACTIVE").size() >= 1; }));

  // The moderator says wait; its grant comes after a heartbeat and carries that one's number.
  peer.answerNext("MODERATOR_CONTROL", Answer::waitThenGrant(1500ms, /*latestCseq=*/true));
  screen->startProjectionScreen(RecordingConnectedScreen::kCastTypeDesktop);
  ASSERT_TRUE(effect("approvalWait"));
  clock.advance(5s);
  ASSERT_TRUE(peer.waitForRequests("ACTIVE", 2));
  EXPECT_FALSE(screen->effects().contains("push:0")) << "the grant came before the heartbeat";
  ASSERT_TRUE(effect("push:0")) << "the cast never started";
  EXPECT_EQ(info.rtspStatusType(), SessionStatusCasting);
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY"}));
  EXPECT_TRUE(peer.waitForConnections(Channel::Media, 1));
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ReplyLayoutTest, ::testing::ValuesIn(test::receiver::everyLayout()),
                         [](const auto& info) { return test::receiver::layoutTestName(info.param); });

}  // namespace
}  // namespace pivra
