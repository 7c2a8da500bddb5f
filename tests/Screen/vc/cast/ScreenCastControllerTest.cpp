/*
 * Drives a casting screen's controller through load, pause, source switch, sound choice and end,
 * and checks the order of its side effects in a shared text log, plus the state left in the
 * session info, the view and the capture pipeline. A test hands over screens, usually starts
 * casting, then acts as the user (clicks), as the receiver (the port's handlers) or as time (the
 * clock). View refreshes are queued, so the main queue is drained before the view is read. A
 * source switch takes two steps: selectWindow asks for a display change, and vd->complete delivers
 * the resulting screen list. The second fixture puts a session manager behind the port, so state
 * packets and the kept status take part too.
 */
#include <gtest/gtest.h>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "Socket/RTCPSocketServeManager/RtcpStatePacket.h"
#include "media/AudioManager.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using views::AppWindowInfo;

// Keeps the order of the log, not that of the prefixes: {"listen 1", "output builtin", "mute off"}
// filtered by {"mute", "listen"} gives "listen 1", "mute off". Tests can so check the order of a
// few kinds of step without failing on unrelated entries.
std::vector<std::string> withPrefix(const std::vector<std::string>& all, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& e : all)
    for (const auto& p : prefixes)
      if (e.rfind(p, 0) == 0) {
        out.push_back(e);
        // An entry that matches two prefixes is still listed once.
        break;
      }
  return out;
}

// What the end control does, in order, after the message a cast ended by itself shows (none: "").
std::vector<std::string> endOfCast(const std::string& message = "") {
  std::vector<std::string> out;
  // The message comes before the teardown steps, so a test that passes one also checks that the
  // user is told first.
  if (!message.empty()) out.push_back("info " + message);
  // Callers compare this with the whole log, so a step that is missing, repeated or out of place
  // fails the test. They clear the log just before the end to leave out the entries of the load.
  for (const char* e : {"send end", "stopScreen", "listen 0", "undo mute", "resetAudio", "delete", "view removed"})
    out.push_back(e);
  return out;
}

// ---- view load -------------------------------------------------------------------------------

TEST_F(CastControllerTest, ViewLoadRunsItsStepsInOrderAndTheTimerStartsAtTheEncodersReport) {
  info.setCastLines(2);  // the receiver shows two sources: the full-screen control is usable
  handOver(CastTypeDesktop, {screen("main", 1)});
  EXPECT_EQ(withPrefix(log.all(), {"listen", "reg", "minimise", "output", "mute"}),
            (std::vector<std::string>{"listen 1", "reg voice", "reg pause", "reg resume", "reg end", "reg control",
                                      "reg fullScreen", "reg castLines", "minimise at status 0", "output builtin",
                                      "mute off"}))
      << "the timer is not running yet when the main window is minimised";
  // The log entry above recorded status 0 when the window was minimised, so the change to 2 comes
  // later in the same load.
  EXPECT_EQ(info.rtspStatusType(), 2);
  EXPECT_EQ(controller->windowRect(), (VideoRect{0, 0, 320, 180}));
  EXPECT_TRUE(controller->tcpConnected());
  EXPECT_EQ(view->fullImage, castui::kImageFullDisabled) << "set at once, before the queued refresh";
  // The encoder's set-up begins with a report (not yet usable); that report starts the timer.
  EXPECT_FALSE(controller->encoderCanUse());
  // casting() follows the capture timer, not the encoder: it is already true here while
  // encoderCanUse() is still false.
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(log.count("encoder open at status 2"), 0) << "the session is built later";

  startCasting();
  EXPECT_EQ(log.count("encoder open at status 2"), 1);
  EXPECT_TRUE(controller->encoderCanUse());
  EXPECT_TRUE(info.casting());
  // Counted as a difference, since grabs may already have happened while casting was being
  // started.
  const int before = grabber->grabCount();
  clock.advance(1s);
  EXPECT_GE(grabber->grabCount(), before + 25);
  EXPECT_GT(sink->size(), 0u) << "pictures reach the media channel";
  // The queued refreshes of the load.
  EXPECT_EQ(view->voiceLabel, castui::kKeyComputer);
  EXPECT_EQ(view->voiceIcon, castui::kImageSound);
  EXPECT_EQ(view->castImage, castui::kImageDesktop);
  EXPECT_EQ(view->castLabel, castui::kKeyDesktop);
  // The list keeps each image set, in order: disabled at once during the load, then expand from
  // the queued refresh because two sources are shown. Checking just the last image would miss the
  // first step.
  EXPECT_EQ(view->fullImages, (std::vector<std::string>{castui::kImageFullDisabled, castui::kImageFullExpand}));
  EXPECT_FALSE(info.is_fullScreen());
}

TEST_F(CastControllerTest, NoTimerWithoutTheEncodersReport) {
  // An encoder set-up that never reports (its availability block is replaced before it can).
  handOver(CastTypeDesktop, {screen("main", 1)});
  // The hand-over has already had the set-up's first report, which started the timer. It is
  // stopped here so that only a further report could start it again.
  capture->stopTimer();
  // The block is taken away at both levels, the encoder and the H.264 encoder inside it, so a
  // report from either reaches nobody.
  encoder->setEncoderAvailability(nullptr);
  encoder->h264Encoder()->setEncoderCanUse(nullptr);
  gate.open();
  clock.advance(2s);
  // Work on the global queue is finished before the checks; otherwise zero grabs could just mean
  // that the encoder had not got that far yet.
  drainQueue(dispatch::globalQueue());
  EXPECT_FALSE(controller->casting());
  EXPECT_EQ(grabber->grabCount(), 0);
}

