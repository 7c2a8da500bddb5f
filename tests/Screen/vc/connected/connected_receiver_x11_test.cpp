// What the receiver starts, with the real home window, connected screen, invitation overlay,
// casting screen and reverse window (Qt offscreen) over the real session manager and channels,
// against the scripted receiver on loopback and the suite's Xvfb: its invitations asked in the
// overlay ("castInviteMode" "0") and accepted, refused or left to time out; its reverse start
// (status 3) showing its H.264 picture in the reverse window while the home window hides; BYE
// when that window closes; its end (status 0) closing the window and the screen; an invitation
// during reverse casting leaving the window open; and the reverse button with the user's
// disconnect, BYE before TEARDOWN. Screenshots of the overlay and the reverse window go to
// artifacts.
#include "Screen/vc/connected/connected_x11_fixture.h"

#include <QTimer>

#include <thread>

#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "Screen/vc/reverse/ui/ReverseScreenViewController.h"
#include "media/video/VideoPlayer.h"
#include "media/video/h264_fixture.h"
#include "protocol/TCPProtocolManagerReversePort.h"
#include "support/capture_sink.h"
#include "support/receiver/ReplyLayoutCases.h"
#include "views/GiveAuthorView.h"
#include "views/core/ViewGeometry.h"

namespace pivra {
namespace {

using namespace connectedx11;
using namespace std::chrono_literals;
using test::receiver::Channel;
using test::receiver::ConnectionContext;

// 1122334455 = 0x42E576F7: the receiver's SSRC, the side channels' greeting.
const Bytes kGreeting{0x42, 0xE5, 0x76, 0xF7};
constexpr int kPictures = 6;
constexpr int kSourceWidth = 640, kSourceHeight = 360;

// PORT_TCP: a connection that greets is the live channel, and gets the receiver's picture; the
// media channel of a cast does not greet and only records.
class LiveOrMediaHandler : public test::receiver::ChannelHandler {
 public:
  LiveOrMediaHandler() {
    auto stream = test::encodeTestStream(kSourceWidth, kSourceHeight, kPictures);
    for (const auto& au : stream.accessUnits) packets_.push_back(test::framePacket(au));
  }
  void onData(ConnectionContext& ctx, const Bytes&) override {
    const Bytes& got = ctx.received();
    if (got.size() < 4 || !std::equal(kGreeting.begin(), kGreeting.end(), got.begin())) return;
    std::lock_guard g(m_);
    if (!served_.insert(ctx.id()).second) return;
    for (const auto& p : packets_) ctx.send(p);
  }

 private:
  std::vector<Bytes> packets_;
  std::mutex m_;
  std::set<int> served_;
};

class ReceiverStartsX11 : public ConnectedCastX11 {
 protected:
  void SetUp() override {
    ConnectedCastX11::SetUp();
    if (IsSkipped()) return;
    peer.setChannelHandler(Channel::Media, std::make_shared<LiveOrMediaHandler>());
    installReverseSessionPort(m);
    views::GiveAuthorView::sharedIntance();
  }
  void TearDown() override {
    if (auto* s = screen()) {
      if (auto* r = s->reverseScreenWindow()) r->close();
    }
    ConnectedCastX11::TearDown();
    reverse::setReverseSessionPort(nullptr);
    views::setInvitationOverlay(nullptr);
  }
  bool invitationShown() { return views::GiveAuthorView::sharedIntance()->isShown(); }
  // This sender's answers to the receiver's moderator (sender=1), their "controltype" values.
  std::vector<std::string> answersSent() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests("MODERATOR_CONTROL"))
      if (r.header("sender") == std::optional<std::string>("1")) out.push_back(r.header("controltype").value_or("?"));
    return out;
  }
  size_t permissionRequests() const {
    size_t n = 0;
    for (const auto& r : peer.requests("MODERATOR_CONTROL")) n += r.header("sender") == std::optional<std::string>("0");
    return n;
  }
  bool answersReach(size_t n) {
    return waitFor([&] { return answersSent().size() >= n; });
  }
  QWidget* reverseWindow() { return screen() ? screen()->reverseScreenWindow() : nullptr; }
  // The receiver starts reverse casting (status 3); true once its picture is shown.
  bool receiverStartsReverse() {
    return pushStatus(3) && waitFor([&] { return reverseWindow() && reverseWindow()->isVisible(); }) &&
           waitFor([&] { return showsTheReceiversLastPicture(); });
  }
  bool showsTheReceiversLastPicture() {
    auto p = VideoPlayer::sharedManager().displayLayer()->currentPicture();
    return p && test::meanDifferenceToSource(p->pixels.data(), p->stride, p->width, p->height, kPictures - 1,
                                             kSourceWidth, kSourceHeight, true) < 6.0;
  }
  void saveWindow(QWidget* w, const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->grab().save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  // The receiver repeats its invitation for 5 s, as fast as its connection writes (one message
  // per read: a new one once the one before has gone out), the main loop running meanwhile;
  // true once all are sent and `then` holds.
  bool invitationFlood(const std::function<bool()>& then) {
    std::atomic<bool> sent{false};
    std::thread flood([&] {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < end) {
        peer.pushModeratorControl(1, 0);
        std::this_thread::sleep_for(test::receiver::ReceiverOptions{}.writeGap);
      }
      sent = true;
    });
    const bool held = waitFor([&] { return sent.load() && then(); }, 60s);
    flood.join();
    return held;
  }
  QString question() const {
    return QString::fromStdString(info.deviceName().value_or("")) + views::LocalizedQString("邀请您投屏") + ":";
  }
};

