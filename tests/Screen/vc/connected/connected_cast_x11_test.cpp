// Casting from the connected screen with the real controllers and views (Qt offscreen) over the
// real session manager and channels, against the scripted receiver on loopback; the picture is
// grabbed from the suite's Xvfb (RandR), the extended screen is a real RandR monitor made by the
// display engine, the window picker lists the X server's windows, and the sound devices are
// PulseAudio's null sinks. The receiver's recorded media stream is decoded and its colours read
// back. Screenshots of the approval overlay, the notice and the sound chooser go to artifacts.
#include "Screen/vc/connected/connected_x11_fixture.h"

namespace pivra {
namespace {

using namespace connectedx11;

using namespace std::chrono_literals;
using test::receiver::Answer;
using test::receiver::Channel;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;

// The moderator asks to wait, then grants, as two replies to the one request.
Answer waitThenGrant() { return Answer::waitThenGrant(1500ms); }

TEST_F(ConnectedCastX11, TheDesktopTileWaitsForTheModeratorAndCastsTheDesktop) {
  testWindow(480, 270, 960, 540, 0xff0000, "Redbox");  // the middle quarter of the desktop
  connect();
  peer.answerNext("MODERATOR_CONTROL", waitThenGrant());
  test::click(screen()->windowBgView());
  ASSERT_TRUE(waitFor([&] { return approvalShown(); })) << "no approval-wait overlay";
  EXPECT_FALSE(loadingShown());
  EXPECT_EQ(views::AuthorView::sharedIntance()->title()->text(), views::LocalizedQString("等待授权......"));
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty());
  screenshot("connected_approval_overlay");
  ASSERT_TRUE(waitFor([&] { return !approvalShown(); }));
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  const std::string announce = peer.requests("ANNOUNCE")[0].raw;
  EXPECT_TRUE(hasLine(announce, "Width=integer:1920\r\n")) << announce;
  EXPECT_TRUE(hasLine(announce, "Height=integer:1080\r\n")) << announce;
  ASSERT_TRUE(waitFor([&] { return casting(); })) << "the casting screen does not cover the screen";
  EXPECT_EQ(castScreen()->controller().castType(), CastTypeDesktop);
  EXPECT_TRUE(window->isMinimized()) << "the home window goes to the task bar at the cast's start";

  auto picture = pictures(5);
  ASSERT_TRUE(picture) << "no decodable pictures reached the receiver";
  EXPECT_EQ(picture->width() * 1080, picture->height() * 1920) << "the desktop's shape";
  savePicture(*picture, "received_desktop");
  EXPECT_TRUE(isRed(at(*picture, 0.5, 0.5))) << "the red window in the middle of the desktop: " << at(*picture, 0.5, 0.5);
  EXPECT_FALSE(isRed(at(*picture, 0.1, 0.1)));

  ASSERT_TRUE(endCast());
  EXPECT_FALSE(window->isMinimized()) << "the home window is back";
  ASSERT_TRUE(requestsReach("BYE", 1));
  EXPECT_EQ(sessionMethods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "ANNOUNCE", "SETUP", "PLAY", "BYE"}));

  // The connected screen is usable at once: the next cast asks again and casts.
  test::click(screen()->windowBgView());
  ASSERT_TRUE(requestsReach("MODERATOR_CONTROL", 2));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  ASSERT_TRUE(endCast());
}

TEST_F(ConnectedCastX11, RefusalsShowTheirToastsAndAFailedPlayLeavesNoCastingScreen) {
  connect();
  const struct {
    int64_t answer;
    const char* key;
  } refusals[] = {{6, "请求被拒绝"}, {5, "请求超时"}, {3, "接收端已禁用此功能"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.key);
    peer.updateState([&](auto& s) { s.moderatorAnswer = r.answer; });
    test::click(screen()->windowBgView());
    ASSERT_TRUE(waitFor([&] { return toast() == views::LocalizedQString(r.key); }));
    EXPECT_TRUE(waitFor([&] { return !loadingShown(); }));
    EXPECT_FALSE(approvalShown());
    ASSERT_TRUE(waitFor([&] { return toast().isEmpty(); }, 20s));
  }
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty());

  // A permission reply without success: the overlay goes and a toast says why.
  peer.answerNext("MODERATOR_CONTROL", Answer::failure());
  test::click(screen()->windowBgView());
  ASSERT_TRUE(waitFor([&] { return toast() == receiverText("castNotStarted"); }));
  EXPECT_TRUE(waitFor([&] { return !loadingShown(); }));
  ASSERT_TRUE(waitFor([&] { return toast().isEmpty(); }, 20s));

  // Granted, but PLAY fails.
  peer.updateState([](auto& s) { s.moderatorAnswer = 1; });
  peer.answerNext("PLAY", Answer::failure());
  const size_t byes = peer.requests("BYE").size();
  test::click(screen()->windowBgView());
  ASSERT_TRUE(waitFor([&] { return toast() == receiverText("castNotStarted"); }));
  ASSERT_TRUE(requestsReach("BYE", byes + 1)) << "the grant and the channels are given back";
  test::runFor(300ms);
  EXPECT_EQ(castScreen(), nullptr);
  EXPECT_FALSE(screen()->controller().onPush());
  EXPECT_FALSE(loadingShown());
  EXPECT_EQ(info.rtspStatusType(), SessionStatusConnected);
}