TEST_F(CastControllerTest, ExtendedScreenHandOverWithOneScreenUsesItsBoundsOffTheMainScreen) {
  // Display 1 is made 300x150 so that it differs from the 320x180 main screen frame. The rectangle
  // below then shows which of the two lookups was used.
  displays->bounds[1] = {0, 0, 300, 150};
  handOver(CastTypeExtendedScreen, {screen("only", 1)});
  EXPECT_EQ(controller->windowRect(), (VideoRect{0, 0, 300, 150}));
  // The cast type decides this, not the number of screens: a lone screen handed over as the
  // extended one does not count as the main screen.
  EXPECT_FALSE(controller->isMainScreen());
  drainMainQueue();
  EXPECT_EQ(view->castImage, castui::kImageExtended);
}

TEST_F(CastControllerTest, ReceiverSoundOnLoadGoesToTheVirtualDevice) {
  // Set before the hand-over because the load reads the choice from the session info; no receiver
  // event follows in this test.
  info.setIs_openVoice(true);
  handOver(CastTypeDesktop, {screen("main", 1)});
  drainMainQueue();
  EXPECT_EQ(log.count("output receiver"), 1);
  EXPECT_EQ(view->voiceLabel, castui::kKeyReceiver);
}

// ---- pause and resume ------------------------------------------------------------------------

TEST_F(CastControllerTest, UserPauseAndResumeStopAndStartCaptureAndTellTheReceiver) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  controller->clickPauseBtn();
  drainMainQueue();
  EXPECT_FALSE(controller->casting());
  // This flag records whether capture should run, apart from whether it does. It goes false with
  // the user's pause and true again with the resume.
  EXPECT_FALSE(controller->playInChangeCastType());
  EXPECT_EQ(view->pauseImage, castui::kImagePaused);
  EXPECT_EQ(log.count("send pause"), 1);
  // Read after the pause has taken effect, so a single grab in the next simulated second fails the
  // test.
  const int grabs = grabber->grabCount();
  clock.advance(1s);
  EXPECT_EQ(grabber->grabCount(), grabs);

  controller->clickPauseBtn();
  drainMainQueue();
  EXPECT_TRUE(controller->casting());
  EXPECT_TRUE(controller->playInChangeCastType());
  EXPECT_EQ(view->pauseImage, castui::kImagePlaying);
  EXPECT_EQ(log.count("send resume"), 1);
}

// The control goes by whether the timer runs, not by the picture on the button. With the timer
// stopped, the first click therefore resumes and sends "resume", although nobody had paused.
TEST_F(CastControllerTest, PauseControlWhileTheTimerDoesNotRunCountsAsAResume) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  capture->stopTimer();  // as before the encoder's first report
  controller->clickPauseBtn();
  EXPECT_EQ(log.count("send resume"), 1);
  EXPECT_EQ(log.count("send pause"), 0);
  EXPECT_TRUE(controller->casting());
}

// A rebuilt encoder reports that it is usable, and such a report normally starts the timer. During
// a pause it must not, or a change of the receiver's sources would undo the receiver's own pause.
TEST_F(CastControllerTest, EncoderReportWhilePausedLeavesCaptureStopped) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  port->pause();  // the receiver pauses
  ASSERT_FALSE(controller->casting());
  // A change of the receiver's sources across 4/5 rebuilds the encoder, which reports again.
  const int64_t resets = controller->encoderReCount();
  info.setCastLines(5);
  // The handler takes the new count first and the old one second: 5 sources now, 4 before. The
  // session info is set beforehand, because the handler's caller has updated it by then.
  port->castLines(5, 4);
  settleEncoder();
  // Proves that the encoder really was rebuilt; without this the check that capture stays stopped
  // could pass with nothing having happened.
  EXPECT_GT(controller->encoderReCount(), resets);
  EXPECT_FALSE(controller->casting());
  port->resume();
  EXPECT_TRUE(controller->casting());
}

// The session manager's side: state packets from the receiver and the status it keeps.
class CastControllerSessionTest : public CastControllerTest {
 protected:
  // A link that sends nothing and notes the session status of each control message. The mutex
  // guards the list between a sender and the test reading it.
  struct Rtcp : RtcpLink {
    explicit Rtcp(NetServiceInfo& i) : info(i) {}
    // The success block is dropped, so this link never reports a connection.
    void startConnectWithHostPortSuccess(const std::string&, int64_t, LinkConnectBlock) override {}
    void sendMessageToServicePort(const LinkBytes&, int64_t) override {}
    void sendControllInformation() override {
      std::lock_guard lock(m);
      // The status is read from the packet built at the moment of sending, not from the test's
      // later view of the session. A message sent before the status was changed would show up here
      // as the old value.
      sent.push_back(RtcpStatePacket::fromSessionState(info).sessionStatus);
    }
    void sendControllInformationWithData(const LinkBytes&) override {}
    std::vector<int> statuses() {
      std::lock_guard lock(m);
      return sent;
    }
    NetServiceInfo& info;
    std::mutex m;
    std::vector<int> sent;
  };
  // The manager gets only the RTCP link, and a notification center apart from the one the fixture
  // posts device changes to, so the two kinds of event cannot mix.
  void SetUp() override {
    CastControllerTest::SetUp();
    rtcp = std::make_shared<Rtcp>(info);
    SessionLinks links;
    links.rtcp = rtcp;
    manager = TCPProtocolManager::create(info, links, managerCenter);
    sessionPort = makeSessionPort(manager.get());
  }
  // Follows the usual hand-over, but the controller talks to the session manager through
  // sessionPort. Screens and cast type are set before viewDidLoad because the load works out the
  // capture rectangle from them.
  void handOverToManager(CastType type, ScreenList screens) {
    controller = ScreenCastController::create([&] {
      auto d = deps();
      // The fixture's other dependencies stay as they are; only the session port is replaced.
      d.manager = sessionPort;
      return d;
    }());
    controller->setScreens(std::move(screens));
    controller->setCastType(type);
    controller->viewDidLoad(view);
    controller->setStopScreen([this] { log.add("stopScreen"); });
  }
  // Plays a state packet from the receiver. It starts from the session's present state, so the
  // status is the news in it, and it goes through bytes so that the manager's parsing is covered
  // as well.
  void receiverSends(uint8_t status) {
    RtcpStatePacket p = RtcpStatePacket::fromSessionState(info);
    p.rtspReplayStatusType = 0;
    p.sessionStatus = status;
    manager->rtcpNotification({"kRTCPInformation", p.bytes()});
  }
  notify::NotificationCenter managerCenter;
  std::shared_ptr<Rtcp> rtcp;
  std::shared_ptr<TCPProtocolManager> manager;
  std::shared_ptr<CastSessionPort> sessionPort;
};

