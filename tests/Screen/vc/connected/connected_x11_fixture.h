#pragma once
// The connected screen's x11 fixture: the real home window with its connected screen (Qt
// offscreen), the real session manager and channels against the scripted receiver on loopback,
// the suite's Xvfb and PulseAudio; helpers to connect, wait, read the overlays and decode what
// the receiver got.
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
#include "views/core/LocalizedString.h"

namespace pivra::connectedx11 {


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
  test::decodeMediaPictures(stream, [&](const codec::I420BufferPtr& p) {
    ++out.pictures;
    out.last = p;
  });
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
  // The receiver's state packet for this session (asking for an echo, so it is never taken for
  // the echo of one of ours).
  bool pushStatus(uint8_t status) {
    const auto v = static_cast<uint32_t>(info.ssrcIntValue());
    return peer.push(Channel::Rtcp, Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 1, status,
                                          0, 0, 0, 0, 0, 0, 0, 0});
  }
  // Whether a click on the widget's middle reaches it, nothing laid over it.
  bool takesClicks(QWidget* w) {
    QWidget* top = w->window();
    QWidget* hit = top->childAt(w->mapTo(top, w->rect().center()));
    return hit && (hit == w || w->isAncestorOf(hit));
  }
  bool loadingShown() { return views::LoadingView::sharedIntance()->isShown(); }
  bool approvalShown() { return views::AuthorView::sharedIntance()->isShown(); }
  QString toast() {
    auto* t = views::ToastHUD::toastOn(window);
    return t ? t->labelText() : QString();
  }
  // The text of `key` with the receiver peer's name filled in.
  QString receiverText(const char* key) {
    return QString::fromStdString(
        views::filledIn(views::LocalizedString(key), {{"name", peer.state().deviceName}}));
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
  // `connection`: of that media connection only (0: all of them).
  codec::I420BufferPtr pictures(int n, int connection = 0) {
    for (uint32_t id : ours) xcb_clear_area(client.connection(), 0, id, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(client.connection(), xcb_get_input_focus(client.connection()), nullptr));
    const int before = decode(peer.bytes(Channel::Media, connection)).pictures;
    // Decoding the whole stream is slow under the sanitizers: look every 300 ms.
    for (int i = 0; i < 70; ++i) {
      test::runFor(300ms);
      const Decoded d = decode(peer.bytes(Channel::Media, connection));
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

}  // namespace pivra::connectedx11