TEST_F(ConnectedCastX11, TheExtendedTileMakesAMonitorShowsTheNoticeAndCastsIt) {
  auto backend = x11::DisplayBackend::shared();
  ASSERT_TRUE(backend);
  ASSERT_EQ(backend->onlineDisplays()->size(), 1u) << "the suite's Xvfb starts with one screen";
  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  test::click(screen()->entensionWindowBgView());
  ASSERT_TRUE(waitFor([&] { return screen()->castWarningView() && screen()->castWarningView()->isVisible(); }))
      << "no first-use notice";
  const auto displays = *backend->onlineDisplays();
  ASSERT_EQ(displays.size(), 2u) << "a RandR monitor was made";
  const x11::DisplayRect ext = displays.back().bounds;
  screenshot("connected_extended_notice");
  test::runFor(300ms);
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty()) << "ANNOUNCE waits for the notice";
  test::click(screen()->entensionWindowBgView());  // ignored while the notice is open
  // A green window over the whole new monitor.
  testWindow(int16_t(ext.x), int16_t(ext.y), uint16_t(ext.width), uint16_t(ext.height), 0x00ff00, "Greenbox");
  test::click(screen()->castWarningView()->closeBtn());
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  EXPECT_TRUE(defaults::Defaults::standard().hasKey("CastWarning"));
  EXPECT_FALSE(defaults::Defaults::standard().boolForKey("CastWarning"));
  const std::string announce = peer.requests("ANNOUNCE")[0].raw;
  EXPECT_TRUE(hasLine(announce, "Width=integer:" + std::to_string(ext.width) + "\r\n")) << announce;
  EXPECT_TRUE(hasLine(announce, "Height=integer:" + std::to_string(ext.height) + "\r\n")) << announce;
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(castScreen()->controller().castType(), CastTypeExtendedScreen);
  EXPECT_FALSE(castScreen()->controller().isMainScreen());
  auto picture = pictures(5);
  ASSERT_TRUE(picture);
  savePicture(*picture, "received_extended");
  EXPECT_TRUE(isGreen(at(*picture, 0.5, 0.5))) << "the monitor's area is cast: " << at(*picture, 0.5, 0.5);
  EXPECT_TRUE(isGreen(at(*picture, 0.1, 0.9)));
  EXPECT_EQ(peer.requests("ANNOUNCE").size(), 1u);
  ASSERT_TRUE(endCast());
  EXPECT_TRUE(waitFor([&] { return backend->onlineDisplays()->size() == 1u; })) << "the monitor goes with the cast";
}

// The receiver ends the session while an attempt waits under the loading overlay (no answer
// to the permission request yet) or the approval-wait overlay: both go with the screen, and
// the home window takes clicks again.
TEST_F(ConnectedCastX11, TheReceiversEndTakesDownTheOverlaysOfAnAttempt) {
  struct Case {
    const char* name;
    bool wait;  // the moderator asks to wait, else it never answers
  };
  for (const Case c : {Case{"waiting for the permission reply", false}, Case{"under the approval wait", true}}) {
    SCOPED_TRACE(c.name);
    connect();
    if (c.wait) {
      peer.updateState([](auto& s) { s.moderatorAnswer = 2; });
    } else {
      peer.answerNext("MODERATOR_CONTROL", Answer::silence());
    }
    test::click(screen()->windowBgView());
    ASSERT_TRUE(waitFor([&] { return c.wait ? approvalShown() : loadingShown(); }));
    ASSERT_TRUE(pushStatus(0));
    ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); })) << "the connected screen stays";
    EXPECT_TRUE(waitFor([&] { return !loadingShown() && !approvalShown(); })) << "an overlay stays over the home window";
    EXPECT_TRUE(takesClicks(home->inputField())) << "the address field is covered";
    screenshot(c.wait ? "home_after_end_under_approval_wait" : "home_after_end_under_loading");
    EXPECT_TRUE(peer.requests("ANNOUNCE").empty());
  }
}

