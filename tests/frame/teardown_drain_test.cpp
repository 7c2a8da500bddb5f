// The bounded wait for the last request at quit, on a clock of its own.
#include <gtest/gtest.h>

#include "frame/core/TeardownDrain.h"

using namespace pivra::frame;
using namespace std::chrono_literals;

namespace {

struct FakeTime {
  std::chrono::steady_clock::time_point t{};
  std::chrono::milliseconds slept{0};
  DrainClock clock() {
    return {[this] { return t; }, [this](std::chrono::milliseconds d) {
              t += d;
              slept += d;
            }};
  }
};

TEST(TeardownDrain, WaitsUntilTheWriteIsOut) {
  FakeTime time;
  int asked = 0;
  EXPECT_TRUE(drainPendingWrites([&] { return ++asked <= 5; }, 300ms, time.clock()));
  EXPECT_EQ(asked, 6);
  EXPECT_LT(time.slept, 300ms);
}

TEST(TeardownDrain, NothingPendingMeansNoWait) {
  FakeTime time;
  EXPECT_TRUE(drainPendingWrites([] { return false; }, 300ms, time.clock()));
  EXPECT_EQ(time.slept, 0ms);
  EXPECT_TRUE(drainPendingWrites(nullptr, 300ms, time.clock()));
}

TEST(TeardownDrain, GivesUpAtTheLimit) {
  for (auto limit : {0ms, 1ms, 300ms}) {
    SCOPED_TRACE(limit.count());
    FakeTime time;
    EXPECT_FALSE(drainPendingWrites([] { return true; }, limit, time.clock()));
    EXPECT_GE(time.slept, limit);
    // Never more than one step past it.
    EXPECT_LE(time.slept, limit + 3ms);
  }
}

}  // namespace
