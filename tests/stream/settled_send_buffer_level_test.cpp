// Settled send-buffer levels, reading by reading in virtual time: what one picture or one block
// of a slow receiver does to the level (nothing), what a queue that stays does (the rate down at
// once), when the rate goes up again, a step up that does not fit, and the capture's pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "stream/SendBufferLevel.h"
#include "stream/SettledSendBufferLevel.h"

namespace pivra::stream {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kSize = 100'000;

// Feeds readings as a socket takes them: one before each write of a picture's packets, a
// picture every 33 ms. Collects the levels a socket would post (each change of the result).
struct Feed {
  SettledSendBufferLevel settled{SendBufferLevelSettling{}};
  dispatch::TimePoint now{std::chrono::hours(1)};
  std::vector<int> posted;
  std::vector<dispatch::TimePoint> postedAt;
  int last = 0;
  uint32_t peerWindow = 0;  // the receive window the peer advertises, 0: unknown

  int read(double fill) { return read(static_cast<int32_t>(fill * kSize), kSize); }
  int read(int32_t held, int32_t size) {
    const int level = settled.reading(now, held, size, peerWindow);
    if (level != last) {
      posted.push_back(level);
      postedAt.push_back(now);
      last = level;
    }
    return level;
  }
  // One picture: the buffer at `from` before its first packet, at `to` before its last.
  void picture(double from, double to) {
    read(from);
    now += 5ms;
    read((from + to) / 2);
    now += 5ms;
    read(to);
    now += 23ms;
  }
  // Pictures for `d` whose buffer swings from `from` to `to` each time.
  void pictures(dispatch::Duration d, double from, double to) {
    for (const auto end = now + d; now < end;) picture(from, to);
  }
  double secondsSince(dispatch::TimePoint t) const { return std::chrono::duration<double>(now - t).count(); }
};

TEST(SettledSendBufferLevel, OnePictureOrOneBlockOfASlowReceiverDoesNotMoveTheLevel) {
  struct Case {
    const char* name;
    double from, to;  // the buffer before a picture's first packet and before its last
    int level;        // that of the lowest reading
  };
  const Case cases[] = {
      {"each picture fills the buffer to level 4 and drains before the next", 0.05, 0.75, 1},
      {"a receiver that takes blocks: the buffer swings between levels 2 and 4", 0.3, 0.7, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.pictures(10s, c.from, c.to);
    // The plain rule posts every swing, two or three levels per picture.
    EXPECT_EQ(sendBufferLevel(static_cast<int32_t>(c.to * kSize), kSize), 4);
    EXPECT_EQ(f.posted, std::vector<int>{c.level});
    EXPECT_EQ(f.settled.rateLevel(), c.level);
  }
}

TEST(SettledSendBufferLevel, AQueueThatStaysLowersTheRateAtOnceAndLevel5ComesAndGoesWithEachReading) {
  Feed f;
  f.pictures(2s, 0, 0.1);
  const auto queued = f.now;
  f.pictures(1s, 0.45, 0.55);  // a queue of level 3 that stays
  ASSERT_EQ(f.posted, (std::vector<int>{1, 3}));
  EXPECT_LE(f.secondsSince(queued) - f.secondsSince(f.postedAt.back()), SendBufferLevelSettling{}.window + 0.04)
      << "down as soon as a window has shown the queue";

  // The capture pauses at the first reading of 5 and goes on at the first reading below it; the
  // rate stays where the queue put it.
  f.posted.clear();
  f.read(0.85);
  f.now += 10ms;
  f.read(0.5);
  EXPECT_EQ(f.posted, (std::vector<int>{5, 3}));
  f.read(50, 0);  // a buffer whose size read as 0
  EXPECT_EQ(f.posted.back(), 5);
}

TEST(SettledSendBufferLevel, TheRateGoesUpALevelAfterAHoldWithRoomAndTheNextLevelsFollowTheirTrials) {
  const SendBufferLevelSettling settling;
  Feed f;
  f.pictures(1s, 0.7, 0.78);  // level 4
  ASSERT_EQ(f.settled.rateLevel(), 4);
  f.posted.clear();
  f.postedAt.clear();
  const auto cleared = f.now;
  f.pictures(5s, 0, 0.1);  // the link keeps up again
  ASSERT_EQ(f.posted, (std::vector<int>{3, 2, 1}));
  EXPECT_GE(f.secondsSince(cleared) - f.secondsSince(f.postedAt[0]), settling.hold);
  for (size_t i = 1; i < f.postedAt.size(); ++i) {
    EXPECT_GE(std::chrono::duration<double>(f.postedAt[i] - f.postedAt[i - 1]).count(), settling.trial - 1e-9);
  }
  EXPECT_LE(f.secondsSince(cleared) - f.secondsSince(f.postedAt.back()), settling.hold + 2 * settling.trial + 0.1)
      << "back within a hold and two trials";
}

TEST(SettledSendBufferLevel, NoStepUpWhileTheBufferReachesLevel5OrDrainsOnlyOneLevelBelow) {
  struct Case {
    const char* name;
    double from, to;
  };
  const Case cases[] = {
      // At level 4 a receiver that takes blocks leaves the buffer between levels 3 and 5: the
      // lowest rate just fits and the capture's pauses keep the link full.
      {"pauses", 0.45, 0.85},
      {"one level below", 0.45, 0.55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.pictures(1s, 0.7, 0.78);
    ASSERT_EQ(f.settled.rateLevel(), 4);
    f.pictures(10s, c.from, c.to);
    EXPECT_EQ(f.settled.rateLevel(), 4);
    for (int level : f.posted) EXPECT_TRUE(level == 4 || level == 5) << level;
  }
}

TEST(SettledSendBufferLevel, PausesTakeTheRateDownALevelWhenTheQueueAloneWouldNot) {
  Feed f;
  f.pictures(1s, 0.45, 0.5);
  ASSERT_EQ(f.settled.rateLevel(), 3);
  // Pictures too large for the link at level 3: the buffer drains by a receiver's block and
  // fills to level 5 with each picture; its lowest readings stay at level 3.
  const auto pausing = f.now;
  f.pictures(2s, 0.45, 0.9);
  ASSERT_EQ(f.settled.rateLevel(), 4);
  const double pausedFor = SendBufferLevelSettling{}.pausedShare * SendBufferLevelSettling{}.hold;
  // A picture's last reading is at level 5 and stands for 23 of its 33 ms.
  const size_t down = std::find(f.posted.begin(), f.posted.end(), 4) - f.posted.begin();
  ASSERT_LT(down, f.postedAt.size());
  EXPECT_LE(std::chrono::duration<double>(f.postedAt[down] - pausing).count(), pausedFor / (23.0 / 33.0) + 0.05);
}

TEST(SettledSendBufferLevel, AStepUpThatDoesNotFitIsUndoneBeforeTheCapturePausesAndTriedAgainLater) {
  const double hold = SendBufferLevelSettling{}.hold;
  Feed f;
  f.pictures(1s, 0.7, 0.78);
  ASSERT_EQ(f.settled.rateLevel(), 4);
  // Room, but only down to level 2: the first try after one hold.
  f.posted.clear();
  f.postedAt.clear();
  auto room = f.now;
  while (f.posted.empty()) f.picture(0.25, 0.35);
  EXPECT_EQ(f.posted, std::vector<int>{3});
  EXPECT_NEAR(f.secondsSince(room), hold, 0.05);
  // At level 3 the queue grows: back to 4 before it reaches level 5.
  for (double fill = 0.25; f.settled.rateLevel() == 3; fill += 0.05) f.picture(fill, fill + 0.1);
  EXPECT_EQ(f.posted, (std::vector<int>{3, 4}));
  // The next try waits twice as long, the one after that four times.
  for (int tries = 2; tries <= 4; tries *= 2) {
    f.posted.clear();
    room = f.now;
    while (f.posted.empty()) f.picture(0.25, 0.35);
    EXPECT_EQ(f.posted, std::vector<int>{3});
    EXPECT_NEAR(f.secondsSince(room), tries * hold, 0.05) << tries;
    for (double fill = 0.25; f.settled.rateLevel() == 3; fill += 0.05) f.picture(fill, fill + 0.1);
  }
  // A buffer that drains to level 1 is a link that may have got faster: two holds at most.
  f.posted.clear();
  room = f.now;
  while (f.posted.empty()) f.picture(0.02, 0.1);
  EXPECT_NEAR(f.secondsSince(room), 2 * hold, 0.05);
  // A step up that passes its trial without the queue growing stays, and the next follow.
  f.pictures(1500ms, 0.02, 0.1);
  EXPECT_EQ(f.settled.rateLevel(), 1);
}

TEST(SettledSendBufferLevel, AStepUpUndoneAfterItsTrialWaitsLongerToo) {
  const SendBufferLevelSettling settling;
  Feed f;
  f.pictures(1s, 0.7, 0.78);
  ASSERT_EQ(f.settled.rateLevel(), 4);
  auto tryOnce = [&] {  // room down to level 2 until the step up; the seconds it took
    f.posted.clear();
    const auto room = f.now;
    while (f.posted.empty()) f.picture(0.25, 0.35);
    EXPECT_EQ(f.posted, std::vector<int>{3});
    return f.secondsSince(room);
  };
  EXPECT_NEAR(tryOnce(), settling.hold, 0.05);
  // The trial passes with the buffer as it was; a second later the queue has grown to level 4
  // (a receiver's buffer filled, the pictures got larger): down at once.
  f.pictures(1s, 0.25, 0.35);
  ASSERT_EQ(f.settled.rateLevel(), 3);
  f.pictures(500ms, 0.65, 0.75);
  ASSERT_EQ(f.settled.rateLevel(), 4);
  // The next try waits two holds.
  EXPECT_NEAR(tryOnce(), 2 * settling.hold, 0.05);
  // A step up that stays for `proven` seconds brings the wait back to one hold.
  f.pictures(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(settling.proven)), 0.3, 0.38);
  ASSERT_EQ(f.settled.rateLevel(), 3);
  f.pictures(500ms, 0.65, 0.75);
  ASSERT_EQ(f.settled.rateLevel(), 4);
  EXPECT_NEAR(tryOnce(), settling.hold, 0.05);
}

TEST(SettledSendBufferLevel, WhatTheReceiverHoldsUnreadCountsForTheRateNotForThePause) {
  Feed f;
  f.peerWindow = 90'000;
  f.pictures(2s, 0, 0.1);
  ASSERT_EQ(f.posted, std::vector<int>{1});
  // The receiver reads more slowly than the link carries: its window shrinks by 500 bytes a
  // picture while our buffer drains after each one.
  while (f.peerWindow > 0) {
    f.picture(0, 0.1);
    f.peerWindow -= std::min<uint32_t>(f.peerWindow, 500);
    if (f.peerWindow == 90'000 - 30'000) {
      EXPECT_EQ(f.settled.rateLevel(), 2) << "30,000 unread";
    }
    if (f.peerWindow == 90'000 - 50'000) {
      EXPECT_EQ(f.settled.rateLevel(), 3) << "50,000 unread";
    }
  }
  f.pictures(1s, 0, 0.1);
  EXPECT_EQ(f.settled.rateLevel(), 4);
  // The capture pauses for our own buffer alone.
  for (int level : f.posted) EXPECT_NE(level, 5);
  f.read(0.9);
  EXPECT_EQ(f.posted.back(), 5);
  // The receiver reads again, its window opens: the rate goes back up.
  f.peerWindow = 90'000;
  f.pictures(5s, 0, 0.1);
  EXPECT_EQ(f.settled.rateLevel(), 1);
}

}  // namespace
}  // namespace pivra::stream