TEST_F(ReceiverStartsX11, AnInvitationIsAskedAndAcceptedRefusedOrLeftToTimeOut) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "0");
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return invitationShown(); })) << "no invitation overlay";
  ASSERT_TRUE(answersReach(1));
  EXPECT_EQ(answersSent(), std::vector<std::string>{"2"}) << "\"wait\": the user is being asked";
  auto* overlay = views::GiveAuthorView::sharedIntance();
  EXPECT_EQ(overlay->parentWidget(), window) << "over the kept window";
  EXPECT_EQ(overlay->title()->text(), question());
  EXPECT_EQ(info.deviceName(), std::optional<std::string>("Pivra Test Receiver"));
  screenshot("connected_invitation_overlay");
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty());

  // Accepted: agree, then a desktop cast with no permission request, whose media decodes.
  test::click(overlay->agreeBtn());
  EXPECT_FALSE(invitationShown());
  ASSERT_TRUE(answersReach(2));
  EXPECT_EQ(answersSent(), (std::vector<std::string>{"2", "1"}));
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(castScreen()->controller().castType(), CastTypeDesktop);
  EXPECT_EQ(permissionRequests(), 0u) << "the invitation was the permission";
  auto picture = pictures(3);
  ASSERT_TRUE(picture) << "no decodable pictures reached the receiver";
  savePicture(*picture, "received_invited_desktop");
  EXPECT_TRUE(isRed(at(*picture, 0.5, 0.5))) << at(*picture, 0.5, 0.5);
  ASSERT_TRUE(endCast());

  // Refused: 6, no cast.
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return invitationShown(); }));
  ASSERT_TRUE(answersReach(3));
  test::click(overlay->refuseBtn());
  ASSERT_TRUE(answersReach(4));
  EXPECT_EQ(answersSent(), (std::vector<std::string>{"2", "1", "2", "6"}));
  EXPECT_EQ(info.severControltype(), 0) << "the grant is forgotten";

  // Withdrawn while asked: the overlay goes and nothing is sent.
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return invitationShown(); }));
  ASSERT_TRUE(answersReach(5));
  ASSERT_TRUE(peer.pushModeratorControl(1, 1));
  ASSERT_TRUE(waitFor([&] { return !invitationShown(); }));

  // Left alone: 5 after 10 s.
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return invitationShown(); }));
  ASSERT_TRUE(answersReach(6));
  test::runFor(8s);
  EXPECT_TRUE(invitationShown());
  ASSERT_TRUE(waitFor([&] { return !invitationShown(); }, 20s));
  ASSERT_TRUE(answersReach(7));
  EXPECT_EQ(answersSent(), (std::vector<std::string>{"2", "1", "2", "6", "2", "2", "5"}));
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u) << "only the accepted invitation cast";
}

