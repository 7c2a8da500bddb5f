// Casting from the connected screen with the real controllers and views (Qt offscreen) over the
// real session manager and channels, against the scripted receiver on loopback; the picture is
// grabbed from the suite's Xvfb (RandR), the extended screen is a real RandR monitor made by the
// display engine, the window picker lists the X server's windows, and the sound devices are
// PulseAudio's null sinks. The receiver's recorded media stream is decoded and its colours read
// back. Screenshots of the approval overlay, the notice and the sound chooser go to artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPointer>

#include <cstdlib>
#include <memory>

#include "Screen/vc/capture/capture_test_support.h"
#include "Screen/vc/cast/ui/ScreenCastViewController.h"
#include "Screen/vc/connected/ui/CastWarningView.h"
#include "Screen/vc/connected/ui/ConnectedViewController.h"
#include "display/virDisplay.h"
#include "frame/AppDelegate.h"
#include "home/home_fakes.h"
#include "home/home_test_support.h"
#include "home/ui/ColorLineTextField.h"
#include "home/ui/HomeViewController.h"
#include "home/ui/HomeWindowController.h"
#include "media/AudioManager.h"
#include "platform/codec/h264_decoder.h"
#include "platform/defaults/defaults.h"
#include "platform/x11/display_backend.h"
#include "platform/x11/windows/xcb_test_windows.h"
#include "protocol/scratch_config.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/SessionScript.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"
#include "views/AuthorView.h"
#include "views/FlatButton.h"
#include "views/ListSelectView.h"
#include "views/LoadingView.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/QtOverlayService.h"
#include "views/ToastHUD.h"
#include "views/WIndowManager.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;
using test::receiver::Answer;
using test::receiver::Channel;
using test::receiver::FramedChannelHandler;
using test::receiver::ReceiverPeer;
namespace replies = test::receiver::replies;

class NoDiscovery : public home::HomeDiscoveryPort {
 public:
  mdns::ServicePtr getServiceWithCode(const std::string&) override { return nullptr; }
  void resolvingIPAddressesAddress(const mdns::ServicePtr&, AddressBlock) override {}
  std::string analysisCode6BitToIp(const std::string&) override { return ""; }
};

// The last picture the receiver can decode from the recorded stream, and how many there were.
struct Decoded {
  int pictures = 0;
  codec::I420BufferPtr last;
};
Decoded decode(const Bytes& stream) {
  Decoded out;
  auto decoder = codec::openH264Decoder({});
  if (!decoder.decoder) return out;
  // NAL units gathered into access units: a picture may come in several slices, and the next
  // picture begins with a parameter set or a slice whose first macroblock is 0.
  Bytes unit;
  bool hasSlice = false;
  auto flush = [&] {
    if (hasSlice) {
      auto r = decoder.decoder->decode(unit);
      if (r.status == codec::H264DecodeStatus::Picture && r.picture) {
        ++out.pictures;
        out.last = r.picture;
      }
    }
    unit.clear();
    hasSlice = false;
  };
  for (const auto& p : test::splitMediaStream(stream)) {
    if (p.header.kind != MediaPacketKindPicture || !p.startCodeOk || p.payload.empty()) continue;
    const int type = p.payload[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool firstSlice = slice && p.payload.size() > 1 && (p.payload[1] & 0x80);
    if (hasSlice && (firstSlice || type == 6 || type == 7 || type == 8 || type == 9)) flush();
    unit.insert(unit.end(), std::begin(kMediaStartCode), std::end(kMediaStartCode));
    unit.insert(unit.end(), p.payload.begin(), p.payload.end());
    hasSlice = hasSlice || slice;
  }
  flush();
  return out;
}

struct Yuv {
  int y, u, v;
};
// The colour at a fraction of the picture's width and height.
Yuv at(const codec::I420Buffer& b, double fx, double fy) {
  const int x = std::min(b.width() - 1, int(fx * b.width())), y = std::min(b.height() - 1, int(fy * b.height()));
  const size_t c = size_t(y / 2) * b.strideUV() + x / 2;
  return {b.dataY()[size_t(y) * b.strideY() + x], b.dataU()[c], b.dataV()[c]};
}
std::ostream& operator<<(std::ostream& o, Yuv c) { return o << "Y " << c.y << " U " << c.u << " V " << c.v; }
// The picture as the receiver would show it, for the eye.
void savePicture(const codec::I420Buffer& b, const char* name) {
  QImage img(b.width(), b.height(), QImage::Format_RGB32);
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x) {
      const size_t c = size_t(y / 2) * b.strideUV() + x / 2;
      const double Y = 1.164 * (b.dataY()[size_t(y) * b.strideY() + x] - 16), U = b.dataU()[c] - 128, V = b.dataV()[c] - 128;
      auto clamp = [](double v) { return std::max(0, std::min(255, int(v))); };
      img.setPixel(x, y, qRgb(clamp(Y + 1.596 * V), clamp(Y - 0.392 * U - 0.813 * V), clamp(Y + 2.017 * U)));
    }
  QDir().mkpath(ARTIFACT_DIR);
  img.save(QString("%1/%2.png").arg(ARTIFACT_DIR, name));
}
bool isRed(Yuv c) { return c.v > 200 && c.u < 120; }
bool isGreen(Yuv c) { return c.v < 80 && c.u < 80 && c.y > 110; }