TEST_F(CastControllerSessionTest, PauseAndResumeFromBothSidesKeepCastingAndTheStatusInStep) {
  handOverToManager(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  ASSERT_EQ(info.rtspStatusType(), 2);

  // One action and the state expected once the main queue is drained: whether capture runs, the
  // kept status and the pause button's image.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool casting;
    int status;
    const char* image;
  };
  // The steps share one session and each starts from the state the one before left, so their order
  // matters. Status 2 means casting and 4 paused. The repeated pause comes after the user's own:
  // handling it as a toggle would resume the cast there.
  const std::vector<Step> steps = {
      {"receiver pauses", [&] { receiverSends(4); }, false, 4, castui::kImagePaused},
      {"receiver resumes", [&] { receiverSends(2); }, true, 2, castui::kImagePlaying},
      {"user pauses", [&] { controller->clickPauseBtn(); }, false, 4, castui::kImagePaused},
      {"receiver repeats the pause", [&] { receiverSends(4); }, false, 4, castui::kImagePaused},
      {"user resumes", [&] { controller->clickPauseBtn(); }, true, 2, castui::kImagePlaying},
  };
  for (const auto& s : steps) {
    s.act();
    drainMainQueue();
    EXPECT_EQ(controller->casting(), s.casting) << s.what;
    EXPECT_EQ(info.casting(), s.casting) << s.what;
    EXPECT_EQ(info.rtspStatusType(), s.status) << s.what;
    EXPECT_EQ(view->pauseImage, s.image) << s.what;
  }
  // Only the user's clicks went to the receiver, each with the status it set.
  EXPECT_EQ(rtcp->statuses(), (std::vector<int>{4, 2}));
}

// The end can be reported more than once and by different ways. Two packets and a direct call must
// together give one teardown, and later events must not bring the cast back.
TEST_F(CastControllerSessionTest, ReceiverEndClosesTheScreenOnceAndCallsTheStopBlockOnce) {
  handOverToManager(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  receiverSends(1);  // the receiver ends the cast
  receiverSends(1);
  controller->handleCastEnded();  // e.g. the TEARDOWN reply as well
  drainMainQueue();
  EXPECT_EQ(log.count("stopScreen"), 1);
  EXPECT_EQ(log.count("view removed"), 1);
  EXPECT_EQ(log.count("resetAudio"), 1);
  // The cast was on an extended screen, so its virtual display has to be removed, but a second
  // removal request would show as a second entry.
  EXPECT_EQ(withPrefix(log.all(), {"delete"}), (std::vector<std::string>{"delete"}));
  EXPECT_FALSE(controller->casting());
  EXPECT_EQ(info.rtspStatusType(), 1);
  // Late events change nothing.
  receiverSends(2);
  controller->handleReceiverResume();
  controller->handleEncoderAvailability(true);
  clock.advance(1s);
  EXPECT_FALSE(controller->casting());
}

// ---- the user's end --------------------------------------------------------------------------

TEST_F(CastControllerTest, EndButtonSendsTheEndOnceAndTearsDownInOrder) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  // Drops the entries of the load and start, so that the whole log can be compared with the end's
  // steps.
  log.clear();
  controller->clickEndBtn();
  port->end();  // the session manager's own end-action call after BYE
  drainMainQueue();
  EXPECT_EQ(log.all(), endOfCast());
  EXPECT_FALSE(controller->casting());
}

// The desktop stops sharing what is cast (the user's stop at its own indicator, on a thread of
// the portal's): the user is told, and the cast ends as the end control ends it, once.
TEST_F(CastControllerTest, TheDesktopsStopOfItsShareEndsTheCastWithAMessage) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  // An assertion that stops the test, because calling an empty std::function below would throw.
  ASSERT_TRUE(shareEnded) << "the casting screen listens to the share";
  log.clear();
  // The callback runs on a thread other than the main one. Once it is joined, what is left of the
  // end is queued work, which the drain then runs.
  std::thread(shareEnded).join();
  drainMainQueue();
  EXPECT_EQ(log.all(), endOfCast(castui::kKeyShareStopped));
  EXPECT_FALSE(controller->casting());
  log.clear();
  shareEnded();
  drainMainQueue();
  EXPECT_TRUE(log.all().empty()) << "a cast that is over ends no more";
}

