// When a screen-cast stream that streams without a picture links again: a second after it
// started, then twice as long each time up to 8 s, from the start again once a picture came.
#include <gtest/gtest.h>

#include "platform/wayland/picture_wait.h"

namespace pivra::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = PictureWait::Clock;

TEST(PictureWait, NoPictureLinksAgainWaitingLongerEachTime) {
  PictureWait w;
  Clock::time_point t{};
  const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms};
  for (const auto wait : waits) {
    EXPECT_EQ(w.streaming(t, 0) - t, wait);
    EXPECT_FALSE(w.due(t + wait - 1ms, 0)) << "due before its " << wait.count() << " ms";
    EXPECT_TRUE(w.due(t + wait, 0));
    EXPECT_FALSE(w.due(t + wait + 1ms, 0)) << "due twice for one start";
    w.stopped();  // the old link goes, the new one streams
    t += wait + 100ms;
  }
}

TEST(PictureWait, APictureEndsTheWaitAndTheLongerWaits) {
  PictureWait w;
  Clock::time_point t{};
  w.streaming(t, 0);
  EXPECT_TRUE(w.due(t + 1s, 0));
  w.stopped();
  EXPECT_EQ(w.streaming(t + 2s, 0) - (t + 2s), 2000ms);
  EXPECT_FALSE(w.due(t + 2500ms, 1)) << "a picture came";
  EXPECT_FALSE(w.due(t + 10s, 1)) << "nothing is due after a picture";
  EXPECT_EQ(w.tries(), 0);

  // Streaming again (a pause, say): a picture must follow again, within the first wait.
  EXPECT_EQ(w.streaming(t + 20s, 1) - (t + 20s), 1000ms);
  EXPECT_TRUE(w.due(t + 21s, 1));

  // A picture that came while the stream was linking counts as well.
  w.stopped();
  EXPECT_EQ(w.streaming(t + 30s, 2) - (t + 30s), 1000ms);
}

TEST(PictureWait, APausedStreamIsNeverDue) {
  PictureWait w;
  Clock::time_point t{};
  EXPECT_FALSE(w.due(t + 1h, 0)) << "due before it ever streamed";
  w.streaming(t, 0);
  w.stopped();
  EXPECT_FALSE(w.due(t + 1h, 0));
}

}  // namespace
}  // namespace pivra::wayland