// An extended-screen attempt cut short, by the receiver's end while the first-use notice is open
// or by the user's disconnect before the media channel is up, leaves no monitor behind and none
// stored for the next start.
TEST_F(ConnectedCastX11, AnExtendedAttemptCutShortLeavesNoMonitorBehind) {
  auto backend = x11::DisplayBackend::shared();
  ASSERT_TRUE(backend);
  ASSERT_EQ(backend->onlineDisplays()->size(), 1u) << "the suite's Xvfb starts with one screen";
  auto& settings = defaults::Defaults::standard();

  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  test::click(screen()->entensionWindowBgView());
  ASSERT_TRUE(waitFor([&] { return screen()->castWarningView() && screen()->castWarningView()->isVisible(); }));
  ASSERT_EQ(backend->onlineDisplays()->size(), 2u);
  EXPECT_EQ(settings.integerForKey("numOfDummyDisplays"), 1);
  ASSERT_TRUE(pushStatus(0));
  ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); }));
  EXPECT_TRUE(waitFor([&] { return backend->onlineDisplays()->size() == 1u; })) << "the monitor stays";
  EXPECT_EQ(settings.integerForKey("numOfDummyDisplays"), 0) << "it would come back at the next start";

  settings.setBool("CastWarning", true);
  connect();
  peer.answerNext("ANNOUNCE", Answer::silence());
  test::click(screen()->entensionWindowBgView());
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  ASSERT_EQ(backend->onlineDisplays()->size(), 2u);
  test::click(screen()->disconnectBtn());
  ASSERT_TRUE(requestsReach("TEARDOWN", 2));
  ASSERT_TRUE(waitFor([&] { return !home->hasConnectedScreen(); }));
  EXPECT_TRUE(waitFor([&] { return backend->onlineDisplays()->size() == 1u; })) << "the monitor stays";
  EXPECT_EQ(settings.integerForKey("numOfDummyDisplays"), 0);
  EXPECT_EQ(castScreen(), nullptr);
}

TEST_F(ConnectedCastX11, TheWindowTilesPickerListsAWindowAndThatWindowIsCast) {
  const uint32_t notes = testWindow(300, 200, 640, 480, 0x00ff00, "Notes");
  testWindow(1000, 300, 400, 300, 0xff0000, "Sketch");
  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  test::click(screen()->appWindowBgView());
  auto* panel = screen()->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr) << "no window picker";
  ASSERT_EQ(panel->numberOfRows(), 2);
  int row = -1;
  for (int i = 0; i < panel->numberOfRows(); ++i)
    if (panel->cellAt(i)->title()->text() == "Notes") row = i;
  ASSERT_GE(row, 0);
  // In the connected screen's view: 134 from the left, its bottom 97 above the view's bottom.
  EXPECT_EQ(panel->geometry(), QRect(134, screen()->height() - 97 - 303, 423, 303));
  screenshot("connected_window_picker");
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty());
  panel->selectRow(row);
  ASSERT_TRUE(requestsReach("ANNOUNCE", 1));
  EXPECT_TRUE(hasLine(peer.requests("ANNOUNCE")[0].raw, "Width=integer:1920\r\n"));
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(castScreen()->controller().castType(), CastTypeAppWindow);
  EXPECT_EQ(castScreen()->controller().windowId(), int64_t(notes));
  auto picture = pictures(5);
  ASSERT_TRUE(picture);
  savePicture(*picture, "received_window");
  EXPECT_TRUE(isGreen(at(*picture, 0.5, 0.5))) << at(*picture, 0.5, 0.5);
  // The window alone, in the middle of a canvas of the main screen's size: where the other
  // window lies on the desktop the canvas is empty.
  EXPECT_FALSE(isRed(at(*picture, 0.7, 0.4))) << at(*picture, 0.7, 0.4);
  EXPECT_FALSE(isGreen(at(*picture, 0.7, 0.4)));
  EXPECT_EQ(picture->width(), 1920);
  ASSERT_TRUE(endCast());
}

TEST_F(ConnectedCastX11, TheSoundChoiceGoesWithTheNextCastOnly) {
  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  ASSERT_NE(defaultSink(), "PivraAudio");
  const std::string builtIn = defaultSink();
  test::click(screen()->voiceBgView());
  views::ListSelectView* list = screen()->voiceList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rows().size(), 2u);
  EXPECT_EQ(list->geometry().top(), screen()->voiceBgView()->geometry().bottom() + 1 + 7) << "below the sound area";
  EXPECT_EQ(list->width(), screen()->voiceBgView()->width());
  EXPECT_EQ(list->height(), 96);
  screenshot("connected_sound_chooser");
  const size_t statePackets = rtcpPeer->frames(1).size();
  list->rows()[0]->clickItem();  // the receiver
  EXPECT_EQ(screen()->voiceList(), nullptr);
  EXPECT_EQ(screen()->voiceLabel()->text(), views::LocalizedQString("screencast_bigScreen"));
  EXPECT_TRUE(info.is_openVoice());
  test::runFor(300ms);
  EXPECT_EQ(rtcpPeer->frames(1).size(), statePackets) << "the pick sends nothing";
  EXPECT_EQ(defaultSink(), builtIn) << "and switches no device";

  test::click(screen()->windowBgView());
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  ASSERT_TRUE(waitFor([&] {
    const auto frames = rtcpPeer->frames(1);
    return frames.size() > statePackets && frames.back()[5] == 2;
  })) << "no state packet after PLAY";
  EXPECT_EQ(rtcpPeer->frames(1).back()[8], 1) << "the sound goes to the receiver";
  EXPECT_TRUE(waitFor([&] { return defaultSink() == "PivraAudio"; })) << "the casting screen routes the sound";
  ASSERT_TRUE(endCast());
  EXPECT_TRUE(waitFor([&] { return defaultSink() == builtIn; }));
}

}  // namespace
}  // namespace pivra
