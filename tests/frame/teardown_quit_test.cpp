// A quitting process still tells the receiver that the session ends: the receiver peer
// records the TEARDOWN that the termination sent just before the process ended. A receiver that
// refused the session (busy) hears nothing at the quit.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/child_process.h"
#include "support/receiver/ReceiverPeer.h"

using namespace pivra::test;
using namespace pivra::test::receiver;
using namespace std::chrono_literals;

namespace {

TEST(TerminationTeardown, ReachesTheReceiverBeforeTheProcessEnds) {
  // Several quits in a row: the write must win the race with the exit every time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ReceiverPeer peer;
    ChildProcess app({TEARDOWN_HELPER, peer.address()}, {"QT_QPA_PLATFORM=offscreen"});
    auto line = app.readLine(30s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "connect 0");
    // The process is gone (its output ended) before we look.
    EXPECT_FALSE(app.readLine(30s).has_value());
    EXPECT_EQ(app.stop(), 0);
    ASSERT_TRUE(peer.waitForRequests("TEARDOWN", 1, 20s));
    const auto teardowns = peer.requests("TEARDOWN");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0].connection, 1);
    EXPECT_EQ(teardowns[0].ssrc(), peer.state().ssrc) << teardowns[0].raw;
  }
}

TEST(TerminationTeardown, NoneAfterABusyRefusal) {
  ReceiverPeer peer;
  peer.answerAlways("OPTIONS", Answer::busy());
  ChildProcess app({TEARDOWN_HELPER, peer.address()}, {"QT_QPA_PLATFORM=offscreen"});
  auto line = app.readLine(30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "connect 7");
  EXPECT_FALSE(app.readLine(30s).has_value());
  EXPECT_EQ(app.stop(), 0);
  // Whatever was still on its way has arrived once the session connection is closed.
  ASSERT_TRUE(peer.waitForClosed(Channel::Session, 1, 5s));
  EXPECT_TRUE(peer.requests("TEARDOWN").empty()) << "the refused session was never made";
  ASSERT_FALSE(peer.requests().empty());
  for (const auto& r : peer.requests()) EXPECT_EQ(r.raw.find("(null)"), std::string::npos) << r.raw;
}

}  // namespace
