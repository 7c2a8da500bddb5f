// The timer every socket manager shares, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Socket/SocketServeBase.h"
#include "support/manual_clock.h"

namespace pivra {
namespace {

using namespace std::chrono_literals;

class Manager : public SocketServeBase {
 public:
  using SocketServeBase::cancelConnectTimer;
  using SocketServeBase::startConnectTimer;
};

TEST(SocketServeBase, OneTimerAtATimeFiringFirstThenEveryInterval) {
  test::ManualClockScope clock;
  Manager m;
  std::atomic<int> fired{0};
  std::string label;
  ASSERT_TRUE(m.startConnectTimer("_rtcpReConnectFCQueue", 1s, 5s, [&] {
    ++fired;
    label = dispatch::currentQueue()->label();
  }));
  EXPECT_FALSE(m.startConnectTimer("other", 0s, 1s, [&] { fired += 100; })) << "a second timer started";
  EXPECT_EQ(m.connectQueue()->label(), "_rtcpReConnectFCQueue");

  clock.advance(999ms);
  EXPECT_EQ(fired, 0);
  clock.advance(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(label, "_rtcpReConnectFCQueue");
  clock.advance(10s);  // 6 s and 11 s
  EXPECT_EQ(fired, 3);

  EXPECT_TRUE(m.cancelConnectTimer());
  EXPECT_FALSE(m.cancelConnectTimer());
  EXPECT_FALSE(m.hasConnectTimer());
  clock.advance(20s);
  EXPECT_EQ(fired, 3);

  // After a cancel a new timer may start, on a queue of its own.
  const auto oldQueue = m.connectQueue();
  ASSERT_TRUE(m.startConnectTimer("_activityQueue", 5s, 5s, [&] { fired += 10; }));
  EXPECT_NE(m.connectQueue(), oldQueue);
  clock.advance(5s);
  EXPECT_EQ(fired, 13);
}

}  // namespace
}  // namespace pivra
