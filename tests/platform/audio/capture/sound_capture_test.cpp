// Recording the default input from a real PulseAudio daemon while a tone plays into the
// "PivraAudio" sink, whose monitor the test peers make the default input.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/audio/capture/sound_capture.h"
#include "platform/audio/capture/tone_player.h"

namespace pivra::audio {
namespace {

using namespace std::chrono_literals;

// Records from the daemon while a helper process plays a sine, and judges the result by the amount
// of sound, the queue it arrives on and its pitch. Blocks are delivered on a serial dispatch queue
// while the test thread waits, so the two share results through a mutex or atomics. The pitch
// comes from counting upward zero crossings in the left channel of the interleaved stereo samples.
double frequencyOf(const std::vector<int16_t>& interleaved) {
  int crossings = 0;
  size_t first = 0, last = 0;
  bool below = false;
  for (size_t i = 0; i < interleaved.size(); i += 2) {
    const int v = interleaved[i];
    // A crossing counts only once the signal has been below -500 and then rises above 500, so
    // small noise around zero adds none.
    if (v < -500) below = true;
    if (below && v > 500) {
      below = false;
      if (crossings++ == 0) first = i / 2;
      last = i / 2;
    }
  }
  // N crossings span N - 1 periods: 100 crossings over 10,800 frames give 99 * 48000 / 10800 = 440
  // Hz. Fewer than two give 0, which also keeps the divisor from being zero.
  return crossings < 2 ? 0 : (crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

class SoundCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PULSE_SERVER (PulseAudio is started by scripts/test-peers.sh)";
  }
};

TEST_F(SoundCaptureTest, RecordsTheToneOnTheDeliveryQueue) {
  auto queue = dispatch::createSerialQueue("test.sound");
  auto capture = createPulseSoundCapture(queue);
  std::mutex m;
  std::vector<int16_t> got;
  std::atomic<bool> offQueue{false};
  test::TonePlayer tone(440, 5);
  ASSERT_TRUE(capture->start([&](std::vector<int16_t> s) {
    if (!queue->isCurrent()) offQueue = true;
    std::lock_guard lock(m);
    got.insert(got.end(), s.begin(), s.end());
  }));
  EXPECT_TRUE(capture->isRunning());
  // The second callback drops its blocks, so if it replaced the first one, too little sound would
  // be gathered below.
  EXPECT_TRUE(capture->start([](std::vector<int16_t>) {})) << "a second start changes nothing";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(m);
      // Two seconds of stereo are 48000 * 2 * 2 = 192,000 samples. At the deadline the loop ends
      // with less, and the check after it settles for one second.
      if (got.size() >= 48000 * 2 * 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  capture->stop();
  EXPECT_FALSE(capture->isRunning());
  std::lock_guard lock(m);
  ASSERT_GE(got.size(), 48000u * 2) << "less than a second recorded";
  EXPECT_EQ(got.size() % 2, 0u) << "whole stereo frames only";
  EXPECT_FALSE(offQueue.load());
  // Skip the start, where the tone may not have begun yet.
  std::vector<int16_t> tail(got.end() - 48000, got.end());
  EXPECT_NEAR(frequencyOf(tail), 440, 5);
}

TEST_F(SoundCaptureTest, StopEndsTheDelivery) {
  auto queue = dispatch::createSerialQueue("test.sound");
  auto capture = createPulseSoundCapture(queue);
  std::atomic<size_t> blocks{0};
  // An idle sink's monitor may be suspended and deliver nothing: the tone lasts the whole test
  // (ended with it), however long a loaded machine takes.
  test::TonePlayer tone(300, 60);
  auto waitFor = [](const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
  };
  ASSERT_TRUE(capture->start([&](std::vector<int16_t>) { ++blocks; }));
  waitFor([&] { return blocks.load() > 0; });
  std::this_thread::sleep_for(100ms);
  capture->stop();
  // The queue is serial, so this empty task returns only after the blocks queued before it have
  // run; without it a late one could raise the count after it was read.
  queue->sync([] {});
  const size_t after = blocks.load();
  ASSERT_GT(after, 0u);
  std::this_thread::sleep_for(200ms);
  queue->sync([] {});
  EXPECT_EQ(blocks.load(), after);
  // And it can start again.
  ASSERT_TRUE(capture->start([&](std::vector<int16_t>) { ++blocks; }));
  waitFor([&] { return blocks.load() > after; });
  capture->stop();
  queue->sync([] {});
  EXPECT_GT(blocks.load(), after);
}

TEST(SoundCaptureNoServerTest, UnreachableServerOrSourceFailsToStart) {
  auto queue = dispatch::createSerialQueue("test.sound");
  PulseCaptureOptions o;
  o.server = "unix:/nonexistent/pulse/native";
  auto capture = createPulseSoundCapture(queue, o);
  EXPECT_FALSE(capture->start([](std::vector<int16_t>) {}));
  EXPECT_FALSE(capture->isRunning());
  // A wrong source can only be told apart from a missing server when a server is there to refuse
  // it.
  if (std::getenv("PULSE_SERVER")) {
    PulseCaptureOptions bad;
    bad.source = "no.such.source";
    auto c2 = createPulseSoundCapture(queue, bad);
    EXPECT_FALSE(c2->start([](std::vector<int16_t>) {}));
  }
}

}  // namespace
}  // namespace pivra::audio