// In every layout the receiver may give its replies: its name shows on the connected screen,
// on the casting screen and in its invitation, its moderator is asked, and the grant starts the
// cast.
TEST_F(ReceiverStartsX11, EveryReplyLayoutNamesTheReceiverAndCasts) {
  defaults::Defaults::standard().setString("castInviteMode", "0");
  for (const auto layout : test::receiver::everyLayout()) {
    SCOPED_TRACE(test::receiver::layoutName(layout));
    // Each its own, so that a name kept from the session before cannot pass.
    const std::string name = std::string("Salle Zo\u00eb \u2013 ") + test::receiver::layoutName(layout);
    peer.updateState([&](auto& s) {
      s.layout = layout;
      s.deviceName = name;
      s.moderatorControl = true;
    });
    const QString shown = QString::fromStdString(name);
    connect();
    EXPECT_EQ(screen()->deviceNameLabel()->text(), shown);

    const size_t asked = permissionRequests();
    peer.answerNext("MODERATOR_CONTROL", Answer::waitThenGrant(1s, /*latestCseq=*/true));
    test::click(screen()->windowBgView());
    ASSERT_TRUE(waitFor([&] { return casting(); }, 30s)) << "no cast";
    EXPECT_EQ(permissionRequests(), asked + 1);
    EXPECT_EQ(castScreen()->deviceNameLabel()->text(), shown);
    ASSERT_TRUE(endCast());

    const size_t answers = answersSent().size();
    ASSERT_TRUE(peer.pushModeratorControl(1, 0));
    ASSERT_TRUE(waitFor([&] { return invitationShown(); })) << "no invitation";
    EXPECT_EQ(views::GiveAuthorView::sharedIntance()->title()->text(), shown + views::LocalizedQString("邀请您投屏") + ":");
    test::click(views::GiveAuthorView::sharedIntance()->refuseBtn());
    ASSERT_TRUE(answersReach(answers + 2));

    test::click(screen()->disconnectBtn());
    ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); }));
    test::runFor(100ms);
  }
}

TEST_F(ReceiverStartsX11, TheReceiversReverseStartShowsItsPictureAndItsEndClosesTheScreen) {
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "0");
  ASSERT_TRUE(pushStatus(3));
  ASSERT_TRUE(waitFor([&] { return reverseWindow() && reverseWindow()->isVisible(); })) << "no reverse window";
  EXPECT_FALSE(window->isVisible()) << "the home window hides";
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), reverseWindow()) << "the kept window";
  ASSERT_TRUE(waitFor([&] { return showsTheReceiversLastPicture(); })) << "the receiver's picture is not shown";
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}))
      << "no approval asked: the receiver started it";
  EXPECT_EQ(info.rtspStatusType(), SessionStatusReverse);
  test::drainMainQueue();
  saveWindow(reverseWindow(), "reverse_window_receiver_picture");

  // An invitation during reverse casting: asked over the reverse window, which stays open.
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return invitationShown(); }));
  EXPECT_EQ(views::GiveAuthorView::sharedIntance()->parentWidget(), reverseWindow());
  saveWindow(reverseWindow(), "reverse_window_invitation");
  test::runFor(500ms);
  ASSERT_NE(reverseWindow(), nullptr);
  EXPECT_TRUE(reverseWindow()->isVisible()) << "the moderator's message leaves reverse casting alone";
  EXPECT_NE(reverse::ReverseScreenCore::current(), nullptr);
  ASSERT_TRUE(peer.pushModeratorControl(1, 1));
  ASSERT_TRUE(waitFor([&] { return !invitationShown(); }));
  EXPECT_TRUE(reverseWindow()->isVisible());

  // Closing it: BYE, the home window back, the session stays.
  reverseWindow()->close();
  ASSERT_TRUE(requestsReach("BYE", 1));
  ASSERT_TRUE(waitFor([&] { return window->isVisible() && !reverseWindow(); }));
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), window);
  EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
  EXPECT_TRUE(home->hasConnectedScreen());

  // Again, then the receiver ends the session: the window and the screen go; the screen asks
  // for nothing (the one TEARDOWN is the session manager's, as for every end of a session).
  ASSERT_TRUE(pushStatus(3));
  ASSERT_TRUE(waitFor([&] { return reverseWindow() && reverseWindow()->isVisible(); }));
  ASSERT_TRUE(requestsReach("PLAY", 2));
  const size_t byes = peer.requests("BYE").size();
  ASSERT_TRUE(pushStatus(0));
  ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); })) << "the connected screen stays";
  EXPECT_EQ(reverseWindow(), nullptr);
  EXPECT_TRUE(waitFor([&] { return window->isVisible(); }));
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  test::runFor(300ms);
  EXPECT_EQ(peer.requests("TEARDOWN").size(), 1u);
  EXPECT_EQ(peer.requests("BYE").size(), byes) << "no BYE into a closed session";
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
}