// The application window cast is closed (on the capture queue's tick): the cast ends as when
// the desktop's share stops, with its own message, once. Minimised first, it only pauses the
// pictures: the cast goes on.
TEST_F(CastControllerTest, TheCastWindowsCloseEndsTheCastWithAMessageAndItsMinimisingDoesNot) {
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  // A window is registered twice: with the grabber, which supplies its pictures, and with the
  // displays, which supply its size.
  displays->windows[77] = {100, 50};
  handOver(CastTypeAppWindow, {screen("main", 1)}, 77);
  startCasting();
  clock.advance(500ms);
  // Hidden but still existing, which is how a minimised window looks to the capture side. The two
  // seconds after it give the ticks ample time to mistake that for a close.
  grabber->setWindowShown(77, false);
  clock.advance(2s);
  drainMainQueue();
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(log.count("send end"), 0);
  log.clear();
  grabber->removeWindow(77);
  displays->windows.erase(77);
  clock.advance(500ms);
  // An empty block run synchronously waits for the tick that notices the close. It has to come
  // before the main queue is drained, or the end might not be queued yet when the drain runs.
  capture->captureQueue()->sync([] {});
  drainMainQueue();
  EXPECT_EQ(log.all(), endOfCast(castui::kKeyWindowClosed));
  EXPECT_FALSE(controller->casting());
  log.clear();
  controller->handleWindowClosed(77);
  drainMainQueue();
  EXPECT_TRUE(log.all().empty()) << "a cast that is over ends no more";
}

// A report of a window no longer cast (the user switched to the desktop meanwhile) ends nothing.
TEST_F(CastControllerTest, TheCloseOfAWindowNoLongerCastEndsNothing) {
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  displays->windows[77] = {100, 50};
  handOver(CastTypeAppWindow, {screen("main", 1)}, 77);
  startCasting();
  controller->selectWindow(entry(castui::kKeyDesktop));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  // The switch must be complete before the late report is sent; with window 77 still cast, the
  // report would rightly end the cast.
  ASSERT_EQ(controller->castType(), CastTypeDesktop);
  log.clear();
  controller->handleWindowClosed(77);
  drainMainQueue();
  EXPECT_EQ(log.count("send end"), 0);
  EXPECT_TRUE(controller->casting());
}

TEST_F(CastControllerTest, HandlersOfAControllerThatIsGoneDoNothing) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  // The handlers are copied while the controller is alive, so they can still be called after it is
  // destroyed, as by a session manager that kept them.
  auto pause = port->pause;
  auto lines = port->castLines;
  auto control = port->control;
  gate.open();
  drainQueue(dispatch::globalQueue());
  controller->disconnect();
  drainMainQueue();
  // Drops the test's reference. From here on a handler that relied on the controller without
  // checking that it still exists would touch freed memory.
  controller.reset();
  pause();
  lines(5, 4);
  control(std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0});
  drainMainQueue();
  EXPECT_EQ(injector->events.load(), 0);
}

TEST_F(CastControllerTest, ReceiverEventsAfterTheTearDownChangeNothing) {
  // The controller outlives its tear-down (the session manager still holds its handlers until
  // the next screen registers): what the receiver sends then reaches no pipeline.
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  // Lets encoder work in progress finish, so that it does not change the reset count or write to
  // the log after the baselines below are taken.
  settleEncoder();
  controller->disconnect();
  drainMainQueue();
  // The events must meet a finished teardown, not one still under way.
  ASSERT_TRUE(controller->teardown()->finished());
  const int64_t resets = controller->encoderReCount();
  const int injected = injector->events.load();
  log.clear();

  info.setCastLines(6);
  port->castLines(6, 3);  // across 4 and 5: a live screen would rebuild its encoder
  port->resume();
  info.setIs_openVoice(true);
  port->voice(true);      // a live screen would switch the output to the receiver
  port->fullScreen(true);
  port->control(std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0});
  center.post("kAudoiDeviceChange");
  // Work on one queue can post to the other, and a timer can post to either, so a single drain
  // could miss a late effect. Ten rounds also move the clock on by a full second.
  for (int i = 0; i < 10; ++i) {
    clock.advance(100ms);
    drainQueue(dispatch::globalQueue());
    drainMainQueue();
  }
  EXPECT_EQ(log.all(), std::vector<std::string>{});
  EXPECT_EQ(controller->encoderReCount(), resets);
  EXPECT_FALSE(controller->casting());
  EXPECT_EQ(injector->events.load(), injected);
}

// ---- send-buffer levels ----------------------------------------------------------------------

TEST_F(CastControllerTest, LevelFiveStopsGrabbingUntilAnotherLevelIsPosted) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  clock.advance(300ms);
  // Send-buffer levels come through the process-wide default center, unlike device changes, which
  // the tests post to the fixture's own center.
  notify::NotificationCenter::defaultCenter().post("SOCKETLEVEL5");
  const int before = grabber->grabCount();
  clock.advance(1s);
  EXPECT_EQ(grabber->grabCount(), before);
  // The level holds back the grabs but leaves the timer running, so the cast does not count as
  // paused and another level is enough to start the pictures again.
  EXPECT_TRUE(controller->casting());
  notify::NotificationCenter::defaultCenter().post("SOCKETLEVEL3");
  clock.advance(1s);
  EXPECT_GE(grabber->grabCount(), before + 25);
}

// ---- receiver's sources ----------------------------------------------------------------------