class ConnectedCastX11 : public ::testing::Test, protected test::SessionStack {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (Xvfb of scripts/test-peers.sh)";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio (scripts/test-peers.sh)";
    if (!client.ok()) GTEST_SKIP() << "no X server";
    display::virDisplay::setSleepWatcherFactory(nullptr);
    views::installQtOverlayService();
    frame::AppDelegate::installOverlayWindow();
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    build(info);
    AudioManager::sharedManager().loadDevices();  // the built-in output is the default

    home::HomeController::Dependencies d;
    d.session = &info;
    d.manager = home::makeHomeSessionPort(m.get());
    d.discovery = std::make_shared<NoDiscovery>();
    d.sound = std::make_shared<test::home::FakeSound>(soundLog);
    ConnectedScreenController::Dependencies c;
    c.session = &info;
    c.manager = makeConnectedSessionPort(m.get());
    c.castScreenDependencies = [this] {
      auto cd = ScreenCastController::applicationDependencies({&info, media, false});
      cd.manager = makeSessionPort(m.get());
      return cd;
    };
    frame::AppDelegate::setRootViewControllerFactory([d, c] { return std::make_unique<home::HomeWindowController>(d, c); });
    auto* root = static_cast<home::HomeWindowController*>(frame::AppDelegate::shareAppDelegate().rootViewController());
    window = root->window();
    frame::AppDelegate::shareAppDelegate().setShowWindow(window);
    window->show();
    home = root->contentViewController();
  }
  void TearDown() override {
    if (!home) return;
    if (auto* s = screen()) {
      if (auto* cast = s->castScreen()) cast->controller().clickEndBtn();
    }
    test::runFor(200ms);
    frame::AppDelegate::shareAppDelegate().resetRootViewControllerForTesting();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    stop();
    test::runFor(50ms);
    display::virDisplay::sharedInstance().deleteDisplayWithBlock(nullptr);
    test::runFor(300ms);
    display::virDisplay::resetForTesting();
    frame::AppDelegate::setRootViewControllerFactory(nullptr);
    views::setOverlayService(nullptr);
    views::setApprovalWaitOverlay(nullptr);
  }

  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return test::runUntil(
        [&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return pred();
        },
        timeout);
  }
  ConnectedViewController* screen() const { return home ? home->connectedViewController() : nullptr; }
  void connect() {
    auto* field = home->inputField();
    field->setFocus();
    field->clear();
    test::typeText(field, QString::fromStdString(peer.address()));
    test::key(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return home->hasConnectedScreen() && !loadingShown(); })) << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); })) << "the RTCP channel never spoke";
  }
  bool loadingShown() { return views::LoadingView::sharedIntance()->isShown(); }
  bool approvalShown() { return views::AuthorView::sharedIntance()->isShown(); }
  QString toast() {
    auto* t = views::ToastHUD::toastOn(window);
    return t ? t->labelText() : QString();
  }
  ScreenCastViewController* castScreen() { return screen() ? screen()->castScreen() : nullptr; }
  bool casting() {
    auto* c = castScreen();
    return c && c->isVisible() && c->geometry() == screen()->rect() && screen()->controller().onPush();
  }
  void screenshot(const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  std::vector<std::string> sessionMethods() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests())
      if (r.method != "ACTIVE") out.push_back(r.method);
    return out;
  }
  // Waits (the main queue running) until the receiver has seen `n` requests of `method`.
  bool requestsReach(const char* method, size_t n) {
    return waitFor([&] { return peer.requests(method).size() >= n; });
  }
  bool hasLine(const std::string& raw, const std::string& line) { return raw.find(line) != std::string::npos; }
  // The receiver's pictures: at least `n` decodable ones, the last of them kept.
  // The test windows are painted again first: starting the display engine resizes the
  // framebuffer, which loses what was drawn (a real application repaints on the exposure).
  codec::I420BufferPtr pictures(int n) {
    for (uint32_t id : ours) xcb_clear_area(client.connection(), 0, id, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(client.connection(), xcb_get_input_focus(client.connection()), nullptr));
    const int before = decode(peer.bytes(Channel::Media)).pictures;
    // Decoding the whole stream is slow under the sanitizers: look every 300 ms.
    for (int i = 0; i < 70; ++i) {
      test::runFor(300ms);
      const Decoded d = decode(peer.bytes(Channel::Media));
      if (d.pictures >= before + n) return d.last;
    }
    return nullptr;
  }
  // Ends a shown cast with its end control; true once the connected screen is back.
  bool endCast() {
    auto* cast = castScreen();
    if (!cast) return false;
    test::click(cast->endBtn());
    return waitFor([&] { return !castScreen() && !screen()->controller().onPush(); });
  }
  std::string defaultSink() {
    auto& a = AudioManager::sharedManager();
    return a.deviceNameForID(a.defaultDeviceID(false));
  }
  // A window of another process (the test's parent) on the X server.
  uint32_t testWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t fill, const char* cls) {
    test::TestWindowSpec s;
    s.x = x, s.y = y, s.width = w, s.height = h;
    s.wmClass = cls;
    s.pid = static_cast<uint32_t>(getppid());
    s.fill = fill;
    const uint32_t id = client.createWindow(s);
    // Painted now: the fill is the window's background, drawn on an exposure.
    xcb_clear_area(client.connection(), 0, id, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(client.connection(), xcb_get_input_focus(client.connection()), nullptr));
    ours.push_back(id);
    client.setClientListStacking(ours);
    return id;
  }

  test::ScratchConfig config;
  test::XcbTestClient client;
  std::vector<uint32_t> ours;
  NetServiceInfo info;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  test::home::Log soundLog;
  QWidget* window = nullptr;
  home::HomeViewController* home = nullptr;
};

