// Sizing a send buffer from the rate its data leaves at: the arithmetic, and how the sizer
// follows a connection's readings (a slow link, a fast one, steps between them).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "stream/SendBufferSizing.h"

namespace pivra::stream {
namespace {

using namespace std::chrono_literals;

TEST(SendBufferSizing, SizeHoldsTheWaitAtLevel5) {
  SendBufferSizing s;
  s.wait = 0.15;
  s.minimum = 4096;
  s.maximum = 4 << 20;
  struct Case {
    double bytesPerSecond;
    int32_t size;
  };
  const Case cases[] = {
      {62'500, 11'719},         // 500 kbit/s: 62,500 x 0.15 / 0.8 = 11,718.75, rounded up
      {250'000, 46'875},        // 2 Mbit/s
      {1'000'000, 187'500},     // 8 Mbit/s
      {10'000, 4096},           // below the minimum
      {0, 4096},                //
      {-5, 4096},               // nothing sensible comes out of a negative rate
      {100'000'000, 4 << 20},   // above the maximum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendBufferSizeFor(c.bytesPerSecond, s), c.size) << c.bytesPerSecond;
    // Level 5 (0.8 of the size) is the wait at that rate, where no bound cuts in.
    if (c.size > s.minimum && c.size < s.maximum) {
      EXPECT_NEAR(0.8 * c.size / c.bytesPerSecond, s.wait, 1e-4);
    }
  }
  s.wait = 0.3;
  EXPECT_EQ(sendBufferSizeFor(62'500, s), 23'438);
}

// Feeds the sizer a connection whose link carries `linkRate` bytes a second while `videoRate`
// bytes a second are written (whatever the link does not take stays held), one reading every
// `step`, for `duration`. Returns the last size it asked for (or its current one).
struct Link {
  SendBufferSizer& sizer;
  dispatch::TimePoint now{std::chrono::hours(1)};
  double written = 0;
  double held = 0;
  double minRtt = 0;  // seconds
  int changes = 0;
  std::vector<dispatch::TimePoint> changedAt{};

  void run(double videoRate, double linkRate, dispatch::Duration duration, dispatch::Duration step = 10ms) {
    const double dt = std::chrono::duration<double>(step).count();
    for (auto t = dispatch::Duration::zero(); t < duration; t += step) {
      now += step;
      written += videoRate * dt;
      held = std::max(0.0, held + videoRate * dt - linkRate * dt);
      if (sizer.update(now, static_cast<uint64_t>(written), static_cast<int32_t>(held), minRtt)) {
        ++changes;
        changedAt.push_back(now);
      }
    }
  }
};

SendBufferSizing sizing() {
  SendBufferSizing s;
  s.wait = 0.15;
  s.window = 1.0;
  s.startRate = 500'000;
  s.minimum = 4096;
  s.maximum = 4 << 20;
  return s;
}

TEST(SendBufferSizer, StartsFromTheAssumedRate) {
  SendBufferSizer sizer(sizing());
  EXPECT_EQ(sizer.initialSize(), sendBufferSizeFor(500'000, sizing()));
  EXPECT_EQ(sizer.currentSize(), sizer.initialSize());
  EXPECT_LT(sizer.rate(), 0);
  // Half a window of readings is not enough to measure a rate.
  Link link{sizer};
  link.run(1'000'000, 1e9, 400ms);
  EXPECT_LT(sizer.rate(), 0);
  EXPECT_EQ(link.changes, 0);
}

TEST(SendBufferSizer, FollowsTheLinkWhileDataWaitsAndTheVideoWhileTheLinkKeepsUp) {
  SendBufferSizer sizer(sizing());
  Link link{sizer};
  // A fast link: what leaves is the video's own rate, 8 Mbit/s.
  link.run(1'000'000, 1e9, 3s);
  EXPECT_NEAR(sizer.rate(), 1'000'000, 20'000);
  EXPECT_NEAR(sizer.currentSize(), 187'500, 187'500 * 0.2);

  // The link drops to 500 kbit/s while the video keeps coming: within two seconds the buffer
  // is sized for what the link takes.
  link.run(1'000'000, 62'500, 2s);
  EXPECT_NEAR(sizer.rate(), 62'500, 6'000);
  EXPECT_NEAR(sizer.currentSize(), 11'719, 11'719 * 0.25);

  // The link comes back: the data held leaves at once and the size grows with the video again.
  link.held = 0;
  link.run(1'000'000, 1e9, 2s);
  EXPECT_NEAR(sizer.currentSize(), 187'500, 187'500 * 0.25);
}

TEST(SendBufferSizer, SmallChangesAndQuickSuccessionsKeepTheSize) {
  SendBufferSizer sizer(sizing());
  Link link{sizer};
  link.run(1'000'000, 1e9, 3s);
  const int32_t settled = sizer.currentSize();
  const int changes = link.changes;
  // 10 % more video: below the 20 % a change needs.
  link.run(1'100'000, 1e9, 3s);
  EXPECT_EQ(link.changes, changes);
  EXPECT_EQ(sizer.currentSize(), settled);

  // However the rate moves, two changes are at least the interval apart.
  SendBufferSizer quick(sizing());
  Link q{quick};
  for (int i = 0; i < 10; ++i) {
    q.run(2'000'000, 1e9, 600ms);
    q.held = 0;
    q.run(2'000'000, 50'000, 600ms);
  }
  ASSERT_GE(q.changedAt.size(), 4u);
  for (size_t i = 1; i < q.changedAt.size(); ++i) EXPECT_GE(q.changedAt[i] - q.changedAt[i - 1], 250ms);
}

TEST(SendBufferSizer, ALongRoundTripGetsRoomForItsPipe) {
  // 2 Mbit/s with a 40 ms round trip: 10,000 bytes are on their way, unacknowledged, besides
  // the wait the size holds at level 5.
  SendBufferSizer near(sizing());
  EXPECT_EQ(near.pipeBytes(0.04), 0) << "no rate measured yet";
  Link a{near};
  a.run(1'000'000, 250'000, 3s);
  EXPECT_NEAR(near.rate(), 250'000, 10'000);
  EXPECT_EQ(near.pipeBytes(0), 0);
  EXPECT_NEAR(near.pipeBytes(0.04), 10'000, 400);

  SendBufferSizer far(sizing());
  Link b{far};
  b.minRtt = 0.04;
  b.run(1'000'000, 250'000, 3s);
  EXPECT_NEAR(far.currentSize() - near.currentSize(), 10'000, 10'000 * 0.25);
  EXPECT_NEAR(near.currentSize(), 46'875, 46'875 * 0.2);
  // A pipe beyond the largest size is cut to it.
  EXPECT_EQ(far.pipeBytes(100), sizing().maximum);
}

TEST(SendBufferSizer, HeldCountsThatGoBackOrExceedWhatWasWrittenAreNoProgress) {
  SendBufferSizer sizer(sizing());
  dispatch::TimePoint t{std::chrono::hours(1)};
  // The kernel's count is coarse: more held than written, or held rising without a write,
  // never reads as data leaving backwards.
  for (int i = 0; i < 200; ++i) {
    t += 10ms;
    sizer.update(t, 1000, i % 2 ? 4096 : 0);
  }
  EXPECT_GE(sizer.rate(), 0);
  EXPECT_LT(sizer.rate(), 1);
  EXPECT_EQ(sizer.currentSize(), sizing().minimum);
}

}  // namespace
}  // namespace pivra::stream