TEST_F(CastControllerTest, CastLinesResetTheEncoderOnlyAcrossFourAndFive) {
  // A change in the number of sources shown and whether it should rebuild the encoder, for a given
  // cast type.
  struct Case {
    CastType type;
    int64_t from, to;
    bool reset;
  };
  // On the desktop, 4 to 5 and 5 to 4 rebuild, while 2 to 3 and 6 to 7 stay on one side of the
  // boundary. On the extended screen 3 to 6 rebuilds, but 1 to 5 does not although it crosses the
  // same boundary.
  const Case cases[] = {
      {CastTypeDesktop, 4, 5, true},  {CastTypeDesktop, 5, 4, true},         {CastTypeDesktop, 2, 3, false},
      {CastTypeDesktop, 6, 7, false}, {CastTypeExtendedScreen, 1, 5, false}, {CastTypeExtendedScreen, 3, 6, true},
  };
  handOver(CastTypeDesktop, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  for (const auto& c : cases) {
    // A rebuild left over from the previous case would otherwise be counted in this one.
    settleEncoder();
    // The type is written straight into the shared source, so no display is created or removed and
    // no switch adds resets of its own.
    encoder->source()->setCastType(c.type);
    const int64_t before = controller->encoderReCount();
    info.setCastLines(c.to);
    port->castLines(c.to, c.from);
    drainMainQueue();
    EXPECT_EQ(controller->encoderReCount() > before, c.reset) << c.from << " -> " << c.to << " type " << c.type;
  }
  // The title carries the running count of resets; the last case rebuilds, so a stale title would
  // show a smaller number.
  EXPECT_EQ(view->encoderTitle, "重置编码器 " + std::to_string(controller->encoderReCount()));
}

TEST_F(CastControllerTest, FullScreenControlFollowsTheReceiversSources) {
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  drainMainQueue();
  info.setCastLines(1);
  port->castLines(1, 2);
  drainMainQueue();
  EXPECT_EQ(view->fullImage, castui::kImageFullDisabled);
  // The click is made while the control is disabled, to show that the handler itself checks the
  // number of sources and does not rely on the image.
  controller->clickFullBtn();
  drainMainQueue();
  EXPECT_EQ(view->fullImage, castui::kImageFullDisabled);
  EXPECT_EQ(log.count("send fullScreen 1"), 0) << "one source shown: the control does nothing";

  info.setCastLines(5);
  port->castLines(5, 1);
  drainMainQueue();
  EXPECT_EQ(view->fullImage, castui::kImageFullExpand);
  controller->clickFullBtn();
  drainMainQueue();
  // The user's click writes the new state into the session info before the receiver has answered.
  EXPECT_TRUE(info.is_fullScreen());
  EXPECT_EQ(view->fullImage, castui::kImageFullCollapse);
  EXPECT_EQ(log.count("send fullScreen 1"), 1);
  info.setIs_fullScreen(false);  // the receiver's packet
  port->fullScreen(false);
  drainMainQueue();
  EXPECT_EQ(view->fullImage, castui::kImageFullExpand);
}

// ---- pointer ---------------------------------------------------------------------------------

TEST_F(CastControllerTest, ReceiverPointerIsInjectedExceptWhileAWindowIsCast) {
  const std::vector<uint8_t> click{0, 1, 0, 0, 0x10, 0, 0x10, 0};  // one left-down event
  handOver(CastTypeDesktop, {screen("main", 1)});
  port->control(click);
  // Pointer events are handled apart from the caller, so the count is read only once the pointer
  // has nothing left to do.
  pointer->waitUntilIdle();
  EXPECT_GT(injector->events.load(), 0);

  controller->disconnect();
  drainMainQueue();
  pointer->waitUntilIdle();  // the end lets go of the press
  // A new casting screen, with a pointer of its own, as each cast has.
  pointer = makePointer();
  // Reset only after the old pointer is idle, so that its release of the held press is not counted
  // against the window cast.
  injector->events = 0;
  view = std::make_shared<FakeView>(log, info);
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  displays->windows[77] = {100, 50};
  handOver(CastTypeAppWindow, {screen("main", 1)}, 77);
  // Puts the session at the casting status again after the earlier end, so that the window being
  // cast explains the zero count below.
  info.setRtspStatusType(2);
  port->control(click);
  pointer->waitUntilIdle();
  EXPECT_EQ(injector->events.load(), 0);
}

// A press of the receiver's that is still held is let go of when the cast pauses (the
// receiver's pause or the user's) and when it ends, whoever ends it: the user's mouse is free
// for the casting screen's own buttons.
TEST_F(CastControllerTest, AHeldPressIsReleasedAtAPauseAndAtTheEnd) {
  const std::vector<uint8_t> down{0, 1, 0, 0, 0x10, 0, 0x10, 0};
  struct Case {
    const char* what;
    std::function<void()> act;
    bool capturing;  // the pause control pauses a running capture (the fixture's encoder starts once)
  };
  // Two ways to pause and two ways to end, each with a press held down. Every case must release
  // it, whichever side acts.
  const std::vector<Case> cases = {
      {"the user pauses", [&] { controller->clickPauseBtn(); }, true},
      {"the receiver pauses", [&] { port->pause(); }, false},
      {"the user ends the cast", [&] { controller->clickEndBtn(); }, false},
      {"the receiver ends the cast", [&] { port->end(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A cast of its own each time (a pointer belongs to one cast).
    if (controller) controller->disconnect();
    // The previous cast's teardown, which releases its own press, has to be over before the
    // counter is reset and a new pointer is made.
    drainMainQueue();
    pointer = makePointer();
    injector->events = 0;
    view = std::make_shared<FakeView>(log, info);
    handOver(CastTypeDesktop, {screen("main", 1)});
    if (c.capturing) startCasting();
    port->control(down);
    pointer->waitUntilIdle();
    ASSERT_EQ(injector->events.load(), 1) << "the press";
    c.act();
    drainMainQueue();
    pointer->waitUntilIdle();
    // One event for the press and one for the release. A third would mean that the release was
    // sent twice.
    EXPECT_EQ(injector->events.load(), 2) << "released";
  }
}

// ---- sound -----------------------------------------------------------------------------------

TEST_F(CastControllerTest, SoundChoiceSwitchesTheOutputReappliesTheMuteAndTellsTheReceiver) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  drainMainQueue();
  auto entries = controller->soundChooserEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (views::ListSelectEntry{"T:screencast_bigScreen", std::nullopt, "no"}));
  EXPECT_EQ(entries[1], (views::ListSelectEntry{"T:screencast_computer", std::nullopt, "yes"}));

  log.clear();
  // Choosing the entry already selected is not skipped: the output is set, the mute applied and
  // the receiver told again.
  controller->handleSoundChoice(entries[1]);  // the computer again
  EXPECT_EQ(log.all(), (std::vector<std::string>{"output builtin", "mute off", "send voice computer"}));

  log.clear();
  controller->handleSoundChoice(entries[0]);
  drainMainQueue();
  EXPECT_TRUE(info.is_openVoice());
  // The mute is applied after the output has changed, so the new output takes on the present mute
  // state.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"output receiver", "mute off", "send voice receiver"}));
  EXPECT_EQ(view->voiceLabel, castui::kKeyReceiver);
  EXPECT_EQ(controller->soundChooserEntries()[0].selected, "yes");
}

TEST_F(CastControllerTest, MuteIconMutesTheOutputAndTheSoundPacketsWithoutTellingTheReceiver) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  log.clear();
  controller->clickVoiceIcon();
  drainMainQueue();
  EXPECT_FALSE(controller->voiceOn());
  EXPECT_FALSE(capture->voiceOn());
  EXPECT_EQ(view->voiceIcon, castui::kImageMuted);
  // The whole log is compared, so a message to the receiver would fail here; muting stays local.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"mute on"}));
  controller->clickVoiceIcon();
  drainMainQueue();
  EXPECT_TRUE(capture->voiceOn());
  EXPECT_EQ(view->voiceIcon, castui::kImageSound);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"mute on", "mute off"}));
}

