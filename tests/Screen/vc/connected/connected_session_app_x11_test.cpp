// The program itself on an X server of its own, driven through XTEST as a user would, against
// the scripted receiver of this process, on how the receiver's replies reach it: in every layout
// the receiver may give them, the name shows and a moderator's grant that comes seconds after
// "wait" starts the cast; a PLAY reply that comes in one read with a heartbeat reply still starts
// it; and a receiver that takes the connection and never answers OPTIONS gets the connection
// error, not a window that waits for ever. Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "home/pivracast_app.h"
#include "platform/defaults/defaults.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ReplyLayoutCases.h"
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
// The rows of the connected screen's "Connected to <name>" line; the name is drawn in blue.
constexpr int kNameTop = 50, kNameBottom = 80;

// How wide the blue ink of the connected screen's name line is (0: none).
int nameInkWidth(const QImage& shot) {
  int left = shot.width(), right = -1;
  for (int y = kNameTop; y < kNameBottom && y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.blue() > 200 && c.red() < 170 && c.blue() - c.red() > 80) left = std::min(left, x), right = std::max(right, x);
    }
  return right < 0 ? 0 : right - left + 1;
}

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
    ASSERT_TRUE(near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2)) << "the field is covered";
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

// Each layout with its moderator's grant that long after "wait"; from 6 s on a heartbeat went
// out during the wait, and the grant carries its number.
struct AppLayoutCase {
  receiver::ReplyLayout layout;
  std::chrono::milliseconds grantAfter;
};

void PrintTo(const AppLayoutCase& c, std::ostream* os) {
  *os << receiver::layoutName(c.layout) << ", grant after " << c.grantAfter.count() << " ms";
}

class ConnectedSessionAppLayout : public ConnectedSessionApp, public ::testing::WithParamInterface<AppLayoutCase> {};

TEST_P(ConnectedSessionAppLayout, TheNameShowsTheModeratorIsAskedAndItsLateGrantStartsTheCast) {
  const auto& [layout, grantAfter] = GetParam();
  // Not plain ASCII: a count in UTF-16 units differs from one in bytes.
  const std::string name = "Salle Zo\u00eb \u2013 \u00c9tage 2";
  peer.updateState([&](auto& s) {
    s.layout = layout;
    s.deviceName = name;
    s.moderatorControl = true;
  });
  peer.answerNext("MODERATOR_CONTROL", Answer::waitThenGrant(grantAfter, /*latestCseq=*/true));
  start();
  typeAddress();
  ASSERT_TRUE(waitFor([&] { return connectedShown(); })) << "no connected screen";
  const std::string shot = std::string("session_app_layout_") + receiver::layoutTestName(layout);
  app->screenshot(shot.c_str());
  // The name, whole and nothing after it: the 19 characters are about 9 pixels each.
  const int ink = nameInkWidth(app->grab());
  EXPECT_GE(ink, 19 * 6) << "the name is missing or cut";
  EXPECT_LE(ink, 19 * 12) << "more than the name";

  app->clickAt(kDesktopTileX, kTileY);
  ASSERT_TRUE(peer.waitForConnections(Channel::Media, 1, grantAfter + 30s)) << "the cast never started";
  EXPECT_TRUE(peer.waitForBytes(Channel::Media, 4096, 30s)) << "no pictures";
  const auto moderator = peer.requests("MODERATOR_CONTROL");
  ASSERT_EQ(moderator.size(), 1u) << "the moderator was not asked once";
  const auto announce = peer.requests("ANNOUNCE");
  ASSERT_EQ(announce.size(), 1u);
  if (grantAfter >= 6s) {
    bool heartbeatDuringTheWait = false;
    for (const auto& a : peer.requests("ACTIVE"))
      heartbeatDuringTheWait |= a.cseq > moderator[0].cseq && a.cseq < announce[0].cseq;
    EXPECT_TRUE(heartbeatDuringTheWait) << "the grant was to carry a heartbeat's number";
  }
  EXPECT_FALSE(app->otherWindow().has_value()) << "an alert came";
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ConnectedSessionAppLayout,
                         ::testing::Values(AppLayoutCase{receiver::ReplyLayout::Blocks, 1s},
                                           AppLayoutCase{receiver::ReplyLayout::DeviceFirst, 8s},
                                           AppLayoutCase{receiver::ReplyLayout::OneBlock, 1s},
                                           AppLayoutCase{receiver::ReplyLayout::LfLineEnds, 1s},
                                           AppLayoutCase{receiver::ReplyLayout::RequestStyleEnd, 1s},
                                           AppLayoutCase{receiver::ReplyLayout::Utf16ContentLength, 6s},
                                           AppLayoutCase{receiver::ReplyLayout::RequestStyleBody, 1500ms}),
                         [](const auto& info) { return receiver::layoutTestName(info.param.layout); });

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