// An invitation asked over the reverse window ("0") is still the user's to answer when that
// window goes: the receiver ending reverse casting (3 to 1, one BYE: the session manager's) or
// the user closing it. The question moves to the home window and its 10 s still run.
TEST_F(ReceiverStartsX11, AnInvitationAskedOverTheReverseWindowOutlivesTheWindow) {
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "0");
  auto openReverseAndInvite = [&](size_t answersBefore) {
    ASSERT_TRUE(receiverStartsReverse());
    ASSERT_TRUE(peer.pushModeratorControl(1, 0));
    ASSERT_TRUE(waitFor([&] { return invitationShown(); }));
    ASSERT_TRUE(answersReach(answersBefore + 1));
    EXPECT_EQ(answersSent().back(), "2") << "the user is being asked";
    ASSERT_EQ(views::GiveAuthorView::sharedIntance()->parentWidget(), reverseWindow());
  };

  // The receiver ends reverse casting; the question waits over the home window, then times out.
  openReverseAndInvite(0);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pushStatus(1));
  ASSERT_TRUE(waitFor([&] { return !reverseWindow() && window->isVisible(); })) << "the reverse window stays";
  // The reverse window is deleted by now (the fixture's wait delivers deferred deletions).
  EXPECT_TRUE(invitationShown());
  EXPECT_EQ(views::GiveAuthorView::sharedIntance()->parentWidget(), window) << "asked over the home window now";
  EXPECT_EQ(views::GiveAuthorView::sharedIntance()->title()->text(), question());
  screenshot("connected_invitation_after_reverse_end");
  ASSERT_TRUE(answersReach(2)) << "the time-out's answer never came";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s) << "answered by the time-out, not at the move";
  EXPECT_EQ(answersSent(), (std::vector<std::string>{"2", "5"}));
  EXPECT_FALSE(invitationShown());
  EXPECT_EQ(peer.requests("BYE").size(), 1u) << "one BYE for the receiver's end of reverse casting";
  EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty());

  // The user closes the window (its BYE) and accepts over the home window: the desktop is cast.
  openReverseAndInvite(2);
  reverseWindow()->close();
  ASSERT_TRUE(requestsReach("BYE", 2));
  ASSERT_TRUE(waitFor([&] { return !reverseWindow() && window->isVisible(); }));
  ASSERT_TRUE(invitationShown());
  auto* overlay = views::GiveAuthorView::sharedIntance();
  EXPECT_EQ(overlay->parentWidget(), window);
  test::click(overlay->agreeBtn());
  ASSERT_TRUE(answersReach(4));
  EXPECT_EQ(answersSent(), (std::vector<std::string>{"2", "5", "2", "1"}));
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(peer.requests("BYE").size(), 2u);
  ASSERT_TRUE(endCast());
}

// The receiver casts from this computer while it shows its own picture here (status 3, then
// 2): the reverse window closes (the session manager's one BYE) and the desktop is cast without
// a permission request, or asked for first with "castInviteMode" "0".
TEST_F(ReceiverStartsX11, TheReceiversCastStartDuringReverseCastingClosesTheWindowAndCastsTheDesktop) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "1");
  ASSERT_TRUE(receiverStartsReverse());
  ASSERT_TRUE(pushStatus(2));
  ASSERT_TRUE(waitFor([&] { return !reverseWindow(); })) << "the reverse window stays open";
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1)) << "the receiver at status 2 gets no cast";
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "BYE", "ANNOUNCE",
                                                         "SETUP", "PLAY"}));
  EXPECT_EQ(permissionRequests(), 0u) << "the receiver's start is the permission";
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), window);
  EXPECT_EQ(castScreen()->controller().castType(), CastTypeDesktop);
  auto picture = pictures(3, 2);
  ASSERT_TRUE(picture) << "no decodable pictures reached the receiver";
  EXPECT_TRUE(isRed(at(*picture, 0.5, 0.5))) << at(*picture, 0.5, 0.5);
  ASSERT_TRUE(endCast());

  // Asked first: over the home window, once the reverse window has gone.
  defaults::Defaults::standard().setString("castInviteMode", "0");
  ASSERT_TRUE(receiverStartsReverse());
  const size_t byes = peer.requests("BYE").size();
  ASSERT_TRUE(pushStatus(2));
  ASSERT_TRUE(waitFor([&] { return !reverseWindow() && invitationShown(); }));
  EXPECT_EQ(views::GiveAuthorView::sharedIntance()->parentWidget(), window);
  EXPECT_EQ(peer.requests("BYE").size(), byes + 1);
  test::click(views::GiveAuthorView::sharedIntance()->agreeBtn());
  ASSERT_TRUE(requestsReach("ANNOUNCE", 2));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(permissionRequests(), 0u);
  EXPECT_TRUE(answersSent().empty()) << "no moderator asked anything";
  ASSERT_TRUE(endCast());
}