TEST_F(CastControllerTest, ReceiverSoundEventFollowsTheChoiceAndRebuildsTheChooser) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  // Muting first makes the result telling: the switch below must give "mute on", where resetting
  // the mute along with the output would give "mute off".
  controller->clickVoiceIcon();  // muted
  log.clear();
  info.setIs_openVoice(true);
  port->voice(true);
  drainMainQueue();
  // No "send voice" entry, since the choice came from the receiver and is not sent back to it.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"output receiver", "mute on", "rebuild sound chooser"}));
  EXPECT_EQ(view->voiceLabel, castui::kKeyReceiver);
}

TEST_F(CastControllerTest, DefaultOutputChangeResendsTheCurrentChoice) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  log.clear();
  center.post(kAudoiDeviceChange);
  drainMainQueue();
  // The receiver is told the present choice again, but the output is neither switched nor muted
  // anew.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"send voice computer"}));
  EXPECT_EQ(view->voiceLabel, castui::kKeyComputer);
}

// ---- source switch ---------------------------------------------------------------------------

TEST_F(CastControllerTest, ExtendedToDesktopRemovesTheVirtualDisplayBeforeCaptureRestarts) {
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  // Given a name beforehand so that the test can see the switch clear it; the result is an empty
  // string, not a missing value.
  info.setExpandScreen(std::string("virtual"));
  controller->selectWindow(entry(castui::kKeyDesktop));
  EXPECT_EQ(withPrefix(log.all(), {"delete", "create"}), (std::vector<std::string>{"delete"}))
      << "the timer stops before the removal is asked for";
  EXPECT_FALSE(controller->casting());
  EXPECT_EQ(controller->castType(), CastTypeExtendedScreen) << "until the removal is done";
  // Time passes while the removal is pending; neither the clock nor an encoder report may restart
  // capture on the display that is going away.
  clock.advance(1s);
  EXPECT_FALSE(controller->casting());

  // Answers the display request with the screens that remain. Only now do the cast type, the
  // rectangle and the timer change.
  vd->complete({screen("main", 1)});
  drainMainQueue();
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(controller->castType(), CastTypeDesktop);
  EXPECT_TRUE(controller->isMainScreen());
  EXPECT_EQ(info.expandScreen(), std::optional<std::string>(""));
  EXPECT_EQ(controller->windowRect(), (VideoRect{0, 0, 320, 180}));
  EXPECT_EQ(view->castImage, castui::kImageDesktop);
  const int before = grabber->grabCount();
  clock.advance(200ms);
  EXPECT_GT(grabber->grabCount(), before);
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{0, 0, 320, 180}));
}

TEST_F(CastControllerTest, DesktopToExtendedCreatesTheDisplayAndLeavesTheHandedListAlone) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  controller->selectWindow(entry(castui::kKeyExtended));
  EXPECT_EQ(withPrefix(log.all(), {"delete", "create"}), (std::vector<std::string>{"create 1920x1080"}));
  EXPECT_FALSE(controller->casting());
  vd->complete({screen("main", 1), screen("virtual", 2)});
  drainMainQueue();
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(controller->castType(), CastTypeExtendedScreen);
  EXPECT_FALSE(controller->isMainScreen());
  // The virtual display lies directly right of the 320-wide main screen, so the x offset of 320
  // shows that its own bounds are used.
  EXPECT_EQ(controller->windowRect(), (VideoRect{320, 0, 160, 90}));
  EXPECT_EQ(info.mainScreen(), std::optional<std::string>("main"));
  EXPECT_EQ(info.expandScreen(), std::optional<std::string>("virtual"));
  // The controller works on its own copy: it now knows two screens, while the list handed over
  // still has one.
  EXPECT_EQ(handedScreens.size(), 1u);
  EXPECT_EQ(controller->screens().size(), 2u);
  EXPECT_EQ(view->castImage, castui::kImageExtended);
  clock.advance(200ms);
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{320, 0, 160, 90}));
}

