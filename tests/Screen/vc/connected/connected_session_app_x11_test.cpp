// The program itself on an X server of its own, driven through XTEST as a user would, against
// the scripted receiver of this process, on how the receiver's replies reach it: a PLAY reply
// that comes in one read with a heartbeat reply still starts the cast, and a receiver that takes
// the connection and never answers OPTIONS gets the connection error, not a window that waits
// for ever. Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "home/pivracast_app.h"
#include "platform/defaults/defaults.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Answer;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

// Window points: the address field, a point of it the connected screen covers, the desktop tile.
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
constexpr int kDesktopTileX = 135, kTileY = 185;

class ConnectedSessionApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    peer.updateState([](auto& s) { s.moderatorControl = false; });
  }
  void TearDown() override {
    if (!app) return;
    EXPECT_EQ(app->stop(), 0);
    if (HasFailure()) std::printf("---- the program's log ----\n%s\n", app->log().c_str());
  }
  void start() {
    PivracastAppOptions o;
    // The version check at start asks a closed loopback port, never the real service.
    o.settings = [](const std::filesystem::path& file) {
      defaults::Defaults settings(file);
      settings.setString("updateServiceURL", "https://127.0.0.1:9");
      settings.synchronize();
    };
    app = std::make_unique<PivracastApp>(x, o);
    ASSERT_TRUE(app->started()) << "no home window";
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }));
  }
  void typeAddress() {
    app->clickAt(kFieldX, kFieldY);
    x.type(peer.address());
    x.pressReturn();
  }
  bool connectedShown() { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }

  X11Driver x;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
};

TEST_F(ConnectedSessionApp, APlayReplyGluedToAHeartbeatReplyStartsTheCast) {
  // The receiver answers an ACTIVE at the moment it answers PLAY: one write holds both.
  peer.answerNext("PLAY", Answer::success().glued(Answer::text([this](const auto&, const auto& s, const auto&) {
    const auto active = peer.requests("ACTIVE");
    return receiver::replies::heartbeat(active.empty() ? 0 : active.back().cseq, s.tvcount, s.showCount);
  })));
  start();
  typeAddress();
  ASSERT_TRUE(waitFor([&] { return connectedShown(); })) << "no connected screen";
  ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); })) << "the RTCP channel never spoke";
  app->screenshot("session_app_connected");
  app->clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer.waitForRequests("PLAY", 1));
  // The cast runs: the media channel carries pictures and the state packets say "casting".
  ASSERT_TRUE(peer.waitForConnections(Channel::Media, 1)) << "no media channel after the PLAY reply";
  EXPECT_TRUE(peer.waitForBytes(Channel::Media, 4096, 30s)) << "no pictures";
  EXPECT_TRUE(waitFor([&] {
    for (const auto& f : rtcpPeer->frames(1))
      if (f[5] == 2) return true;
    return false;
  })) << "the state packets never said casting";
  EXPECT_FALSE(app->otherWindow().has_value()) << "an alert came";
}

TEST_F(ConnectedSessionApp, AReceiverThatNeverAnswersOptionsShowsTheConnectionError) {
  peer.answerAlways("OPTIONS", Answer::silence());
  start();
  typeAddress();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
  // The reply's time-out is 10 s; a loaded machine may take a while longer to show it.
  std::optional<TopWindow> alert;
  ASSERT_TRUE(waitFor([&] { return (alert = app->otherWindow()).has_value(); }, 40s)) << "no connection error";
  EXPECT_FALSE(connectedShown());
  // The channel the receiver left unanswered is closed.
  EXPECT_TRUE(peer.waitForClosed(Channel::Session, 1));
  EXPECT_EQ(peer.connectionCount(Channel::Rtcp), 0);
  app->screenshot("session_app_options_unanswered");
  x.closeWindow(alert->id);
  ASSERT_TRUE(waitFor([&] { return !app->otherWindow().has_value(); }));
  EXPECT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); })) << "the field is covered";
  // It was the request's time-out (the log is complete once the program quit).
  EXPECT_EQ(app->stop(), 0);
  EXPECT_NE(app->log().find("no reply to Cseq 1 within 10 s"), std::string::npos);
}

}  // namespace
}  // namespace pivra::test
