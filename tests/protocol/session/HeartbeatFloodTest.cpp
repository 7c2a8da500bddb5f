// A heartbeat reply the size of the receiver's choosing: one read with "Connection:ACTIVE" and
// 200,000 CR LF pairs (400 KB). The reply is handled on the session channel's queue, so every
// other reply waits behind it; removing the pairs one erase at a time took over 20 s here. The
// check is this test's ctest time-out (10 s); the assertions pin that the count still comes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "protocol/TCPProtocolManager.h"
#include "protocol/scratch_config.h"
#include "protocol/session/session_fakes.h"

namespace pivra {
namespace {

TEST(HeartbeatFloodTest, TwoHundredThousandLineEndsInOneReplyAreReadAndTheCountTaken) {
  test::ScratchConfig config;
  NetServiceInfo info;
  test::session::CallLog log;
  auto heartbeat = std::make_shared<test::session::FakeHeartbeat>(log);
  notify::NotificationCenter center;
  auto m = TCPProtocolManager::create(info, SessionLinks{heartbeat, nullptr, nullptr, nullptr, nullptr}, center);
  // The handler is installed once OPTIONS succeeded; the test installs it the same way.
  auto channel = std::make_shared<test::session::FakeSessionChannel>(log);
  TCPSocketRequest::setSessionChannel(channel);
  m->connectRTSPWithIpBlock("127.0.0.9", [](int64_t) {});
  channel->connected(true);
  channel->reply("QRTSP/2.0 200 OK\r\nCseq: 1\r\nSSRC:1\r\nVersion:1\r\n\r\n");
  ASSERT_TRUE(heartbeat->hasHandler());
  info.setCastLines(1);

  std::vector<std::pair<int64_t, int64_t>> lines;
  std::vector<bool> full;
  m->severChangeCastLine([&](int64_t n, int64_t old) { lines.emplace_back(n, old); });
  m->severChangeFullScreenType([&](bool b) { full.push_back(b); });

  std::string reply = "QRTSP/2.0 200 OK\r\nConnection:ACTIVE\r\ntvcount:";
  reply.reserve(reply.size() + 400'100);
  // The pairs sit inside the number, so the count comes out right only once every one is gone.
  reply += "1";
  for (int i = 0; i < 200'000; ++i) reply += "\r\n";
  reply += "7ShowCount:1\r\n\r\n";
  heartbeat->heartbeatReply(reply);

  EXPECT_EQ(info.castLines(), 17);
  EXPECT_EQ(lines, (std::vector<std::pair<int64_t, int64_t>>{{17, 1}}));
  EXPECT_EQ(full, std::vector<bool>{false});
  TCPSocketRequest::setSessionChannel(nullptr);
}

}  // namespace
}  // namespace pivra