TEST_F(CastControllerTest, SwitchWhilePausedChangesTheSourceButCaptureStaysStopped) {
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  controller->clickPauseBtn();
  // Chosen during the pause: the switch has to finish and take over the new source without
  // treating its completion as a resume.
  controller->selectWindow(entry(castui::kKeyDesktop));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  EXPECT_EQ(controller->castType(), CastTypeDesktop);
  EXPECT_FALSE(controller->casting());
  EXPECT_EQ(view->pauseImage, castui::kImagePaused);
  const int grabs = grabber->grabCount();
  clock.advance(1s);
  EXPECT_EQ(grabber->grabCount(), grabs);
  controller->clickPauseBtn();  // resume: the new source
  clock.advance(200ms);
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{0, 0, 320, 180}));
}

TEST_F(CastControllerTest, ReceiverResumeDuringASwitchWaitsForTheNewSource) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  port->pause();
  controller->selectWindow(entry(castui::kKeyExtended));
  // The resume is remembered, not carried out, because capture has no valid source until the new
  // display exists. The completed switch then starts it.
  port->resume();
  EXPECT_FALSE(controller->casting()) << "the virtual display is not there yet";
  vd->complete({screen("main", 1), screen("virtual", 2)});
  EXPECT_TRUE(controller->casting());
}

TEST_F(CastControllerTest, SameKindOfSourceKeepsTheParameterSetsAnotherKindDropsThem) {
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  displays->windows[77] = {100, 50};
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  // Grabs happen only when the simulated clock moves, while the encoder needs real time to produce
  // its output. The loop therefore advances the clock on each try.
  ASSERT_TRUE(runUntil([&] {
    clock.advance(100ms);
    return capture->storedParameterSets().complete();
  })) << "the encoder's parameter sets never arrived";
  const auto sets = capture->storedParameterSets();

  // A switch to the same kind still goes through the display request, but the stored parameter
  // sets have to survive it unchanged.
  controller->selectWindow(entry(castui::kKeyExtended));
  vd->complete({screen("main", 1), screen("virtual", 2)});
  EXPECT_EQ(capture->storedParameterSets(), sets) << "extended screen again";

  controller->selectWindow(entry(castui::kKeyApp));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  AppWindowInfo w;
  w.windowId = 77;
  // The picker has to be answered before the source changes from extended screen to window, which
  // is when the sets are dropped.
  view->picked(w);
  EXPECT_FALSE(capture->storedParameterSets().complete()) << "extended screen -> window";
}

TEST_F(CastControllerTest, WindowSwitchOpensThePickerAfterTheRemovalAndCastsThePickedWindow) {
  grabber->addWindow(55, {200, 100}, 0x00FF00);
  displays->windows[55] = {200, 100};
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  startCasting();
  controller->selectWindow(entry(castui::kKeyApp));
  // The picker has not opened yet: the virtual display goes first, so the user chooses from the
  // layout that will be cast.
  EXPECT_EQ(withPrefix(log.all(), {"delete", "picker"}), (std::vector<std::string>{"delete"}));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  ASSERT_TRUE(view->picked);
  EXPECT_FALSE(controller->casting()) << "waits for the user";
  AppWindowInfo w;
  w.windowId = 55;
  w.name = "editor";
  view->picked(w);
  drainMainQueue();
  EXPECT_EQ(controller->castType(), CastTypeAppWindow);
  EXPECT_EQ(controller->windowId(), 55);
  EXPECT_TRUE(controller->isMainScreen());
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(view->castImage, castui::kImageApp);
  EXPECT_EQ(view->castLabel, castui::kKeyApp);
}

// Only the cast window's own contents go out: the grabber holds it from its first picture on,
// through a pause, until a switch to another source or the cast's end lets it go.
TEST_F(CastControllerTest, TheCastWindowIsHeldUntilASwitchOrTheEndLetsItGo) {
  for (uint32_t id : {77u, 55u}) {
    grabber->addWindow(id, {200, 100}, 0x00FF00);
    displays->windows[id] = {200, 100};
  }
  handOver(CastTypeAppWindow, {screen("main", 1)}, 77);
  startCasting();
  clock.advance(200ms);
  // Six or so ticks have passed but the window is recorded once: later grabs of the same window do
  // not hold it again.
  EXPECT_EQ(grabber->holdCalls(), (std::vector<uint32_t>{77}));
  controller->clickPauseBtn();
  controller->clickPauseBtn();
  drainMainQueue();
  clock.advance(200ms);
  EXPECT_EQ(grabber->holdCalls(), (std::vector<uint32_t>{77})) << "a pause keeps the window held";

  // Runs the full window switch: request, removal done, picker answered. The final 200 ms let a
  // grab take place, since the window is held with its first picture and not when it is picked.
  auto pick = [&](uint32_t id) {
    controller->selectWindow(entry(castui::kKeyApp));
    vd->complete({screen("main", 1)});
    drainMainQueue();
    // Inside a lambda this leaves the lambda only, so the test itself goes on after a failure
    // here.
    ASSERT_TRUE(view->picked);
    AppWindowInfo w;
    w.windowId = id;
    view->picked(w);
    drainMainQueue();
    clock.advance(200ms);
  };
  pick(55);
  EXPECT_EQ(grabber->heldWindow(), 55u);
  controller->selectWindow(entry(castui::kKeyDesktop));
  vd->complete({screen("main", 1)});
  clock.advance(200ms);
  // 0 stands for letting go. From 77 to 55 the hold passes straight over, with no 0 between them;
  // the switch to the desktop, which holds no window, adds the 0.
  EXPECT_EQ(grabber->holdCalls(), (std::vector<uint32_t>{77, 55, 0}));
  pick(77);
  EXPECT_EQ(grabber->heldWindow(), 77u);

  controller->clickEndBtn();
  drainMainQueue();
  // The release at the end is done on the capture queue, so it is waited for before the list is
  // read.
  capture->captureQueue()->sync([] {});
  EXPECT_EQ(grabber->holdCalls(), (std::vector<uint32_t>{77, 55, 0, 77, 0}));
}