// The moderator asks to wait, then grants, as two replies to the one request.
Answer waitThenGrant() {
  auto reply = [](int64_t answer) {
    return Answer::text([answer](const test::receiver::SessionRequest& r, const test::receiver::ReceiverState&,
                                 const test::receiver::ReplyContext&) {
      return replies::moderatorControl(r.cseq, answer, 0);
    });
  };
  Answer a = reply(2);
  a.then(reply(1).after(1500ms));
  return a;
}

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
    ASSERT_TRUE(waitFor([&] { return toast().isEmpty(); }, 5s));
  }
  EXPECT_TRUE(peer.requests("ANNOUNCE").empty());

  // A permission reply without success: the overlay goes and a toast says why.
  peer.answerNext("MODERATOR_CONTROL", Answer::failure());
  test::click(screen()->windowBgView());
  ASSERT_TRUE(waitFor([&] { return toast() == views::LocalizedQString("connect_error_tips"); }));
  EXPECT_TRUE(waitFor([&] { return !loadingShown(); }));
  ASSERT_TRUE(waitFor([&] { return toast().isEmpty(); }, 5s));

  // Granted, but PLAY fails.
  peer.updateState([](auto& s) { s.moderatorAnswer = 1; });
  peer.answerNext("PLAY", Answer::failure());
  const size_t byes = peer.requests("BYE").size();
  test::click(screen()->windowBgView());
  ASSERT_TRUE(waitFor([&] { return toast() == views::LocalizedQString("connect_error_tips"); }));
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
