// The program itself on an X server of its own, its receiver list fed by the avahi-daemon in the
// test run's network namespace (reached over the system bus, as the application reaches it).
// The receivers are published with a loopback address, where the scripted receiver of this
// process listens: a row's connect button opens a session there, a typed casting code of a
// listed receiver connects through the list, and with the receivers gone a refresh shows the
// no-receiver views and the tips panel. Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "Utils/NetService/CastingCode.h"
#include "home/pivracast_app.h"
#include "platform/mdns/mdns_peer.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"
#include "support/test_main_loop.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;
using test::runUntil;

constexpr int kHeight = PivracastApp::kHeight;
// Window points: the field; the white card and the connect button of list row `row`; the
// refresh image; the "see why" link; the tips panel's close button and a point of the panel
// below its text.
constexpr int kFieldX = 240, kFieldY = 123;
// A point of the field that no text reaches and the connected screen covers.
constexpr int kFieldBlankY = 110;
int rowY(int row) { return 178 + 26 + 53 * row; }
constexpr int kCardX = 145, kConnectX = 507;
constexpr int kRefreshX = 543, kRefreshY = 166;
constexpr int kSeeWhyX = 505, kSeeWhyY = 166;
constexpr int kTipsCloseX = 648, kTipsCloseY = 201;
constexpr int kTipsX = 600, kTipsY = 470;

class HomeAppList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    REQUIRE_MDNS_PEER();
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
    // The receivers' host name stands for the scripted receiver's loopback address.
    host = "pivra-rx-" + std::to_string(::getpid()) + ".local";
    address = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", mdnstest::netns(), "avahi-publish", "-a", "-R", host, peer.address()});
    app = std::make_unique<PivracastApp>(x);
    ASSERT_TRUE(app->started()) << "no home window";
    ASSERT_TRUE(waitFor([&] { return fieldShown(); })) << "the home window never showed its field";
  }
  void TearDown() override {
    if (app) {
      EXPECT_EQ(app->stop(), 0);
    }
  }

  std::unique_ptr<ChildProcess> publish(const std::string& name) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"ip", "netns", "exec", mdnstest::netns(),
                                                                   "avahi-publish", "-s", "-H", host, name,
                                                                   "_pivra._tcp", "3056"});
  }
  bool fieldShown() { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }
  bool rowShown(int row) { return near(app->pixel(kCardX, rowY(row)), 255, 255, 255, 2); }
  bool rowsShown(int rows) {
    for (int r = 0; r < rows; ++r)
      if (!rowShown(r)) return false;
    return !rowShown(rows);
  }
  // The no-receiver picture's pale screen, and no list row over it.
  bool noReceiverViewsShown() { return near(app->pixel(300, 240), 232, 238, 250, 6) && !rowShown(0); }
  bool tipsShown() { return near(app->pixel(kTipsX, kTipsY), 255, 255, 255, 2); }
  bool connectedScreenShown() {
    const QImage shot = app->grab();
    if (shot.isNull() || !near(shot.pixelColor(kFieldX, kFieldBlankY), 241, 243, 245, 2)) return false;
    for (int py = 55; py < 85; ++py)
      for (int px = 345; px < 660; ++px)
        if (near(shot.pixelColor(px, py), 55, 114, 251, 30)) return true;
    return false;
  }
  void disconnect() {
    const size_t teardowns = peer.requests("TEARDOWN").size();
    app->clickAt(575, kHeight - 36);
    ASSERT_TRUE(peer.waitForRequests("TEARDOWN", teardowns + 1));
    ASSERT_TRUE(waitFor([&] { return fieldShown(); })) << "the field did not come back";
  }

  X11Driver x;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::string host;
  std::unique_ptr<ChildProcess> address;
  std::unique_ptr<PivracastApp> app;
};

TEST_F(HomeAppList, PublishedReceiversAreListedAndConnectByTheirButtonAndByTheirCode) {
  // A code that, decoded, would stand for another address: only the list knows it is this
  // receiver's.
  const std::string code = castingcode::code8ForAddress("127.0.0.1").value();
  ASSERT_EQ(code.size(), 8u);
  const std::string firstName = mdnstest::unique("Room A") + "\nkey-a-" + std::to_string(::getpid()) + "\n000001";
  const std::string secondName = mdnstest::unique("Room B") + "\nkey-b-" + std::to_string(::getpid()) + "\n" + code;
  auto first = publish(firstName);
  ASSERT_TRUE(waitFor([&] { return rowsShown(1); })) << "the published receiver is not listed";
  auto second = publish(secondName);
  ASSERT_TRUE(waitFor([&] { return rowsShown(2); })) << "the second receiver is not listed";
  app->screenshot("app_list_two_receivers");

  // The first row's button: the receiver's service resolves to the scripted receiver.
  app->clickAt(kConnectX, rowY(0));
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1)) << "no session at the resolved address";
  EXPECT_EQ(peer.requests("OPTIONS")[0].header("Code"), std::nullopt) << "a pick sends no code";
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); })) << "no connected screen";
  app->screenshot("app_list_connected");
  disconnect();

  // The second receiver's code, typed: looked up among the listed receivers and resolved.
  app->clickAt(kFieldX, kFieldY);
  x.type(code);
  x.pressReturn();
  ASSERT_TRUE(peer.waitForRequests("OPTIONS", 2)) << "the typed code did not reach the listed receiver";
  EXPECT_EQ(peer.requests("OPTIONS")[1].header("Code"), std::optional<std::string>(code));
  ASSERT_TRUE(waitFor([&] { return connectedScreenShown(); }));
  disconnect();
  EXPECT_FALSE(app->otherWindow().has_value()) << "no alert on the way";

  // Unpublished: a row stays until a refresh, which then shows the no-receiver views. The
  // daemon reports a withdrawn receiver gone a moment later (a browse restarted meanwhile still
  // finds it): a browser of the test's own tells when.
  mdnstest::Events events;
  auto browser = mdnstest::browse(events);
  ASSERT_TRUE(runUntil([&] { return events.count(true, firstName) && events.count(true, secondName); }, 20s));
  first.reset();
  second.reset();
  ASSERT_TRUE(runUntil([&] { return events.count(false, firstName) && events.count(false, secondName); }, 20s))
      << "the daemon never reported the receivers gone";
  browser.reset();
  // The first removal left one receiver listed; the second an empty result, which keeps it.
  ASSERT_TRUE(waitFor([&] { return rowsShown(1); }, 20s));
  app->clickAt(kRefreshX, kRefreshY);
  const bool empty = waitFor([&] { return noReceiverViewsShown(); }, 20s);
  app->screenshot("app_no_receivers");
  if (!empty) {
    app->stop();
    FAIL() << "no no-receiver views after the refresh; the program's log:\n" << app->log();
  }

  app->clickAt(kSeeWhyX, kSeeWhyY);
  ASSERT_TRUE(waitFor([&] { return tipsShown(); }, 20s)) << "the tips panel did not open";
  app->screenshot("app_no_receivers_tips");
  app->clickAt(kTipsCloseX, kTipsCloseY);
  ASSERT_TRUE(waitFor([&] { return !tipsShown(); }, 20s)) << "the tips panel did not close";
  EXPECT_TRUE(noReceiverViewsShown());
}

}  // namespace
}  // namespace pivra::test