TEST_F(CastControllerTest, PickerBackButtonChoosesTheCurrentSourceAgain) {
  handOver(CastTypeDesktop, {screen("main", 1)});
  startCasting();
  controller->selectWindow(entry(castui::kKeyApp));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  ASSERT_TRUE(view->picked);
  log.clear();
  view->picked(AppWindowInfo{});  // back button
  // Going back takes the same path as choosing the desktop in the list: a fresh removal request,
  // then capture restarts once it is answered. The log was cleared after the picker opened, so
  // this "delete" is the second request.
  EXPECT_EQ(withPrefix(log.all(), {"delete", "create", "picker"}), (std::vector<std::string>{"delete"}));
  vd->complete({screen("main", 1)});
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(controller->castType(), CastTypeDesktop);
}

TEST_F(CastControllerTest, PickerBackButtonWhileAWindowIsCastResumesItOrSaysItIsGone) {
  grabber->addWindow(77, {100, 50}, 0xFF0000);
  displays->windows[77] = {100, 50};
  handOver(CastTypeAppWindow, {screen("main", 1)}, 77);
  startCasting();

  // The window is still there: capture goes on with it.
  controller->selectWindow(entry(castui::kKeyApp));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  view->picked(AppWindowInfo{});
  // No display request has to be answered here, unlike going back to the desktop: the window is
  // looked up and capture restarts at once.
  EXPECT_TRUE(controller->casting());
  EXPECT_EQ(controller->windowId(), 77);
  EXPECT_EQ(log.count("info screencast_windowGone"), 0);

  // The window was closed meanwhile: capture stays stopped and the user is told.
  controller->selectWindow(entry(castui::kKeyApp));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  // Only the size lookup loses the window while the grabber still knows it, so the lookup is what
  // tells the controller that it is gone.
  displays->windows.erase(77);
  view->picked(AppWindowInfo{});
  drainMainQueue();
  EXPECT_FALSE(controller->casting());
  // The type stays at window even though nothing is captured, so the failed return has not quietly
  // changed the source to the desktop.
  EXPECT_EQ(controller->castType(), CastTypeAppWindow);
  EXPECT_EQ(log.count("info screencast_windowGone"), 1);
  port->resume();  // nor does the receiver's resume start it
  controller->handleEncoderAvailability(true);
  EXPECT_FALSE(controller->casting());
  // A new choice does.
  controller->selectWindow(entry(castui::kKeyDesktop));
  vd->complete({screen("main", 1)});
  EXPECT_TRUE(controller->casting());
}

TEST_F(CastControllerTest, SourceChooserMarksTheCurrentSource) {
  handOver(CastTypeExtendedScreen, {screen("main", 1), screen("virtual", 2)});
  auto e = controller->sourceChooserEntries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (views::ListSelectEntry{"T:screencast_app", std::string("应用图标"), "no"}));
  EXPECT_EQ(e[1], (views::ListSelectEntry{"T:screencast_display", std::string("扩展屏小图标"), "yes"}));
  EXPECT_EQ(e[2], (views::ListSelectEntry{"T:screencast_window", std::string("显示器"), "no"}));
}

// ---- what is cast ----------------------------------------------------------------------------

TEST_F(CastControllerTest, OneHandedSourceServesCapturePointerAndEncoderAndASwitchMovesThemTogether) {
  std::vector<CastPoint> posted;
  pointer->setPostedEventObserver([&](const PostedPointerEvent& e) { posted.push_back(e.point); });
  // Built by hand because this test gives the source as one value through setCastSource, where the
  // usual hand-over sets the screens and the cast type separately.
  controller = ScreenCastController::create(deps());
  controller->setCastSource(
      {.castType = CastTypeExtendedScreen, .screens = {screen("main", 1), screen("virtual", 2)}, .isMainScreen = false});
  controller->viewDidLoad(view);
  controller->setStopScreen([this] { log.add("stopScreen"); });
  // The pointers themselves are compared: capture, pointer and encoder share one object, so a
  // single write moves all three and none can be left on the old screen.
  EXPECT_EQ(capture->source().get(), encoder->source().get());
  EXPECT_EQ(pointer->source().get(), encoder->source().get());
  startCasting();
  clock.advance(200ms);
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{320, 0, 160, 90}));
  const std::vector<uint8_t> click{0, 1, 0, 0, 0x10, 0, 0x10, 0};  // one left-down event
  port->control(click);
  pointer->waitUntilIdle();
  ASSERT_EQ(posted.size(), 1u);
  // The extended screen starts at x = 320 and the main screen covers 0 to 319, so the x value
  // alone tells which screen the click landed on.
  EXPECT_GE(posted.back().x, 320) << "on the extended screen";

  controller->selectWindow(entry(castui::kKeyDesktop));
  vd->complete({screen("main", 1)});
  drainMainQueue();
  const CastSource now = encoder->source()->snapshot();
  EXPECT_EQ(now.castType, CastTypeDesktop);
  EXPECT_TRUE(now.isMainScreen);
  EXPECT_EQ(controller->castSource().castType, CastTypeDesktop);
  clock.advance(200ms);
  EXPECT_EQ(grabber->lastRect(), (x11::GrabRect{0, 0, 320, 180}));
  // The same bytes as before the switch; only the shared source has changed, so the different
  // position comes from there.
  port->control(click);
  pointer->waitUntilIdle();
  // Exactly one more event, so the last point belongs to the second click and not to something the
  // switch posted.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_LT(posted.back().x, 320) << "on the main screen";
}

}  // namespace
}  // namespace pivra::test
