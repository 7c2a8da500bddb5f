// Without a sound server every call of the PulseAudio backend does nothing, and that is
// logged once.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/audio/audio.h"
#include "support/capture_sink.h"

namespace pivra {
namespace {

// Points the sound system at a socket path with no server behind it, goes through its queries and
// setters while a log sink collects lines, then counts the reports of the missing server.
TEST(PulseAbsentTest, EveryCallDoesNothingAndTheAbsenceIsLoggedOnce) {
  const auto socket = std::filesystem::path(::testing::TempDir()) / "no-pulse-here" / "native";
  // The log sink exists before the sound system does, so a report logged while the latter is
  // created is counted too.
  test::CaptureSink logs;
  auto sound = audio::createPulseSoundSystem("unix:" + socket.string());
  EXPECT_FALSE(sound->isAvailable());
  EXPECT_TRUE(sound->sinks().empty());
  EXPECT_TRUE(sound->sources().empty());
  EXPECT_FALSE(sound->defaultSinkName());
  EXPECT_FALSE(sound->defaultSourceName());
  EXPECT_FALSE(sound->setDefaultSink("PivraAudio"));
  EXPECT_FALSE(sound->setDefaultSource("PivraAudio.monitor"));
  EXPECT_FALSE(sound->sinkVolume(0));
  EXPECT_FALSE(sound->setSinkVolume(0, 0.7f));
  EXPECT_FALSE(sound->setSinkMute(0, true));
  EXPECT_FALSE(sound->setDefaultSinkListener([](const std::string&) {}));
  // Clearing the listener succeeds even without a server, unlike setting one on the line before.
  EXPECT_TRUE(sound->setDefaultSinkListener(nullptr));
  size_t count = 0;
  for (const auto& line : logs.lines())
    if (line.find("PulseAudio not reachable") != std::string::npos) ++count;
  EXPECT_EQ(count, 1u) << logs.all();
}

}  // namespace
}  // namespace pivra