// DESCRIBE, SETUP or PLAY refused after the grant: the reverse window that opened on the grant
// closes (its BYE gives the grant back) and the home window shows the set-up failure's toast.
TEST_F(ReceiverStartsX11, AReverseSetUpRefusedAfterTheGrantClosesTheWindowWithTheToast) {
  connect();
  peer.updateState([](auto& s) { s.moderatorAnswer = 1; });
  for (const char* method : {"DESCRIBE", "SETUP", "PLAY"}) {
    SCOPED_TRACE(method);
    const size_t byes = peer.requests("BYE").size();
    const size_t asked = peer.requests(method).size();
    peer.answerNext(method, Answer::failure());
    test::click(screen()->backPlayBtn());
    ASSERT_TRUE(requestsReach(method, asked + 1));
    ASSERT_TRUE(waitFor([&] { return toast() == receiverText("reverseNotStarted"); }))
        << "no toast over the home window";
    EXPECT_EQ(reverseWindow(), nullptr) << "the black reverse window stays";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), window);
    ASSERT_TRUE(requestsReach("BYE", byes + 1));
    EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
    if (std::string(method) == "PLAY") screenshot("connected_reverse_setup_failed");
    ASSERT_TRUE(waitFor([&] { return toast().isEmpty(); }, views::kToastLongestHideDelay + 1s));
  }
  EXPECT_EQ(peer.requests("BYE").size(), 3u);
  // The next reverse cast works.
  test::click(screen()->backPlayBtn());
  ASSERT_TRUE(waitFor([&] { return reverseWindow() && showsTheReceiversLastPicture(); }));
}

TEST_F(ReceiverStartsX11, AnInvitationAcceptedDuringReverseCastingEndsItAndCastsTheDesktop) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "1");
  ASSERT_TRUE(pushStatus(3));
  ASSERT_TRUE(waitFor([&] { return reverseWindow() && reverseWindow()->isVisible(); }));
  ASSERT_TRUE(requestsReach("PLAY", 1));
  ASSERT_TRUE(peer.pushModeratorControl(1, 0));
  ASSERT_TRUE(waitFor([&] { return !reverseWindow(); })) << "the reverse window gives way";
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "BYE",
                                                         "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY"}));
  EXPECT_EQ(answersSent(), std::vector<std::string>{"1"});
  EXPECT_EQ(permissionRequests(), 0u);
  EXPECT_EQ(frame::AppDelegate::shareAppDelegate().showWindow(), window);
  // PORT_TCP's first connection was the live channel; the cast's media is the second.
  EXPECT_EQ(peer.connectionCount(Channel::Media), 2);
  auto picture = pictures(3, 2);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(isRed(at(*picture, 0.5, 0.5))) << at(*picture, 0.5, 0.5);
  ASSERT_TRUE(endCast());
}

TEST_F(ReceiverStartsX11, TheReverseButtonOnceAndTheDisconnectClosesTheWindowBeforeTeardown) {
  connect();
  peer.updateState([](auto& s) { s.moderatorAnswer = 1; });
  ASSERT_FALSE(screen()->backPlayBtn()->isHidden());
  test::click(screen()->backPlayBtn());
  ASSERT_TRUE(waitFor([&] { return reverseWindow() && reverseWindow()->isVisible(); }));
  QPointer<QWidget> first = reverseWindow();
  ASSERT_TRUE(waitFor([&] { return showsTheReceiversLastPicture(); }));
  // The button is under the hidden home window; a second click still opens nothing.
  test::click(screen()->backPlayBtn());
  test::runFor(500ms);
  EXPECT_EQ(reverseWindow(), first.data());
  EXPECT_EQ(permissionRequests(), 1u);
  EXPECT_EQ(peer.requests("DESCRIBE").size(), 1u);

  test::click(screen()->disconnectBtn());
  ASSERT_TRUE(requestsReach("TEARDOWN", 1));
  ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); }));
  EXPECT_TRUE(!first || !first->isVisible());
  const auto methods = sessionMethods();
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()), (std::vector<std::string>{"BYE", "TEARDOWN"}));
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  EXPECT_TRUE(window->isVisible());
}

