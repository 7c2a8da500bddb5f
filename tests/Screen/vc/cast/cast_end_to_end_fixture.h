#pragma once
// The end-to-end cast tests' fixture: the real session stack against the scripted receiver, the
// recording home and connected screens, the real virtual-display engine (no sleep watcher,
// headless alerts), and the casting screen's controller on the process's own pipeline over the
// X server of $DISPLAY. Derived fixtures check their server in SetUp, then startSession().

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Screen/vc/cast/cast_controller_fixture.h"
#include "Screen/vc/cast/end_to_end_support.h"
#include "display/virDisplay.h"
#include "platform/x11/display_backend.h"
#include "protocol/TCPProtocolManager.h"
#include "protocol/scratch_config.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/screens/RecordingScreens.h"
#include "support/screens/SessionStack.h"

namespace pivra::test {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
using screens::RecordingConnectedScreen;
using screens::RecordingHomeScreen;

// The screens as the window server lists them.
inline ScreenList onlineScreens() {
  ScreenList out;
  if (auto online = x11::DisplayBackend::shared()->onlineDisplays())
    for (const auto& d : *online) out.push_back(std::make_shared<ScreenModel>(ScreenModel{d.name, d.id}));
  return out;
}

class CastEndToEndFixture : public ::testing::Test, protected SessionStack {
 protected:
  void startSession() {
    display::virDisplay::setSleepWatcherFactory(nullptr);  // no logind here
    peer = std::make_unique<ReceiverPeer>();
    peer->setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer->setChannelHandler(Channel::Control, controlPeer);
    build(info);
    home = RecordingHomeScreen::create(*m);
    home->viewDidLoad();
    screen = RecordingConnectedScreen::create(*m);
    screen->viewDidLoad();
  }
  void TearDown() override {
    if (!peer) return;
    if (controller) controller->disconnect();
    runFor(50ms);
    controller.reset();
    stop();
    runFor(50ms);
    display::virDisplay::resetForTesting();
    drainMainQueue();
    display::virDisplay::setSleepWatcherFactory({});
  }

  // The connected screen's hand-over to the casting screen.
  void handOver(CastType type, ScreenList screens, bool isMainScreen, std::shared_ptr<CastDisplaySwitch> displays) {
    auto d = ScreenCastController::applicationDependencies({&info, media, false});
    d.manager = makeSessionPort(m.get());
    d.sound = std::make_shared<FakeSound>(log);
    d.virtualDisplay = std::move(displays);
    controller = ScreenCastController::create(d);
    controller->setScreens(std::move(screens));
    controller->setIsMainScreen(isMainScreen);
    controller->setCastType(type);
    view = std::make_shared<FakeView>(log, info);
    controller->viewDidLoad(view);
    controller->setStopScreen([this] {
      log.add("stopScreen");
      screen->handleCastScreenStopped();
    });
  }

  // Lets time pass in steps, so the capture timer ticks and the sockets keep up in real time.
  void castFor(std::chrono::milliseconds virtualTime) {
    for (auto t = 0ms; t < virtualTime; t += 50ms) {
      clock.advance(50ms);
      runFor(5ms);
    }
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    return runUntil(
        [&] {
          clock.advance(10ms);
          return pred();
        },
        timeout);
  }
  size_t mediaBytes() const { return peer->bytes(Channel::Media).size(); }
  // The media bytes once nothing more has come for half a second of real time. No virtual time
  // passes meanwhile, so no grab falls due: what still comes was captured before, and a loaded
  // machine's encoder can take far longer than a few loop turns to hand it over.
  size_t quietMediaBytes() {
    size_t last = mediaBytes();
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      runFor(50ms);
      const size_t now = mediaBytes();
      if (now != last) {
        last = now;
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince >= 500ms) {
        break;
      }
    }
    return last;
  }
  std::vector<std::string> sessionMethods() const {
    std::vector<std::string> out;
    for (const auto& r : peer->requests())
      if (r.method != "ACTIVE") out.push_back(r.method);
    return out;
  }

  ScratchConfig config;
  ManualClockScope clock;
  NetServiceInfo info;
  EventLog log;
  std::unique_ptr<ReceiverPeer> peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::shared_ptr<FramedChannelHandler> controlPeer = FramedChannelHandler::control();
  std::shared_ptr<RecordingHomeScreen> home;
  std::shared_ptr<RecordingConnectedScreen> screen;
  std::shared_ptr<ScreenCastController> controller;
  std::shared_ptr<FakeView> view;
};

}  // namespace pivra::test
