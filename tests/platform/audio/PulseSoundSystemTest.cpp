// The PulseAudio backend against the test run's daemon (null sinks "builtin_speakers" with
// built-in properties and "PivraAudio").

#include <condition_variable>
#include <mutex>

#include "platform/audio/pulse_test_support.h"

namespace pivra::test {
namespace {

using PulseSoundSystemTest = PulseTest;

// Checks the backend from both sides: what is set through the sound system is read back through it
// and through pactl, and default sink changes made with pactl must reach its listener. The fixture
// supplies the connection and the sink lookup and puts the default sink and source back
// afterwards. It does not do that for volume and mute, so the test that changes them sets them
// back itself.
TEST_F(PulseSoundSystemTest, ListsSinksWithTheirMonitorsAndProperties) {
  auto builtin = sinkNamed("builtin_speakers");
  auto pivra = sinkNamed("PivraAudio");
  ASSERT_TRUE(builtin && pivra);
  EXPECT_EQ(builtin->monitorSourceName, "builtin_speakers.monitor");
  EXPECT_EQ(builtin->description, "Built-in");
  EXPECT_TRUE(audio::hasBuiltInProperties(builtin->properties));
  EXPECT_FALSE(audio::hasBuiltInProperties(pivra->properties));

  bool sawMonitor = false;
  for (const auto& s : sound->sources()) {
    if (s.name == "PivraAudio.monitor") {
      sawMonitor = true;
      EXPECT_EQ(s.monitorOfSink, std::optional<uint32_t>(pivra->index));
    }
  }
  EXPECT_TRUE(sawMonitor);
  const auto sinks = sound->sinks();
  // Strictly rising indexes mean the list is sorted and names no sink twice.
  for (size_t i = 1; i < sinks.size(); ++i) EXPECT_LT(sinks[i - 1].index, sinks[i].index);
}

TEST_F(PulseSoundSystemTest, DefaultsVolumeAndMuteReadBackAsPactlSeesThem) {
  ASSERT_TRUE(sound->setDefaultSink("PivraAudio"));
  ASSERT_TRUE(sound->setDefaultSource("PivraAudio.monitor"));
  EXPECT_EQ(sound->defaultSinkName(), std::optional<std::string>("PivraAudio"));
  EXPECT_EQ(trimmed(pactl({"get-default-sink"}).output), "PivraAudio");
  EXPECT_EQ(trimmed(pactl({"get-default-source"}).output), "PivraAudio.monitor");
  EXPECT_FALSE(sound->setDefaultSink("no_such_sink"));

  auto pivra = sinkNamed("PivraAudio");
  ASSERT_TRUE(pivra);
  const auto before = sound->sinkVolume(pivra->index);
  ASSERT_TRUE(sound->setSinkVolume(pivra->index, 0.7f));
  // PulseAudio keeps volumes as integers with 65536 for 100%, so 0.7 becomes about 45875 and reads
  // back as roughly 0.699997, well inside the tolerance.
  EXPECT_NEAR(*sound->sinkVolume(pivra->index), 0.7f, 1e-4);
  EXPECT_NE(pactl({"get-sink-volume", "PivraAudio"}).output.find("70%"), std::string::npos);
  ASSERT_TRUE(sound->setSinkMute(pivra->index, true));
  EXPECT_EQ(sound->sinkMute(pivra->index), std::optional<bool>(true));
  EXPECT_EQ(trimmed(pactl({"get-sink-mute", "PivraAudio"}).output), "Mute: yes");
  ASSERT_TRUE(sound->setSinkMute(pivra->index, false));
  if (before) sound->setSinkVolume(pivra->index, *before);
  EXPECT_FALSE(sound->setSinkMute(0xfffff, true));
}

TEST_F(PulseSoundSystemTest, ListenerHearsDefaultSinkChangesFromOtherPrograms) {
  // Starts from the other sink, so that the first switch to PivraAudio below is a real change and
  // gets reported.
  ASSERT_TRUE(sound->setDefaultSink("builtin_speakers"));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> heard;
  ASSERT_TRUE(sound->setDefaultSinkListener([&](const std::string& name) {
    // The listener may call back into the sound system.
    auto again = sound->defaultSinkName();
    std::lock_guard lock(m);
    // A "?" marks a report whose name differs from what the query just returned, and makes the
    // final comparison fail.
    heard.push_back(name + (again == name ? "" : "?"));
    cv.notify_all();
  }));
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= n; });
  };
  // A change of the default source is not a change of the default sink.
  ASSERT_EQ(pactl({"set-default-source", "builtin_speakers.monitor"}).status, 0);
  ASSERT_EQ(pactl({"set-default-sink", "PivraAudio"}).status, 0);
  // Each change waits for its report; otherwise the query inside the listener could already see
  // the next default and add a "?".
  ASSERT_TRUE(waitFor(1));
  ASSERT_EQ(pactl({"set-default-sink", "builtin_speakers"}).status, 0);
  ASSERT_TRUE(waitFor(2));
  // The listener refers to this test's locals, so it must be gone before they are: TearDown
  // changes the default sink again while the sound system still exists.
  EXPECT_TRUE(sound->setDefaultSinkListener(nullptr));
  ASSERT_EQ(pactl({"set-default-sink", "PivraAudio"}).status, 0);
  // A round trip to the server after the change; no report may arrive any more.
  sound->defaultSinkName();
  std::lock_guard lock(m);
  EXPECT_EQ(heard, (std::vector<std::string>{"PivraAudio", "builtin_speakers"}));
}

}  // namespace
}  // namespace pivra::test