// The main loop's longest pause while it runs: a timer of 20 ms is late by that much.
class PaintWatch {
 public:
  PaintWatch() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    last_ = std::chrono::steady_clock::now();
    timer_.start();
  }
  std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_); }

 private:
  QTimer timer_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

// A receiver that repeats its invitation hundreds of times ("castInviteMode" "1"): one cast,
// one answer while it is set up, the window painting on, the log a few lines for the burst.
TEST_F(ReceiverStartsX11, AFloodOfInvitationsStartsOneCastAndTheWindowPaintsOn) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "1");
  test::CaptureSink sink;
  PaintWatch watch;
  ASSERT_TRUE(invitationFlood([&] { return casting(); }))
      << "no cast; the receiver got " << peer.requests().size() << " requests\n" << sink.folded();
  test::runFor(2s);
  EXPECT_LT(watch.longest(), 1000ms) << "the window stopped painting";
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u) << "one cast for the burst";
  EXPECT_TRUE(casting());
  const auto answers = answersSent();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front(), "1");
  EXPECT_LE(answers.size(), 3u) << "the repeats are not answered one by one";
  EXPECT_LT(sink.lines().size(), 100u) << sink.folded();
  auto picture = pictures(3);
  ASSERT_TRUE(picture) << "no decodable pictures reached the receiver";
  EXPECT_TRUE(isRed(at(*picture, 0.5, 0.5))) << at(*picture, 0.5, 0.5);
  ASSERT_TRUE(endCast());
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u) << "nothing of the burst was kept for later";
}

// The same burst with "Ask me first": one question, answered "wait" once; the user's agreement
// casts once, and no question waits behind the first.
TEST_F(ReceiverStartsX11, AFloodOfInvitationsAsksOnce) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "0");
  test::CaptureSink sink;
  PaintWatch watch;
  ASSERT_TRUE(invitationFlood([&] { return invitationShown(); })) << "no question\n" << sink.folded();
  test::runFor(2s);
  EXPECT_LT(watch.longest(), 1000ms) << "the window stopped painting";
  EXPECT_EQ(answersSent(), std::vector<std::string>{"2"}) << "one \"wait\" for the burst";
  EXPECT_LT(sink.lines().size(), 100u) << sink.folded();
  test::click(views::GiveAuthorView::sharedIntance()->agreeBtn());
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  test::runFor(1s);
  EXPECT_FALSE(invitationShown()) << "a second question came after the first";
  EXPECT_EQ(answersSent(), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u);
  ASSERT_TRUE(endCast());
}

// The receiver repeats its "casting" state while the cast is set up (a slow ANNOUNCE reply),
// three times, then as fast as it writes: one set-up, the window painting on; asked first, one question,
// whose refusal ends it (BYE) with none after it.
TEST_F(ReceiverStartsX11, RepeatedCastStartsOfTheReceiverSetOneCastUp) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");
  connect();
  defaults::Defaults::standard().setString("castInviteMode", "1");
  test::CaptureSink sink;
  PaintWatch watch;
  peer.answerNext("ANNOUNCE", Answer::success().after(1500ms));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pushStatus(2));
    test::runFor(100ms);
  }
  // Then as fast as the receiver's connection writes, the ANNOUNCE reply still to come.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pushStatus(2));
    test::runFor(test::receiver::ReceiverOptions{}.writeGap);
  }
  ASSERT_TRUE(waitFor([&] { return casting(); })) << "no cast";
  test::runFor(1s);
  EXPECT_LT(watch.longest(), 1000ms) << "the window stopped painting";
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u) << "one set-up for the repeated start";
  EXPECT_EQ(peer.requests("PLAY").size(), 1u);
  EXPECT_TRUE(casting());
  ASSERT_TRUE(endCast());
  ASSERT_TRUE(requestsReach("BYE", 1));

  defaults::Defaults::standard().setString("castInviteMode", "0");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pushStatus(2));
    test::runFor(100ms);
  }
  ASSERT_TRUE(waitFor([&] { return invitationShown(); })) << "no question";
  test::runFor(500ms);
  test::click(views::GiveAuthorView::sharedIntance()->refuseBtn());
  ASSERT_TRUE(requestsReach("BYE", 2));
  test::runFor(1s);
  EXPECT_FALSE(invitationShown()) << "a second question came after the first";
  EXPECT_EQ(peer.requests("BYE").size(), 2u) << "one refusal for the repeated start";
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u);
  EXPECT_LT(sink.lines().size(), 100u) << sink.folded();
}

}  // namespace
}  // namespace pivra
